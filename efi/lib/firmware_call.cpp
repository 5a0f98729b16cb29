/*
 * Holds the two globals that describe the firmware, its word size and its system table, and reads
 * pointer fields through them. Each table getter passes both layouts' offsets to one helper, which
 * picks by firmware_is_64bit, so both globals must be set before any getter runs.
 */
#include "efi/lib/firmware_call.h"

BOOT_MOVED_DATA uint8_t firmware_is_64bit = 1;
uint64_t firmware_system_table;

uint64_t efi_read_pointer(uint64_t address64, uint64_t address32)
{
    if (firmware_is_64bit)
        return *(const uint64_t *)(uintptr_t)address64;
    return *(const uint32_t *)(uintptr_t)address32;
}

static uint64_t system_table_field(uint32_t offset64, uint32_t offset32)
{
    return efi_read_pointer(firmware_system_table + offset64, firmware_system_table + offset32);
}

uint64_t efi_boot_services_address()
{
    return system_table_field(offsetof(efi_system_table, boot_services), offsetof(efi_system_table32, boot_services));
}

uint64_t efi_runtime_services_address()
{
    return system_table_field(offsetof(efi_system_table, runtime_services),
                              offsetof(efi_system_table32, runtime_services));
}

uint64_t efi_con_out_address()
{
    return system_table_field(offsetof(efi_system_table, con_out), offsetof(efi_system_table32, con_out));
}

uint64_t efi_firmware_vendor_address()
{
    return system_table_field(offsetof(efi_system_table, firmware_vendor),
                              offsetof(efi_system_table32, firmware_vendor));
}

uint32_t efi_system_table_revision()
{
    // The table header is laid out alike on both firmwares, so the word size does not matter here.
    return ((const efi_table_header *)(uintptr_t)firmware_system_table)->revision;
}
