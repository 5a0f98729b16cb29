/*
 * Routes port reads and writes through a table of function pointers, with the processor's own
 * instructions as defaults. The wrappers test their slot on each call, so ports work before the
 * defaults are installed and a replaced slot takes effect at the next access.
 */
#include "runtime/port_io.h"

#include "arch/cpu.h"

// Reached by the console before the image move: it must travel with the copy.
BOOT_MOVED_DATA port_access_ops port_access_table = {nullptr, nullptr, nullptr};

uint8_t port_in8(uint16_t port)
{
    return arch_in8(port);
}

void port_out8(uint8_t value, uint16_t port)
{
    arch_out8(value, port);
}

void port_out16(uint16_t value, uint16_t port)
{
    arch_out16(value, port);
}

void port_access_set_defaults()
{
    port_access_table.read8 = port_in8;
    port_access_table.write8 = port_out8;
    port_access_table.write16 = port_out16;
}

uint8_t port_read8(uint16_t port)
{
    if (port_access_table.read8)
        return port_access_table.read8(port);
    return arch_in8(port);
}

void port_write8(uint8_t value, uint16_t port)
{
    if (port_access_table.write8)
        port_access_table.write8(value, port);
    else
        arch_out8(value, port);
}

void port_write16(uint16_t value, uint16_t port)
{
    if (port_access_table.write16)
        port_access_table.write16(value, port);
    else
        arch_out16(value, port);
}
