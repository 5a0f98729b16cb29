#include "efi/boot/exit_boot.h"

#include "efi/boot/entry.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "guest/unaccepted_memory.h"
#include "runtime/messages.h"

#define E820_ALT_MEM_K 0x8000

uint32_t efi_memory_type_to_e820(uint32_t type, uint64_t attribute)
{
    switch (type) {
    // After the exit the memory of the loader and the boot services is free, so it counts as plain
    // RAM like the conventional kind.
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        if (soft_reserve_honoured() && (attribute & EFI_MEMORY_SP))
            return E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    // Counts as RAM here; efi_map_to_e820 reports the range to record_unaccepted_range as well.
    case EfiUnacceptedMemoryType:
        return E820_TYPE_RAM;
    case EfiUnusableMemory:
        return E820_TYPE_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
        return E820_TYPE_NVS;
    case EfiPersistentMemory:
        return E820_TYPE_PMEM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_TYPE_RESERVED;
    default:
        return 0;
    }
}

// Appends, so records already on the chain stay reachable. The record's own next must be 0
// beforehand, as it becomes the end of the chain.
static void link_at_chain_tail(zero_page *block, setup_data_record *record)
{
    uint64_t address = (uint64_t)(uintptr_t)record;
    if (!block->hdr.setup_data) {
        block->hdr.setup_data = address;
        return;
    }
    setup_data_record *cursor = (setup_data_record *)(uintptr_t)block->hdr.setup_data;
    while (cursor->next)
        cursor = (setup_data_record *)(uintptr_t)cursor->next;
    cursor->next = address;
}

efi_status efi_map_to_e820(zero_page *block, uint64_t map, uint32_t map_bytes, uint32_t descriptor_size,
                           setup_data_record *extension, uint64_t extension_size)
{
    uint32_t descriptors = descriptor_size ? map_bytes / descriptor_size : 0;
    e820_record *cursor = (e820_record *)((uint8_t *)block + offsetof(zero_page, e820_table));
    e820_record *last = nullptr;
    uint32_t count = 0;
    for (uint32_t i = 0; i < descriptors; i++) {
        // Steps by the firmware's descriptor_size, which may be larger than the structure known
        // here.
        const efi_memory_descriptor *descriptor =
            (const efi_memory_descriptor *)(uintptr_t)(map + (uint64_t)i * descriptor_size);
        if (descriptor->type > EfiUnacceptedMemoryType)
            continue;
        uint32_t type = efi_memory_type_to_e820(descriptor->type, descriptor->attribute);
        uint64_t size = descriptor->number_of_pages << EFI_PAGE_SHIFT;
        if (descriptor->type == EfiUnacceptedMemoryType)
            record_unaccepted_range(descriptor->physical_start, descriptor->physical_start + size);
        // Neighbours of one type become one entry: RAM at 0x100000 of 0x1000 bytes, followed by
        // RAM at 0x101000, just grows. last stays valid when cursor moves to the extension, so
        // merging works across that border too.
        if (last && last->type == type && last->addr + last->size == descriptor->physical_start) {
            last->size += size;
            continue;
        }
        if (count == ZERO_PAGE_E820_MAX) {
            // Asks for the worst case, one record for each descriptor left: with 200 descriptors
            // and the table full at i = 150, 50 records and the header must fit.
            uint64_t needed = (uint64_t)(descriptors - i) * sizeof(e820_record) + sizeof(setup_data_record);
            if (!extension || extension_size < needed)
                return EFI_BUFFER_TOO_SMALL;
            cursor = (e820_record *)extension->data;
        }
        cursor->addr = descriptor->physical_start;
        cursor->size = size;
        cursor->type = type;
        last = cursor;
        cursor++;
        count++;
    }
    if (count > ZERO_PAGE_E820_MAX) {
        extension->next = 0;
        extension->type = SETUP_DATA_E820_EXTENSION;
        // Length of the payload alone, without the record's header.
        extension->len = (count - ZERO_PAGE_E820_MAX) * sizeof(e820_record);
        link_at_chain_tail(block, extension);
        count = ZERO_PAGE_E820_MAX;
    }
    block->e820_entries = (uint8_t)count;
    return EFI_SUCCESS;
}

efi_status exit_boot(efi_handle image_handle, zero_page *block)
{
    memory_map_record *snapshot;
    efi_status status = get_memory_map_alloc(&snapshot, false);
    if (status != EFI_SUCCESS)
        return status;
    uint32_t descriptors = (uint32_t)(snapshot->memory_map_size / snapshot->descriptor_size);

    void *extension = nullptr;
    uint64_t extension_size = 0;
    if (descriptors > E820_EXTENSION_THRESHOLD) {
        extension_size =
            (uint64_t)(descriptors - E820_EXTENSION_THRESHOLD) * sizeof(e820_record) + sizeof(setup_data_record);
        status = EFI_BOOT_CALL(allocate_pool, EfiLoaderData, extension_size, &extension);
        if (status != EFI_SUCCESS) {
            EFI_BOOT_CALL(free_pool, snapshot);
            return status;
        }
    }
    status = install_unaccepted_memory_table(descriptors, snapshot);
    EFI_BOOT_CALL(free_pool, snapshot);
    if (status != EFI_SUCCESS)
        return status;

    exit_boot_context context = {block, (efi_info *)((uint8_t *)block + offsetof(zero_page, efi))};
    status = exit_boot_services_with_map(image_handle, &context, fill_efi_info);
    if (status != EFI_SUCCESS)
        return status;

    // Boot services are gone: no firmware call, no console, no allocation from here on.
    block->alt_mem_k = E820_ALT_MEM_K;
    uint64_t map = block->efi.map_address_low | (uint64_t)block->efi.map_address_high << 32;
    status = efi_map_to_e820(block, map, block->efi.map_bytes, block->efi.map_descriptor_size,
                             (setup_data_record *)extension, extension_size);
    // A kernel entered with part of the memory map missing could hand out memory that is
    // not RAM: stop here instead.
    if (status != EFI_SUCCESS)
        fatal_error("The memory map does not fit the e820 table and its extension");
    return EFI_SUCCESS;
}
