#pragma once
// The loader's log on COM1 (0x3f8, 115200 8N1) and the way out through QEMU's exit device.

#include <stdarg.h>
#include <stdint.h>

void serial_start();

// printf-like: %s, %c, %u (u32), %x (u32), %llx (u64); hexadecimal in lower case.
void serial_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "loader: error: <reason>", then stops QEMU with exit code 65 (0x20 written to the
// exit device), or halts where there is no such device.
[[noreturn]] void loader_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define LOADER_EXIT_PORT 0xf4
#define LOADER_EXIT_FAILURE 0x20  // QEMU exits with (0x20 << 1) | 1 = 65
