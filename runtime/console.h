#pragma once
// The early console of the boot-loader road: a 16550 serial port and VGA text memory.
// Off until the main path sets it up; output before that (and on the UEFI road) goes
// nowhere. Every port access goes through the port-access table.

#include "arch/compiler.h"

#define VGA_TEXT_COLOUR_BASE 0xb8000
#define VGA_TEXT_MONO_BASE 0xb0000
#define VGA_TEXT_MEMORY_SIZE 0x8000  // each window: 32 KiB

// Console state. Lives in initialised data: code before the image move (and before the
// zero-initialised data is cleared) may reach it and must find it off.
extern uint32_t serial_base;  // low 16 bits: I/O base; 0 = no serial output
extern uint8_t *vga_text_base;
extern uint32_t vga_crt_port;
extern uint32_t vga_cols;   // 0 = no VGA output
extern uint32_t vga_lines;  // 0 = no VGA output; cols * lines * 2 fits the text memory

// Main path: takes the text window and screen size from screen_info of the active block,
// shrinking a screen that would not fit the text memory. Leaves VGA off without a block.
void early_console_setup_vga();

// One byte to the serial port; waits at most 65,535 status reads, then sends anyway.
void serial_put_byte(uint8_t byte);
// The screen moves up one line; the last line's characters become blanks.
void vga_scroll_up();

// A NUL-terminated text to the serial port ("\r" before each "\n") and then to the screen
// at the cursor kept in screen_info, which is written back with the hardware cursor.
void early_console_write(const char *text);
// Unsigned, lower-case digits, no prefix; base clamped to 2..36, min_digits to 79.
void early_console_write_number(uint64_t value, uint32_t base, int32_t min_digits);
void early_console_write_hex(uint64_t value);  // 16 digits
void early_console_write_dec(uint64_t value);
