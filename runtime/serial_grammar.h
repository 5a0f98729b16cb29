#pragma once
// The grammars of the "earlyprintk" and "console" values, one source for the boot-loader
// road (runtime/serial_options.cpp) and the real-mode setup, each with its own string
// routines: `Text` provides
//   static bool starts_with(const char *text, const char *prefix);
//   static uint64_t parse_u64(const char *text, const char **end, int base);
// Ports above 0xffff read as no port (one would otherwise reach some unrelated low port).

#include "arch/compiler.h"
#include "runtime/serial_options.h"

namespace serial_grammar_detail {

// The rate at `text`: a missing or zero rate is the default; a rate too large for 32 bits
// still means "as fast as possible", so it is kept large rather than cut to a small or
// zero number. Out of line: both grammars end in it.
template <typename Text>
__attribute__((noinline)) uint32_t rate_at(const char *text)
{
    const uint64_t number = Text::parse_u64(text, nullptr, 0);
    if (number >> 32)
        return 0xffffffffu;
    return number ? (uint32_t)number : SERIAL_DEFAULT_BAUD;
}

inline bool port_fits(uint64_t port)
{
    return (port >> 16) == 0;
}

}  // namespace serial_grammar_detail

template <typename Text>
serial_request serial_grammar_earlyprintk(const char *value)
{
    uint16_t port = 0;
    const char *p = value;
    bool hex_port = false;
    if (Text::starts_with(p, "serial")) {
        port = SERIAL_PORT_TTYS0;
        p += 6;
        if (*p == ',') {
            ++p;
            if (Text::starts_with(p, "0x")) {
                hex_port = true;
                const char *end;
                const uint64_t number = Text::parse_u64(p, &end, 16);
                if (!serial_grammar_detail::port_fits(number))
                    return {0, 0};
                // No digits or 0: the port stays and the rate is read at the "0x".
                if (number != 0) {
                    port = (uint16_t)number;
                    p = end;
                }
            }
        }
    } else if (*p == ',') {
        ++p;
    }
    if (!hex_port && Text::starts_with(p, "ttyS")) {
        p += 4;
        port = *p == '1' ? SERIAL_PORT_TTYS1 : SERIAL_PORT_TTYS0;
        if (*p)
            ++p;
    }
    if (*p == ',')
        ++p;
    return {port, serial_grammar_detail::rate_at<Text>(p)};
}

// A port without a rate gives baud SERIAL_BAUD_FROM_UART.
template <typename Text>
serial_request serial_grammar_console(const char *value)
{
    const char *p;
    if (Text::starts_with(value, "uart8250,io,"))
        p = value + 12;
    else if (Text::starts_with(value, "uart,io,"))
        p = value + 8;
    else
        return {0, 0};
    const char *end;
    const uint64_t port = Text::parse_u64(p, &end, 0);
    if (port == 0 || !serial_grammar_detail::port_fits(port))
        return {0, 0};
    return {(uint16_t)port, *end == ',' ? serial_grammar_detail::rate_at<Text>(end + 1) : SERIAL_BAUD_FROM_UART};
}
