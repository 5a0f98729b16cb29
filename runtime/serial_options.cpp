#include "runtime/serial_options.h"

#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/port_io.h"
#include "runtime/serial_grammar.h"
#include "runtime/string_routines.h"

namespace {

struct boot_text {
    static bool starts_with(const char *text, const char *prefix)
    {
        return boot::strncmp(text, prefix, boot::strlen(prefix)) == 0;
    }
    static uint64_t parse_u64(const char *text, const char **end, int base)
    {
        return boot::parse_u64(text, end, (unsigned)base);
    }
};

}  // namespace

serial_request serial_parse_earlyprintk(const char *value)
{
    return serial_grammar_earlyprintk<boot_text>(value);
}

serial_request serial_parse_console(const char *value)
{
    return serial_grammar_console<boot_text>(value);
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
