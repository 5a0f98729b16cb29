/*
 * Sends text and numbers out of a serial port by polling, one byte at a time. The string, hex and
 * decimal writers all end in probe_put_char, which waits for room before each write. Call
 * probe_serial_init first, and probe_serial_drain after the last byte.
 */
#include "tests/probe_kernel/serial.h"

#include "tests/probe_kernel/probe_cpu.h"

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t reg_data = 0, reg_interrupt_enable = 1, reg_fifo_control = 2, reg_line_control = 3,
                   reg_modem_control = 4, reg_line_status = 5;
constexpr uint8_t line_status_transmit_empty = 0x20, line_status_idle = 0x40;
constexpr uint32_t wait_limit = 1000000;

// Returns nothing on timeout, so callers carry on either way.
void wait_for(uint8_t status_bit)
{
    for (uint32_t i = 0; i < wait_limit; ++i) {
        if (probe_in8(com1 + reg_line_status) & status_bit)
            return;
        asm volatile("pause");
    }
}

}  // namespace

void probe_serial_init()
{
    probe_out8(com1 + reg_interrupt_enable, 0x00);
    // While this bit is set, offsets 0 and 1 reach the divisor; writing 0x03 below clears it and
    // brings the data register back.
    probe_out8(com1 + reg_line_control, 0x80);      // divisor latch
    probe_out8(com1 + reg_data, 0x01);              // divisor low byte: 115200 / 1
    probe_out8(com1 + reg_interrupt_enable, 0x00);  // divisor high byte
    probe_out8(com1 + reg_line_control, 0x03);      // 8N1
    probe_out8(com1 + reg_fifo_control, 0xc7);
    probe_out8(com1 + reg_modem_control, 0x03);  // DTR, RTS; OUT2 off, no interrupt line
}

void probe_put_char(char c)
{
    wait_for(line_status_transmit_empty);
    probe_out8(com1 + reg_data, static_cast<uint8_t>(c));
}

void probe_put_string(const char *text)
{
    while (*text)
        probe_put_char(*text++);
}

void probe_put_hex(uint64_t value)
{
    // Digits are stored lowest first and printed backwards: 0x2f is stored as f, 2. The do-while
    // gives zero one digit.
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    probe_put_string("0x");
    while (count)
        probe_put_char(digits[--count]);
}

void probe_put_decimal(uint64_t value)
{
    // The largest 64-bit value has 20 decimal digits.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count)
        probe_put_char(digits[--count]);
}

void probe_serial_drain()
{
    wait_for(line_status_idle);
}
