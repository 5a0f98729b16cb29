#pragma once
// The image's one text formatter and the fatal error that formats its message.

#include <stdarg.h>

#include "arch/compiler.h"

#define FATAL_ERROR_BUFFER_SIZE 1024

// Used only by fatal_error_formatted, which never returns.
extern char fatal_error_buffer[FATAL_ERROR_BUFFER_SIZE];

// "%ls" takes UTF-16 text as const char16 * (wchar_t): without -fshort-wchar the format
// check would expect 32-bit units.
static_assert(sizeof(char16) == 2, "wchar_t must be 16 bits: build with -fshort-wchar");

namespace boot {

// Conversions c d i o p s u x X with the flags - + space # 0, width and precision (digits
// or *) and the qualifiers hh h l ll; "%ls" (const char16 *) and "%lc" take UTF-16 and
// print UTF-8. Stores
// at most size bytes including the NUL (none for size 0) and returns the length of the
// whole output. An unknown conversion ends the output there. No 64-bit division.
int vsnprintf(char *buffer, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

}  // namespace boot

// Formats into fatal_error_buffer (at most 1023 bytes, one trailing line feed dropped) and
// ends in fatal_error.
[[noreturn]] void fatal_error_formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
