#pragma once
// The early console of the boot-loader road: a 16550 serial port and VGA text memory.
// Off until the main path sets it up; output before that goes nowhere.

#include "runtime/compiler.h"

// Console state. Lives in initialised data: code before the image move (and before the
// zero-initialised data is cleared) may reach it and must find it off.
extern uint32_t serial_base;   // low 16 bits: I/O base; 0 = no serial output
extern uint8_t *vga_text_base;
extern uint32_t vga_crt_port;
extern uint32_t vga_cols;      // 0 = no VGA output
extern uint32_t vga_lines;     // 0 = no VGA output

// VGA part of the main path's set-up from screen_info of the active block.
void early_console_setup_vga();

void serial_put_byte(uint8_t byte);
void vga_scroll_up();

void early_console_write(const char *text);
void early_console_write_number(uint64_t value, uint32_t base, int32_t min_digits);
void early_console_write_hex(uint64_t value);
void early_console_write_dec(uint64_t value);
