/*
 * Turns the text of two command-line options into a port and a rate, then programs the chosen UART
 * through the port routines. The two parsers touch no hardware and report an unusable value as
 * port 0. early_console_from_cmdline tries them in order and hands a usable request to
 * serial_port_init, which records the port in serial_base once the registers are written.
 */
#include "runtime/serial_options.h"

#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/port_io.h"
#include "runtime/string_routines.h"

namespace {

bool starts_with(const char *text, const char *prefix)
{
    return boot::strncmp(text, prefix, boot::strlen(prefix)) == 0;
}

// A missing or zero rate is the default; a rate too large for 32 bits still means "as fast
// as possible", so it is kept large rather than cut to a small or zero number.
uint32_t baud_from_number(uint64_t number)
{
    if (number == 0)
        return SERIAL_DEFAULT_BAUD;
    if (number > 0xffffffffu)
        return 0xffffffffu;
    return (uint32_t)number;
}

// A port beyond 16 bits would otherwise reach some unrelated low port.
serial_request request_for(uint64_t port, uint32_t baud)
{
    // Example: 0x103f8 cut to 16 bits would become 0x3f8, the ttyS0 port.
    if (port > 0xffff)
        return {0, 0};
    return {(uint16_t)port, baud};
}

}  // namespace

// Moves one cursor over port and rate. "serial,ttyS1,115200" first takes ttyS0 as the default,
// then ttyS1 replaces it and 115200 is the rate. "serial,0x2f8,9600" takes the number as the port
// and skips the ttyS step.
serial_request serial_parse_earlyprintk(const char *value)
{
    uint64_t port = 0;
    const char *p = value;
    bool hex_port = false;
    if (starts_with(p, "serial")) {
        port = SERIAL_PORT_TTYS0;
        p += 6;
        if (*p == ',') {
            ++p;
            if (starts_with(p, "0x")) {
                hex_port = true;
                const char *end;
                uint64_t number = boot::parse_u64(p, &end, 16);
                // No digits or 0: the port stays and the rate is read at the "0x".
                if (number != 0) {
                    port = number;
                    p = end;
                }
            }
        }
    } else if (*p == ',') {
        ++p;
    }
    if (!hex_port && starts_with(p, "ttyS")) {
        p += 4;
        port = *p == '1' ? SERIAL_PORT_TTYS1 : SERIAL_PORT_TTYS0;
        // A bare "ttyS" ends here, so stepping on would pass the NUL.
        if (*p)
            ++p;
    }
    if (port == 0)
        return {0, 0};
    if (*p == ',')
        ++p;
    return request_for(port, baud_from_number(boot::parse_u64(p, nullptr, 0)));
}

// "uart8250,io,0x3f8,115200n8" gives port 0x3f8 and rate 115200, since parsing stops at the "n".
serial_request serial_parse_console(const char *value)
{
    const char *p;
    if (starts_with(value, "uart8250,io,"))
        p = value + 12;
    else if (starts_with(value, "uart,io,"))
        p = value + 8;
    else
        return {0, 0};
    const char *end;
    uint64_t port = boot::parse_u64(p, &end, 0);
    if (port == 0)
        return {0, 0};
    // The marker is 0, which baud_from_number never returns, so a written rate of 0 stays distinct
    // from an absent one.
    if (*end != ',')
        return request_for(port, SERIAL_BAUD_FROM_UART);
    return request_for(port, baud_from_number(boot::parse_u64(end + 1, nullptr, 0)));
}

uint32_t serial_read_baud(uint16_t port)
{
    uint16_t lcr_port = (uint16_t)(port + UART_LCR);
    uint8_t lcr = port_read8(lcr_port);
    port_write8((uint8_t)(lcr | UART_LCR_DIVISOR_LATCH), lcr_port);
    uint32_t divisor = port_read8((uint16_t)(port + UART_DLL));
    divisor |= (uint32_t)port_read8((uint16_t)(port + UART_DLM)) << 8;
    // Until the latch bit is restored, offsets 0 and 1 still reach the divisor. A divisor of 12
    // then reads as 115200 / 12 = 9600.
    port_write8(lcr, lcr_port);
    if (divisor == 0)
        return SERIAL_DEFAULT_BAUD;
    return SERIAL_BASE_BAUD / divisor;
}

void serial_port_init(uint16_t port, uint32_t baud)
{
    uint16_t lcr_port = (uint16_t)(port + UART_LCR);
    // This value has bit 7 clear, so the next write reaches IER and not DLM.
    port_write8(UART_LCR_8N1, lcr_port);
    port_write8(0, (uint16_t)(port + UART_IER));
    port_write8(0, (uint16_t)(port + UART_FCR));
    port_write8(UART_MCR_DTR_RTS, (uint16_t)(port + UART_MCR));

    // A 16550 defines no divisor 0, and the latch holds 16 bits.
    uint32_t divisor = SERIAL_BASE_BAUD / (baud ? baud : SERIAL_DEFAULT_BAUD);
    // Rates above 115200 divide to 0, for example 230400; they run at divisor 1.
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;

    uint8_t lcr = port_read8(lcr_port);
    port_write8((uint8_t)(lcr | UART_LCR_DIVISOR_LATCH), lcr_port);
    port_write8((uint8_t)divisor, (uint16_t)(port + UART_DLL));
    port_write8((uint8_t)(divisor >> 8), (uint16_t)(port + UART_DLM));
    port_write8((uint8_t)(lcr & ~UART_LCR_DIVISOR_LATCH), lcr_port);
    serial_base = port;
}

void early_console_from_cmdline()
{
    char earlyprintk[EARLYPRINTK_VALUE_SIZE];
    if (cmdline_find_value("earlyprintk", earlyprintk, sizeof earlyprintk) > 0) {
        serial_request r = serial_parse_earlyprintk(earlyprintk);
        if (r.port) {
            serial_port_init(r.port, r.baud);
            return;
        }
    }
    // An earlyprintk value without a usable port falls through to here.
    if (serial_base != 0)
        return;
    char console[CONSOLE_VALUE_SIZE];
    if (cmdline_find_value("console", console, sizeof console) > 0) {
        serial_request r = serial_parse_console(console);
        if (r.port) {
            // The rate must be read first, because serial_port_init overwrites the divisor.
            uint32_t baud = r.baud == SERIAL_BAUD_FROM_UART ? serial_read_baud(r.port) : r.baud;
            serial_port_init(r.port, baud);
        }
    }
}
