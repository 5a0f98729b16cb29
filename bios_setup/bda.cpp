#include "bios_setup/bda.h"

#include "bios_setup/rm_arch.h"

uint8_t bda_read8(uint32_t offset)
{
    const uint16_t saved = rm_arch_read_fs();
    rm_arch_write_fs(0);
    const uint8_t value = rm_arch_fs_read8(offset);
    rm_arch_write_fs(saved);
    return value;
}

uint16_t bda_read16(uint32_t offset)
{
    return (uint16_t)(bda_read8(offset) | bda_read8(offset + 1) << 8);
}
