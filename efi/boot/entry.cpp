#include "efi/boot/entry.h"

#include "arch/cpu.h"
#include "efi/boot/main_flow.h"
#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/load_options.h"
#include "runtime/string_routines.h"

uint64_t stub_loaded_image;

void exit_to_firmware(efi_handle image_handle, efi_status status)
{
    // An error status (bit 63 and a code) becomes bit 31 and the code.
    if (!firmware_is_64bit)
        status = (uint32_t)status | (uint32_t)(status >> 32);
    EFI_BOOT_CALL(exit, image_handle, status, 0, nullptr);
    arch_halt_forever();
}

void report_unpack_failure(const char *message)
{
    stub_log(STUB_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

efi_status fill_efi_info(memory_map_record *map, void *context)
{
    efi_info *info = ((exit_boot_context *)context)->context_efi_info;
    info->loader_tag = firmware_is_64bit ? EFI_LOADER_TAG_64 : EFI_LOADER_TAG_32;
    info->system_table_low = (uint32_t)firmware_system_table;
    info->system_table_high = (uint32_t)(firmware_system_table >> 32);
    info->map_descriptor_size = (uint32_t)map->descriptor_size;
    info->map_descriptor_version = map->descriptor_version;
    uint64_t descriptors = (uint64_t)(uintptr_t)map->descriptors;
    info->map_address_low = (uint32_t)descriptors;
    info->map_address_high = (uint32_t)(descriptors >> 32);
    info->map_bytes = (uint32_t)map->memory_map_size;
    return EFI_SUCCESS;
}

efi_status pe_entry_build_block(const void *loaded_image, zero_page **out_block)
{
    uint64_t page;
    efi_status status = alloc_pages_below(ZERO_PAGE_SIZE, &page, ~0ull);
    if (status != EFI_SUCCESS)
        return status;
    zero_page *block = (zero_page *)(uintptr_t)page;
    boot::memset(block, 0, ZERO_PAGE_SIZE);
    block->hdr.type_of_loader = PE_ENTRY_TYPE_OF_LOADER;
    // Nonzero asks for the root file system to be mounted read-only at first.
    block->hdr.root_flags = 1;
    block->hdr.vid_mode = 0xffff;
    block->hdr.initrd_addr_max = PE_ENTRY_INITRD_ADDR_MAX;

    int32_t length;
    char *cmdline = load_options_to_cmdline(loaded_image, &length);
    if (!cmdline) {
        free_pages_sized(ZERO_PAGE_SIZE, page);
        return EFI_OUT_OF_RESOURCES;
    }
    uint64_t address = (uint64_t)(uintptr_t)cmdline;
    // The command line may lie above 4 GiB, so its address is split: 0x123456000 gives 0x23456000
    // here and 1 in ext_cmd_line_ptr.
    block->hdr.cmd_line_ptr = (uint32_t)address;
    block->ext_cmd_line_ptr = (uint32_t)(address >> 32);
    *out_block = block;
    return EFI_SUCCESS;
}

// A loader that builds its block from the image's first bytes sets the sentinel with
// them; the main flow must see the block as the boot-loader road would.
void handover_stub_entry(efi_handle image_handle, void *system_table, zero_page *block)
{
    sanitize_zero_page(block, zero_page_scratch);
    efi_stub_entry(image_handle, system_table, block);
}

// Only the PE header names it: in the kept .text, so the linker does not drop it as unused.
__attribute__((section(".text"))) efi_status EFIAPI pe_image_entry(efi_handle image_handle, void *system_table)
{
    firmware_system_table = (uint64_t)(uintptr_t)system_table;
    if (((const efi_table_header *)system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    efi_guid guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    stub_loaded_image = 0;
    efi_status status = EFI_BOOT_CALL(handle_protocol, image_handle, &guid, &stub_loaded_image);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(image_handle, status);
    }
    zero_page *block;
    status = pe_entry_build_block((const void *)(uintptr_t)stub_loaded_image, &block);
    if (status != EFI_SUCCESS)
        exit_to_firmware(image_handle, status);
    efi_stub_entry(image_handle, system_table, block);
}
