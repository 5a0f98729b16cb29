// Compiled, never run: the format check must accept UTF-16 text (const char16 *) for "%ls"
// and, with WRONG_UNIT defined, refuse 16-bit units of another type.
#include "runtime/print.h"

void utf16_argument(const char16 *text, const uint16_t *units)
{
    (void)text;
    (void)units;
#ifdef WRONG_UNIT
    fatal_error_formatted("%ls", units);
#else
    fatal_error_formatted("%ls", text);
#endif
}
