#pragma once
// The serial half of the early console: the "earlyprintk" and "console" options choose a
// 16550 port and its rate, and serial_port_init programs it through the port table.

#include "arch/compiler.h"

#define SERIAL_PORT_TTYS0 0x3f8
#define SERIAL_PORT_TTYS1 0x2f8
#define SERIAL_BASE_BAUD 115200
#define SERIAL_DEFAULT_BAUD 9600

// Register offsets from the port base; DLL and DLM overlay the first two while LCR bit 7
// is set.
#define UART_DLL 0
#define UART_DLM 1
#define UART_IER 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LCR_DIVISOR_LATCH 0x80
#define UART_LCR_8N1 0x03
#define UART_MCR_DTR_RTS 0x03

// Buffers the option values are copied into (values are cut to one byte less).
#define EARLYPRINTK_VALUE_SIZE 32
#define CONSOLE_VALUE_SIZE 64

// baud = SERIAL_BAUD_FROM_UART: keep the rate the UART already runs at.
#define SERIAL_BAUD_FROM_UART 0

// What an option asks for: port 0 means no serial port.
struct serial_request {
    uint16_t port;
    uint32_t baud;
};

// The grammars over an option's value text. Ports above 0xffff read as no port.
serial_request serial_parse_earlyprintk(const char *value);
serial_request serial_parse_console(const char *value);

// Reads the UART's divisor back; a divisor of 0 (never programmed, or no UART) reads as
// the 9600 default.
uint32_t serial_read_baud(uint16_t port);

// 8N1, no interrupts, FIFO off, DTR and RTS, divisor 115200 / baud clamped to 1..0xffff
// (a baud of 0 means 9600); then serial_base = port.
void serial_port_init(uint16_t port, uint32_t baud);

// Called once by the main path after the port table is set up: "earlyprintk", then
// "console" while no port is set; programs the chosen port or does nothing.
void early_console_from_cmdline();
