#pragma once
// Leaving the firmware: room for extra e820 entries, ExitBootServices with the final map
// recorded in efi_info, and the conversion of that map into the block's e820 table, with
// entries beyond 128 in a setup_data record of type 1.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"

// The final map may hold this many descriptors more than the snapshot that sizes the
// extension record.
#define E820_SNAPSHOT_SPARE 32
#define E820_EXTENSION_THRESHOLD (ZERO_PAGE_E820_MAX - E820_SNAPSHOT_SPARE)

// The e820 type of an EFI memory type (attribute for soft-reserved memory); 0 when the
// descriptor is skipped.
uint32_t efi_memory_type_to_e820(uint32_t type, uint64_t attribute);

// Converts the map (map_bytes / descriptor_size descriptors at map) into block's table,
// merging each entry into the last one written when type and address continue it; from the
// 129th entry on into the extension's data (extension_size bytes allocated, header
// included), linked at the chain's tail. Stops with EFI_BUFFER_TOO_SMALL, writing nothing
// more, before the first entry that might not fit; else EFI_SUCCESS with e820_entries set.
efi_status efi_map_to_e820(zero_page *block, uint64_t map, uint32_t map_bytes, uint32_t descriptor_size,
                           setup_data_record *extension, uint64_t extension_size);

// Leaves boot services and fills the e820 table. A status other than EFI_SUCCESS means
// boot services are still there. Halts when the table runs out of room after they are gone.
efi_status exit_boot(efi_handle image_handle, zero_page *block);
