#pragma once
// Text output of the UEFI road: the firmware's ConOut, fed UTF-16, and the leveled
// messages every step prints through. Nothing here allocates; both buffers are on the
// stack, so failed allocations can still be reported.

#include <stdarg.h>

#include "arch/compiler.h"

#define STUB_LOG_BUFFER_SIZE 256
#define CONSOLE_UTF16_BUFFER_UNITS 128

// Messages at or above this level are suppressed: 7 by default, 4 with "quiet", 10 with
// "efi=debug". Written only by parse_stub_options.
extern int32_t stub_log_threshold;

// Level markers, the kernel's log levels, written before a message literal: they join it at
// compile time, so the format check still sees the whole text. Octal, since an octal escape
// ends after three digits where a hex one would swallow the level digit.
#define STUB_LOG_ERROR "\0013"
#define STUB_LOG_WARNING "\0014"
#define STUB_LOG_INFO "\0016"
#define STUB_LOG_DEBUG "\0017"

// A message, filtered by its leading level marker ("\x01" and '0'..'7'; "\x01c" is a
// continuation without level), prefixed "EFI stub: " when it has a level. Returns 0 when
// suppressed, the formatted length when at most 255, else -1 after "[Message truncated]".
int32_t stub_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 (malformed bytes as Latin-1) to the console, CR before each LF, in pieces of at
// most 126 units. No level, no prefix.
void console_write_utf8(const char *text);

// One NUL-terminated UTF-16 string to ConOut's OutputString; a missing ConOut or
// OutputString prints nothing. The status is not examined.
void console_output_utf16(const char16 *text);

namespace boot {
// vsnprintf into buffer; returns the untruncated length.
int snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
}  // namespace boot
