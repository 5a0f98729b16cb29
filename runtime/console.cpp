#include "runtime/console.h"

#include "arch/cpu.h"
#include "runtime/boot_params.h"
#include "runtime/port_io.h"
#include "runtime/string_routines.h"

// Exception handlers and the unpacker may print before the image moves and before its
// zero-initialised data is cleared: the state must then read as "off", so it lives in
// initialised data, which travels with the copy.
BOOT_MOVED_DATA uint32_t serial_base = 0;
BOOT_MOVED_DATA uint8_t *vga_text_base = nullptr;
BOOT_MOVED_DATA uint32_t vga_crt_port = 0;
BOOT_MOVED_DATA uint32_t vga_cols = 0;
BOOT_MOVED_DATA uint32_t vga_lines = 0;

namespace {

constexpr uint8_t line_status_offset = 5;
constexpr uint8_t line_status_transmitter_empty = 0x20;
constexpr uint32_t line_status_read_limit = 65535;

constexpr uint8_t crt_cursor_high = 0x0e;
constexpr uint8_t crt_cursor_low = 0x0f;

uint8_t *vga_cell(uint32_t x, uint32_t y)
{
    return vga_text_base + 2 * (y * vga_cols + x);
}

void vga_line_break(uint32_t *x, uint32_t *y)
{
    *x = 0;
    if (*y + 1 < vga_lines)
        ++*y;
    else
        vga_scroll_up();
}

void vga_write(const char *text)
{
    screen_info *screen = &active_boot_params->screen;
    // A starter may hand over a cursor off the screen; bring it onto the screen so that no
    // write leaves the text memory.
    uint32_t x = screen->cursor_x, y = screen->cursor_y;
    if (x >= vga_cols)
        x = vga_cols - 1;
    if (y >= vga_lines)
        y = vga_lines - 1;

    for (const char *p = text; *p; ++p) {
        if (*p == '\n') {
            vga_line_break(&x, &y);
            continue;
        }
        *vga_cell(x, y) = (uint8_t)*p;
        if (++x == vga_cols)
            vga_line_break(&x, &y);
    }

    screen->cursor_x = (uint8_t)x;
    screen->cursor_y = (uint8_t)y;

    uint32_t position = y * vga_cols + x;
    uint16_t index_port = (uint16_t)vga_crt_port, data_port = (uint16_t)(vga_crt_port + 1);
    port_write8(crt_cursor_high, index_port);
    port_write8((uint8_t)(position >> 8), data_port);
    port_write8(crt_cursor_low, index_port);
    port_write8((uint8_t)position, data_port);
}

}  // namespace

void early_console_setup_vga()
{
    if (!active_boot_params)
        return;
    const screen_info &screen = active_boot_params->screen;
    if (screen.video_mode == 7) {
        vga_text_base = (uint8_t *)VGA_TEXT_MONO_BASE;
        vga_crt_port = 0x3b4;
    } else {
        vga_text_base = (uint8_t *)VGA_TEXT_COLOUR_BASE;
        vga_crt_port = 0x3d4;
    }
    uint32_t cols = screen.text_cols, lines = screen.text_lines;
    // Up to 255 x 255 cells could be claimed; keep the screen inside the 32 KiB window.
    if (cols != 0 && 2 * cols * lines > VGA_TEXT_MEMORY_SIZE)
        lines = VGA_TEXT_MEMORY_SIZE / (2 * cols);
    vga_lines = lines;
    vga_cols = cols;
}

void serial_put_byte(uint8_t byte)
{
    uint16_t base = (uint16_t)serial_base;
    uint16_t line_status = (uint16_t)(base + line_status_offset);
    for (uint32_t reads = 1;; ++reads) {
        if (port_read8(line_status) & line_status_transmitter_empty)
            break;
        if (reads == line_status_read_limit)
            break;
        arch_pause();
    }
    port_write8(byte, base);
}

void vga_scroll_up()
{
    uint32_t line_bytes = 2 * vga_cols;
    boot::memmove(vga_text_base, vga_text_base + line_bytes, (size_t)line_bytes * (vga_lines - 1));
    uint8_t *last = vga_cell(0, vga_lines - 1);
    for (uint32_t x = 0; x < vga_cols; ++x)
        last[2 * x] = ' ';
}

void early_console_write(const char *text)
{
    if (serial_base != 0) {
        for (const char *p = text; *p; ++p) {
            if (*p == '\n')
                serial_put_byte('\r');
            serial_put_byte((uint8_t)*p);
        }
    }
    if (vga_lines != 0 && vga_cols != 0 && active_boot_params)
        vga_write(text);
}

void early_console_write_number(uint64_t value, uint32_t base, int32_t min_digits)
{
    // 79 digits and the NUL: more than the 64 of the longest number in base 2.
    char digits[80];
    const int32_t digit_room = (int32_t)sizeof digits - 1;
    if (base < 2)
        base = 2;
    if (base > 36)
        base = 36;
    if (min_digits > digit_room)
        min_digits = digit_room;

    char *p = digits + digit_room;
    *p = 0;
    int32_t written = 0;
    uint64_t before;
    do {
        before = value;
        uint32_t digit = (uint32_t)(value % base);
        *--p = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
        ++written;
    } while (before >= base || written < min_digits);
    early_console_write(p);
}

void early_console_write_hex(uint64_t value)
{
    early_console_write_number(value, 16, 16);
}

void early_console_write_dec(uint64_t value)
{
    early_console_write_number(value, 10, 1);
}
