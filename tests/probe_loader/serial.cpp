/*
 * Formats log text and sends it to COM1 one byte at a time by polling, without a buffer or
 * interrupts. serial_print and loader_fail hand their arguments to print_list, which picks a
 * helper for each conversion, and all output ends in put_char. serial_start sets the line
 * parameters and has to run before the first output. loader_fail uses the same path, then writes
 * the exit port and halts.
 */
#include "tests/probe_loader/serial.h"

#include "tests/probe_loader/cpu.h"

#define COM1 0x3f8

namespace {

void put_char(char c)
{
    // Wait for an empty transmit holding register.
    while ((port_in8(COM1 + 5) & 0x20) == 0) {
    }
    port_out8(COM1, static_cast<uint8_t>(c));
}

void put_string(const char *s)
{
    while (*s != '\0') {
        put_char(*s++);
    }
}

void put_hex(uint64_t value)
{
    // Digits come out lowest first, so they are stored and then sent backwards: 0x1f is stored as
    // 'f', '1'. A 64-bit value needs at most 16 of them, and do-while gives zero its one digit.
    char digits[17];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (n > 0) {
        put_char(digits[--n]);
    }
}

void put_decimal(uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        put_char(digits[--n]);
    }
}

void print_list(const char *format, va_list args)
{
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put_char(*p);
            continue;
        }
        ++p;
        if (p[0] == 'l' && p[1] == 'l' && p[2] == 'x') {
            put_hex(va_arg(args, unsigned long long));
            p += 2;
        } else if (*p == 'x') {
            put_hex(va_arg(args, unsigned int));
        } else if (*p == 'u') {
            put_decimal(va_arg(args, unsigned int));
        } else if (*p == 's') {
            put_string(va_arg(args, const char *));
        } else if (*p == 'c') {
            put_char(static_cast<char>(va_arg(args, int)));
        } else if (*p == '%') {
            put_char('%');
        } else {
            // The size of an unknown argument cannot be told, so later ones could not be fetched;
            // a lone % at the end also stops here, before the loop steps past the terminator.
            return;
        }
    }
}

}  // namespace

void serial_start()
{
    port_out8(COM1 + 1, 0x00);  // no interrupts
    port_out8(COM1 + 3, 0x80);  // divisor latch
    port_out8(COM1 + 0, 0x01);  // 115200 baud
    port_out8(COM1 + 1, 0x00);
    port_out8(COM1 + 3, 0x03);  // 8N1
    port_out8(COM1 + 2, 0x00);  // no FIFO
    port_out8(COM1 + 4, 0x03);  // DTR, RTS
}

void serial_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_list(format, args);
    va_end(args);
}

void loader_fail(const char *format, ...)
{
    put_string("loader: error: ");
    va_list args;
    va_start(args, format);
    print_list(format, args);
    va_end(args);
    put_string("\n");
    port_out8(LOADER_EXIT_PORT, LOADER_EXIT_FAILURE);
    halt_forever();
}
