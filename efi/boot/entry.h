#pragma once
// The long-mode doors of the UEFI road (the PE entry and the 64-bit handover entry), the
// one way back to the firmware, and the two routines the main flow hands to others.

#include "efi/lib/efi_types.h"
#include "efi/lib/memory.h"
#include "runtime/boot_params.h"

#define EFI_LOADER_TAG_64 0x34364c45u  // "EL64"
#define EFI_LOADER_TAG_32 0x32334c45u  // "EL32"
#define PE_ENTRY_TYPE_OF_LOADER 0x21
#define PE_ENTRY_INITRD_ADDR_MAX 0x7fffffffu

// The image's EFI_LOADED_IMAGE_PROTOCOL; set only by the PE entry, 0 on the handover roads.
extern uint64_t stub_loaded_image;

// What fill_efi_info is given during ExitBootServices.
struct exit_boot_context {
    zero_page *context_zero_page;
    efi_info *context_efi_info;
};

extern "C" {

// The PE entry point, called by 64-bit firmware. Builds a fresh block and a command line
// from the load options and enters efi_stub_entry; never returns (failures leave through
// exit_to_firmware).
efi_status EFIAPI pe_image_entry(efi_handle image_handle, void *system_table);

// handover64_entry jumps here (handover.S): clears the zero-initialised data, then enters
// handover_stub_entry with the loader's block. Never returns.
void handover64_body(efi_handle image_handle, void *system_table, zero_page *block);

// Both handover roads (handover.S, mixed_mode.S), once the zero-initialised data is clear:
// sanitises the loader's block when its sentinel asks for it, then efi_stub_entry. Never
// returns.
[[noreturn]] void handover_stub_entry(efi_handle image_handle, void *system_table, zero_page *block);
}

// Exit(image_handle, status), the status folded to 32 bits on 32-bit firmware; halts for
// good should Exit return.
[[noreturn]] void exit_to_firmware(efi_handle image_handle, efi_status status);

// The unpacker's error routine on this road: a warning, then back to the unpacker.
void report_unpack_failure(const char *message);

// ExitBootServices callback: records the map about to be handed over in efi_info.
efi_status fill_efi_info(memory_map_record *map, void *context);

// The PE entry's block and command line over the given loaded image: 0 and *out_block on
// success, else the status to leave with (nothing kept allocated then).
efi_status pe_entry_build_block(const void *loaded_image, zero_page **out_block);
