#include "runtime/efi_facts.h"

#include "runtime/reachable.h"
#include "runtime/status.h"
#include "runtime/string_routines.h"

namespace {

// The firmware's tables may sit at any address the loader or firmware chose.
typedef uint32_t unaligned_u32 __attribute__((aligned(1), may_alias));
typedef uint64_t unaligned_u64 __attribute__((aligned(1), may_alias));

uint32_t read_u32(uint64_t address)
{
    return *(const unaligned_u32 *)(uintptr_t)address;
}

uint64_t read_u64(uint64_t address)
{
    return *(const unaligned_u64 *)(uintptr_t)address;
}

// The first type-4 record decides, even when it holds 0; one too short to hold the
// address names none.
uint64_t setup_data_config_tables(const zero_page *block)
{
    setup_data_walk walk;
    for (setup_data_record *r = setup_data_first(&walk, block); r; r = setup_data_next(&walk)) {
        if (r->type != SETUP_DATA_EFI_TABLES)
            continue;
        if (r->len < EFI_TABLES_RECORD_MIN_LEN)
            return 0;
        return read_u64((uint64_t)(uintptr_t)r->data + EFI_TABLES_RECORD_TABLES);
    }
    return 0;
}

}  // namespace

int boot_efi_kind(const zero_page *block)
{
    if (boot::memcmp(&block->efi.loader_tag, "EL64", 4) == 0)
        return BOOT_EFI_64;
    if (boot::memcmp(&block->efi.loader_tag, "EL32", 4) == 0)
        return BOOT_EFI_32;
    return BOOT_EFI_NONE;
}

uint64_t boot_efi_system_table(const zero_page *block)
{
    uint64_t table = (uint64_t)block->efi.system_table_high << 32 | block->efi.system_table_low;
    // The fields read from it: a table whose fields lie beyond reach is as good as none.
    uint64_t read_end =
        boot_efi_kind(block) == BOOT_EFI_32 ? EFI_SYSTEM_TABLE32_TABLES + 4 : EFI_SYSTEM_TABLE64_TABLES + 8;
    return reachable_range(table, read_end) ? table : 0;
}

int boot_efi_config_tables(const zero_page *block, uint64_t *array, uint32_t *count)
{
    if (!block || !array || !count)
        return BOOT_STATUS_INVALID;
    uint64_t system_table = boot_efi_system_table(block);
    if (system_table == 0)
        return BOOT_STATUS_INVALID;
    uint64_t tables;
    uint32_t entries;
    uint64_t entry_size;
    switch (boot_efi_kind(block)) {
    case BOOT_EFI_64:
        tables = setup_data_config_tables(block);
        if (tables == 0)
            tables = read_u64(system_table + EFI_SYSTEM_TABLE64_TABLES);
        entries = read_u32(system_table + EFI_SYSTEM_TABLE64_TABLE_COUNT);
        entry_size = sizeof(efi_config_entry64);
        break;
    case BOOT_EFI_32:
        tables = read_u32(system_table + EFI_SYSTEM_TABLE32_TABLES);
        entries = read_u32(system_table + EFI_SYSTEM_TABLE32_TABLE_COUNT);
        entry_size = sizeof(efi_config_entry32);
        break;
    default:
        return BOOT_STATUS_INVALID;
    }
    // An array whose first entry lies beyond reach is a missing one, wherever it was named.
    if (tables != 0 && !reachable_range(tables, entry_size))
        return BOOT_STATUS_INVALID;
    *array = tables;
    *count = entries;
    return BOOT_STATUS_OK;
}

uint64_t boot_efi_table_by_guid(const zero_page *block, uint64_t array, uint32_t count, efi_guid guid)
{
    int kind = boot_efi_kind(block);
    if (kind == BOOT_EFI_NONE)
        return BOOT_STATUS_OK;
    uint64_t stride = kind == BOOT_EFI_64 ? sizeof(efi_config_entry64) : sizeof(efi_config_entry32);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t entry = array + i * stride;
        // A count that runs the array beyond reach ends it there.
        if (!reachable_range(entry, stride))
            return 0;
        if (boot::memcmp((const void *)(uintptr_t)entry, &guid, sizeof guid) != 0)
            continue;
        uint64_t table = entry + offsetof(efi_config_entry64, vendor_table);
        return kind == BOOT_EFI_64 ? read_u64(table) : read_u32(table);
    }
    return 0;
}
