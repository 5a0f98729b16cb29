/*
 * Settles which unaccepted-memory table is in use while the firmware's boot services can still
 * allocate and install one. A usable table from the firmware is adopted; otherwise the snapshot is
 * scanned for the span of unaccepted memory and a table with an all-clear bitmap is published for
 * it. No bits are set here: record_unaccepted_range marks them later, through
 * active_unaccepted_table.
 */
#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "guest/unaccepted_memory.h"
#include "runtime/string_routines.h"

uint64_t install_unaccepted_memory_table(uint32_t descriptor_count, const memory_map_record *snapshot)
{
    efi_guid guid = UNACCEPTED_MEMORY_TABLE_GUID;
    active_unaccepted_table = (unaccepted_memory_table *)find_config_table(guid);
    if (active_unaccepted_table) {
        // A unit that cannot be divided by makes the table as unusable as a new version.
        if (active_unaccepted_table->table_version == UNACCEPTED_MEMORY_TABLE_VERSION &&
            unaccepted_unit_is_valid(active_unaccepted_table))
            return EFI_SUCCESS;
        // Cleared so that later users of the pointer do not work on a table that was just refused.
        active_unaccepted_table = nullptr;
        stub_log(STUB_LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }

    uint64_t low = ~0ull, high = 0;
    bool found = false;
    for (uint32_t i = 0; i < descriptor_count; i++) {
        // Steps by the snapshot's descriptor_size, since firmware may use descriptors larger than
        // the structure declared here.
        const efi_memory_descriptor *descriptor =
            (const efi_memory_descriptor *)(snapshot->descriptors + (uint64_t)i * snapshot->descriptor_size);
        if (descriptor->type != EfiUnacceptedMemoryType)
            continue;
        found = true;
        uint64_t end = descriptor->physical_start + (descriptor->number_of_pages << EFI_PAGE_SHIFT);
        if (descriptor->physical_start < low)
            low = descriptor->physical_start;
        if (end > high)
            high = end;
    }
    if (!found)
        return EFI_SUCCESS;

    // One bit per 2 MiB, one byte per 16 MiB, from low rounded down to 2 MiB to high.
    low &= ~(uint64_t)(UNACCEPTED_MEMORY_UNIT - 1);
    // For low 4 GiB and high 5 GiB this is (0x3fffffff + 0x1000000) >> 24 = 64 bytes, 512 bits of
    // 2 MiB each.
    uint64_t bitmap_bytes = ((((high - 1) | (UNACCEPTED_MEMORY_UNIT - 1)) - low) + 0x1000000) >> 24;
    // Readers take the bitmap in u64 words: the allocation ends on a whole word.
    uint64_t allocated = sizeof(unaccepted_memory_table) + align_up(bitmap_bytes, 8);
    void *table = nullptr;
    efi_status status = EFI_BOOT_CALL(allocate_pool, EfiACPIReclaimMemory, allocated, &table);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    // Pool memory comes with arbitrary contents, and a stray set bit would mark memory as
    // unaccepted.
    boot::memset(table, 0, allocated);
    unaccepted_memory_table *created = (unaccepted_memory_table *)table;
    created->table_version = UNACCEPTED_MEMORY_TABLE_VERSION;
    created->unit_bytes = UNACCEPTED_MEMORY_UNIT;
    created->base_address = low;
    created->bitmap_bytes = bitmap_bytes;
    status = EFI_BOOT_CALL(install_configuration_table, &guid, table);
    if (status != EFI_SUCCESS) {
        EFI_BOOT_CALL(free_pool, table);
        stub_log(STUB_LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    // Set only once the installation has succeeded, because the failure path above frees the
    // table.
    active_unaccepted_table = created;
    return EFI_SUCCESS;
}
