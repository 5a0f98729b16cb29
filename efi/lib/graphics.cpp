#include "efi/lib/graphics.h"

void parse_efifb_options(const char *)
{
}
