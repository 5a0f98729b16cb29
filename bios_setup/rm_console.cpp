#include "bios_setup/rm_console.h"

#include "bios_setup/bios_call.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_print.h"
#include "runtime/serial_options.h"

#define UART_LSR 5
#define UART_LSR_TRANSMIT_EMPTY 0x20
#define UART_WAIT_READS 65535
#define BIOS_TELETYPE 0x0e00

rm_port_ops rm_port_table;
uint32_t rm_serial_base;

void rm_port_table_set_defaults()
{
    rm_port_table.read8 = rm_arch_in8;
    rm_port_table.write8 = rm_arch_out8;
    rm_port_table.write16 = rm_arch_out16;
}

void port_80_delay()
{
    rm_port_table.write8(0, 0x80);
}

void rm_halt_forever()
{
    rm_arch_halt_forever();
}

static void serial_putchar(int c)
{
    const uint16_t base = (uint16_t)rm_serial_base;
    // Sent anyway when the transmitter never reports ready: a stuck UART must not hang
    // the boot.
    for (uint32_t reads = UART_WAIT_READS; reads; --reads) {
        if (rm_port_table.read8((uint16_t)(base + UART_LSR)) & UART_LSR_TRANSMIT_EMPTY)
            break;
        rm_arch_pause();
    }
    rm_port_table.write8((uint8_t)c, base);
}

void rm_putchar(int c)
{
    if (c == '\n')
        rm_putchar('\r');
    bios_reg_image regs;
    // The cast keeps a sign-extended character out of AH: 0xe9 arriving as 0xffffffe9 would turn
    // function 0x0e into 0xff.
    bios_reg_image_init(&regs, BIOS_TELETYPE | (uint8_t)c, 0x0007, 1);  // page 0, colour 7, once
    bios_call(0x10, &regs, nullptr);
    if (rm_serial_base)
        serial_putchar(c);
}

void rm_puts(const char *text)
{
    while (*text)
        rm_putchar(*text++);
}

int rm_printf(const char *format, ...)
{
    char buffer[RM_PRINTF_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int count = rm_vsprintf(buffer, format, args);
    va_end(args);
    rm_puts(buffer);
    return count;
}

void rm_serial_init(uint16_t port, int baud)
{
    rm_port_table.write8(UART_LCR_8N1, (uint16_t)(port + UART_LCR));
    rm_port_table.write8(0, (uint16_t)(port + UART_IER));
    rm_port_table.write8(0, (uint16_t)(port + UART_FCR));
    rm_port_table.write8(UART_MCR_DTR_RTS, (uint16_t)(port + UART_MCR));
    // As on the protected-mode road: a 16550 defines no divisor 0 and its latch holds 16
    // bits, so rates above 115200 (or a rate of 0) do not leave the UART unprogrammed.
    uint32_t divisor = baud > 0 ? SERIAL_BASE_BAUD / (uint32_t)baud : 0;
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;
    const uint16_t lcr_port = (uint16_t)(port + UART_LCR);
    const uint8_t lcr = rm_port_table.read8(lcr_port);
    // While the latch bit is set, the data and interrupt-enable ports hold the divisor instead; it
    // must be cleared again before characters can be sent. A divisor of 12 is written as 12, then
    // 0.
    rm_port_table.write8((uint8_t)(lcr | UART_LCR_DIVISOR_LATCH), lcr_port);
    rm_port_table.write8((uint8_t)divisor, (uint16_t)(port + UART_DLL));
    rm_port_table.write8((uint8_t)(divisor >> 8), (uint16_t)(port + UART_DLM));
    rm_port_table.write8((uint8_t)(lcr & ~UART_LCR_DIVISOR_LATCH), lcr_port);
    // A non-zero base is what makes rm_putchar use the port, so it is set after the programming.
    rm_serial_base = port;
}
