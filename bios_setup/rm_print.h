#pragma once
// The setup's print engine: standard conversions over 32-bit arguments, no bound on the
// buffer (every format of the setup writes at most 66 bytes).

#include <stdarg.h>

#include "arch/compiler.h"

// Return the number of characters written, without the final NUL.
int rm_vsprintf(char *buffer, const char *format, va_list args);
int rm_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
