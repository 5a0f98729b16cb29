#pragma once
// The command line, read through FS at its linear address: at most to the end of the
// 64 KiB window that starts at the address's segment.

#include "arch/compiler.h"

// The value of the last word "option=value", cut to size - 1 bytes and NUL-terminated;
// returns its full length, or -1 when no word matched or the address is 0.
int rm_cmdline_find_value(uint32_t linear_address, const char *option, char *buffer, int size);
// The 1-based position of the first word equal to option; 0 when none, -1 when the
// address is 0 (callers read anything but 0 as present).
int rm_cmdline_find_flag(uint32_t linear_address, const char *option);
