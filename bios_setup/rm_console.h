#pragma once
// The setup's ports and console: the port table, the BIOS teletype and a serial port.

#include "arch/compiler.h"

// The routines every port access of the setup goes through; set by the main sequence.
struct rm_port_ops {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};
// Three 32-bit routine pointers in the 16-bit build.
static_assert(sizeof(void *) != 4 || sizeof(rm_port_ops) == 12);

extern rm_port_ops rm_port_table;
// I/O base of the serial console; 0 = no serial output.
extern uint32_t rm_serial_base;

// Points the table at the processor's IN and OUT.
void rm_port_table_set_defaults();
// Writes 0 to port 0x80: a short I/O delay.
void port_80_delay();
[[noreturn]] void rm_halt_forever();

// A line feed is preceded by a carriage return; each character goes to the BIOS teletype
// and, when set up, the serial port.
void rm_putchar(int c);
void rm_puts(const char *text);
// rm_printf's stack buffer. The stack has SETUP_STACK_SIZE (1 KiB) above the heap's end,
// and a line printed through the BIOS teletype also holds the call frames and the BIOS's
// own (364 bytes more under SeaBIOS): a 1 KiB buffer ran the stack into the heap. The
// setup's longest formatted line is 66 bytes.
#define RM_PRINTF_BUFFER_SIZE 128

// Formats into the stack buffer and writes it; returns the character count.
int rm_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Programs the UART at `port` (8N1, no interrupts, no FIFO, the rate's divisor) and makes
// it the serial console.
void rm_serial_init(uint16_t port, int baud);
