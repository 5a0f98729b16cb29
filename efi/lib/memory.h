#pragma once
// Memory services of the UEFI road: memory-map snapshots, page allocation below a limit,
// configuration-table lookup, page protection and the departure from boot services.

#include "efi/lib/efi_types.h"

// The self-describing memory-map record; also the kernel's boot memory-map table.
struct memory_map_record {
    uint64_t memory_map_size;  // bytes of descriptors GetMemoryMap returned
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t pad;
    uint64_t memory_map_key;
    uint64_t buffer_size;  // room for descriptors after the header
    uint8_t descriptors[];
};
CHECK_SIZE(memory_map_record, 0x28);
CHECK_OFFSET(memory_map_record, descriptor_size, 0x08);
CHECK_OFFSET(memory_map_record, descriptor_version, 0x10);
CHECK_OFFSET(memory_map_record, memory_map_key, 0x18);
CHECK_OFFSET(memory_map_record, buffer_size, 0x20);

#define MEMORY_MAP_SPARE_DESCRIPTORS 32

// The firmware's DXE services table and memory-attribute protocol, or 0; the main flow
// looks them up first.
extern uint64_t dxe_services_table;
extern uint64_t memory_attribute_interface;

typedef efi_status (*exit_boot_callback)(memory_map_record *map, void *context);

// A snapshot of the memory map in one pool block (EfiACPIReclaimMemory and installed as
// the boot memory-map table when install is true, else EfiLoaderData for the caller to
// free). EFI_LOAD_ERROR when the probe does not answer EFI_BUFFER_TOO_SMALL.
efi_status get_memory_map_alloc(memory_map_record **out_record, bool install);

// Reads the final map, lets callback record it, leaves boot services; retries once with a
// refreshed map when the key was stale. Returns the status of the last step taken. After
// a failed ExitBootServices only GetMemoryMap and ExitBootServices are called.
efi_status exit_boot_services_with_map(efi_handle image_handle, void *context, exit_boot_callback callback);

// VendorTable of the first configuration table with guid, or null.
void *find_config_table(efi_guid guid);

// EfiLoaderData pages covering size bytes wholly at or below max_address (and below 4 GiB
// on 32-bit firmware); *out_address written on success only. A size whose page count
// would wrap gets EFI_OUT_OF_RESOURCES without a call.
efi_status alloc_pages_below(uint64_t size, uint64_t *out_address, uint64_t max_address);

// Frees the pages covering size bytes at address; nothing for size 0.
void free_pages_sized(uint64_t size, uint64_t address);

// Disconnects PCI devices off bus 0 (displays stay) and clears bus mastering on bridges,
// so no device writes into memory the kernel is about to own. Reports and goes on.
void disable_pci_bus_mastering();

// Makes [start, start + size) read-only and executable through the memory-attribute
// protocol, or lifts RO/XP from it through the DXE services; success when neither exists.
efi_status protect_code_range(uint64_t start, uint64_t size);
