#pragma once
// The report's output: COM1 at 0x3f8, programmed here for 115200 8N1.

#include <stdint.h>

#pragma GCC visibility push(hidden)

// Programs the 16550: no interrupts, divisor 1, 8 data bits, no parity, 1 stop bit.
void probe_serial_init();
// Writes one byte; gives up waiting after a bounded time when no UART answers.
void probe_put_char(char c);
void probe_put_string(const char *text);
// Lower-case hexadecimal with "0x" and without leading zeros ("0x0" for 0).
void probe_put_hex(uint64_t value);
void probe_put_decimal(uint64_t value);
// Waits until the UART has sent everything (before leaving QEMU).
void probe_serial_drain();

#pragma GCC visibility pop
