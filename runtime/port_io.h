#pragma once
// Port access through a replaceable table: every port access of the boot-loader road's
// runtime goes through it, so a TDX guest can swap in hypercalls.

#include "arch/compiler.h"

struct port_access_ops {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};

// Filled at run time: the image applies no relocations to itself, so a static table of
// function pointers would hold link-time addresses. A null slot means the processor's own
// instruction.
extern port_access_ops port_access_table;

uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);

// Installs the three processor defaults.
void port_access_set_defaults();

// Calls through the table (or the default for a null slot).
uint8_t port_read8(uint16_t port);
void port_write8(uint8_t value, uint16_t port);
void port_write16(uint16_t value, uint16_t port);
