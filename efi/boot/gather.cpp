#include "efi/boot/gather.h"

#include "efi/boot/entry.h"
#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/graphics.h"
#include "efi/lib/initrd.h"
#include "efi/lib/random.h"
#include "efi/lib/secure_boot.h"
#include "efi/lib/smbios.h"
#include "efi/lib/tpm.h"
#include "runtime/string_routines.h"

static efi_status allocate_pool(uint64_t size, void **out)
{
    *out = nullptr;
    return EFI_BOOT_CALL(allocate_pool, EfiLoaderData, size, out);
}

static void free_pool(void *buffer)
{
    EFI_BOOT_CALL(free_pool, buffer);
}

// The handles of protocol in a pool buffer (8 or 4 bytes each); null when there are none
// or they cannot be had. handles_bytes receives the buffer's size.
static void *locate_handles(const efi_guid *protocol, uint64_t *handles_bytes, bool report_allocation)
{
    uint64_t size = 0;
    if (EFI_BOOT_CALL(locate_handle, ByProtocol, protocol, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    void *buffer;
    if (allocate_pool(size, &buffer) != EFI_SUCCESS) {
        if (report_allocation)
            stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return nullptr;
    }
    if (EFI_BOOT_CALL(locate_handle, ByProtocol, protocol, nullptr, &size, buffer) != EFI_SUCCESS) {
        free_pool(buffer);
        return nullptr;
    }
    *handles_bytes = size;
    return buffer;
}

// The entries are as wide as the firmware's pointers, so both possible addresses are passed. Entry
// 3 lies at byte 24 with 64-bit firmware and at byte 12 with 32-bit firmware.
static uint64_t handle_at(void *buffer, uint64_t index)
{
    uint64_t base = (uint64_t)(uintptr_t)buffer;
    return efi_read_pointer(base + index * 8, base + index * 4);
}

// Divides a buffer size into a handle count: 32 bytes are 4 handles with 64-bit firmware and 8
// with 32-bit firmware.
static uint64_t handle_width()
{
    return firmware_is_64bit ? 8 : 4;
}

// Follows next until it is 0, so records a boot loader has already chained are kept. An empty
// chain gives null, which append_record takes as the sign to set the head.
static setup_data_record *chain_tail(zero_page *block)
{
    setup_data_record *tail = nullptr;
    for (uint64_t at = block->hdr.setup_data; at; at = ((setup_data_record *)(uintptr_t)at)->next)
        tail = (setup_data_record *)(uintptr_t)at;
    return tail;
}

// Moves the caller's tail along, so a loop can append many records without walking the chain
// again. The record's next must already be 0, since it is not written here and ends the chain.
static void append_record(zero_page *block, setup_data_record **tail, setup_data_record *record)
{
    if (*tail)
        (*tail)->next = (uint64_t)(uintptr_t)record;
    else
        block->hdr.setup_data = (uint64_t)(uintptr_t)record;
    *tail = record;
}

void efi_setup_graphics(screen_info *screen)
{
    boot::memset(screen, 0, sizeof *screen);
    efi_guid gop = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    uint64_t size = 0;
    if (EFI_BOOT_CALL(locate_handle, ByProtocol, &gop, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL &&
        setup_gop_framebuffer(screen, &gop, size) == EFI_SUCCESS)
        return;

    efi_guid uga_guid = EFI_UGA_DRAW_PROTOCOL_GUID;
    uint64_t bytes = 0;
    void *handles = locate_handles(&uga_guid, &bytes, false);
    if (!handles)
        return;
    efi_guid pci_guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint32_t width = 0, height = 0;
    bool candidate = false;
    for (uint64_t i = 0; i < bytes / handle_width(); i++) {
        uint64_t handle = handle_at(handles, i);
        uint64_t uga = 0;
        if (EFI_BOOT_CALL(handle_protocol, handle, &uga_guid, &uga) != EFI_SUCCESS)
            continue;
        uint64_t pci = 0;
        EFI_BOOT_CALL(handle_protocol, handle, &pci_guid, &pci);
        uint32_t horizontal, vertical, depth, refresh;
        if (EFI_CALL(efi_uga_draw_protocol, get_mode, uga, uga, &horizontal, &vertical, &depth, &refresh) !=
            EFI_SUCCESS)
            continue;
        if (candidate && !pci)
            continue;
        width = horizontal;
        height = vertical;
        if (pci)
            break;
        candidate = true;
    }
    if (width || height) {
        screen->display_type = SCREEN_DISPLAY_TYPE_EFI;
        screen->fb_width = (uint16_t)width;
        screen->fb_height = (uint16_t)height;
        screen->fb_depth = 32;
        screen->red_bits = 8;
        screen->red_shift = 16;
        screen->green_bits = 8;
        screen->green_shift = 8;
        screen->blue_bits = 8;
        screen->blue_shift = 0;
        screen->reserved_bits = 8;
        screen->reserved_shift = 24;
    }
    free_pool(handles);
}

#define PCI_IO_ROM_SIZE_64 0x90
#define PCI_IO_ROM_IMAGE_64 0x98
#define PCI_IO_ROM_SIZE_32 0x48
#define PCI_IO_ROM_IMAGE_32 0x50

void efi_record_pci_roms(zero_page *block)
{
    efi_guid pci_guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t bytes = 0;
    void *handles = locate_handles(&pci_guid, &bytes, true);
    if (!handles)
        return;
    setup_data_record *tail = chain_tail(block);
    for (uint64_t i = 0; i < bytes / handle_width(); i++) {
        uint64_t pci = 0;
        if (EFI_BOOT_CALL(handle_protocol, handle_at(handles, i), &pci_guid, &pci) != EFI_SUCCESS || !pci)
            continue;
        uint64_t rom_size =
            *(const uint64_t *)(uintptr_t)(pci + (firmware_is_64bit ? PCI_IO_ROM_SIZE_64 : PCI_IO_ROM_SIZE_32));
        uint64_t rom_image = efi_read_pointer(pci + PCI_IO_ROM_IMAGE_64, pci + PCI_IO_ROM_IMAGE_32);
        if (rom_size < 1 || rom_size > PCI_ROM_MAX_SIZE || !rom_image)
            continue;
        void *memory;
        if (allocate_pool(rom_size + PCI_ROM_HEADER_BYTES, &memory) != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
            continue;
        }
        pci_rom_record *rom = (pci_rom_record *)memory;
        boot::memset(rom, 0, PCI_ROM_HEADER_BYTES);
        rom->type = SETUP_DATA_PCI_ROM;
        rom->len = (uint32_t)(rom_size + PCI_ROM_HEADER_BYTES - sizeof(setup_data_record));
        rom->rom_length = rom_size;
        if (EFI_CALL(efi_pci_io_protocol, pci_read, pci, pci, EfiPciIoWidthUint16, 0, 1, &rom->vendor) != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
            free_pool(rom);
            continue;
        }
        if (EFI_CALL(efi_pci_io_protocol, pci_read, pci, pci, EfiPciIoWidthUint16, 2, 1, &rom->devid) != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->devid\n");
            free_pool(rom);
            continue;
        }
        if (EFI_CALL(efi_pci_io_protocol, get_location, pci, pci, &rom->segment, &rom->bus, &rom->device,
                     &rom->function) != EFI_SUCCESS) {
            free_pool(rom);
            continue;
        }
        boot::memcpy(rom->rom_image, (const void *)(uintptr_t)rom_image, rom_size);
        append_record(block, &tail, (setup_data_record *)rom);
    }
    free_pool(handles);
}

// The product names of the machines whose firmware must be told an Apple OS boots.
static const char set_os_models[8][15] = {"MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
                                          "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4"};

static void apple_set_os()
{
    const uint8_t *record = find_smbios_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    const char *name = record ? smbios_record_string(record, record + SMBIOS_SYSTEM_PRODUCT_NAME) : nullptr;
    if (!name)
        return;
    bool listed = false;
    for (const auto &model : set_os_models)
        listed |= boot::strcmp(name, model) == 0;
    if (!listed)
        return;
    efi_guid guid = APPLE_SET_OS_PROTOCOL_GUID;
    uint64_t set_os = 0;
    if (EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &set_os) != EFI_SUCCESS)
        return;
    uint64_t version = *(const uint64_t *)(uintptr_t)set_os;
    if (version >= 2 && EFI_CALL(apple_set_os_protocol, set_os_vendor, set_os, "Apple Inc.") != EFI_SUCCESS)
        stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 && EFI_CALL(apple_set_os_protocol, set_os_version, set_os, "Mac OS X 10.9") != EFI_SUCCESS)
        stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

static void apple_device_properties(zero_page *block)
{
    efi_guid guid = APPLE_PROPERTIES_PROTOCOL_GUID;
    uint64_t properties = 0;
    if (EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &properties) != EFI_SUCCESS)
        return;
    uint64_t version = efi_read_pointer(properties, properties);
    if (version != DEVICE_PROPERTIES_VERSION) {
        stub_log(STUB_LOG_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    EFI_CALL(apple_properties_protocol, get_all, properties, properties, nullptr, &size);
    while (size) {
        void *memory;
        if (allocate_pool((uint64_t)size + sizeof(setup_data_record), &memory) != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        setup_data_record *record = (setup_data_record *)memory;
        uint32_t room = size;
        efi_status status = EFI_CALL(apple_properties_protocol, get_all, properties, properties, record->data, &size);
        if (status == EFI_BUFFER_TOO_SMALL) {
            free_pool(record);
            continue;
        }
        // Only filled properties go to the kernel: a failed fetch leaves the record's
        // bytes undefined, and a size beyond the room was not written by the firmware.
        if (status != EFI_SUCCESS || size > room) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to get device properties: 0x%lx\n", status);
            free_pool(record);
            return;
        }
        record->next = 0;
        record->type = SETUP_DATA_DEVICE_PROPERTIES;
        record->len = size;
        setup_data_record *tail = chain_tail(block);
        append_record(block, &tail, record);
        return;
    }
}

void efi_apple_quirks(zero_page *block)
{
    static const char16 apple[6] = L"Apple";
    uint64_t vendor = efi_firmware_vendor_address();
    // The compared bytes include the terminator, so a longer vendor name that merely starts with
    // "Apple" does not match.
    if (!vendor || boot::memcmp((const void *)(uintptr_t)vendor, apple, sizeof apple) != 0)
        return;
    apple_device_properties(block);
    if (firmware_is_64bit)
        apple_set_os();
}

void efi_hand_over_memory_acceptance()
{
    efi_guid guid = EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID;
    uint64_t acceptance = 0;
    if (EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &acceptance) != EFI_SUCCESS)
        return;
    if (EFI_CALL(efi_memory_acceptance_protocol, allow_unaccepted_memory, acceptance, acceptance) != EFI_SUCCESS)
        stub_log(STUB_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
}

// The initrd comes first because it alone can fail the boot; a failure returns before anything
// else is gathered.
efi_status efi_gather_for_kernel(zero_page *block)
{
    // The initrd, from LoadFile2 or the files the command line names.
    initrd_table *table = nullptr;
    efi_status status =
        load_initrd_any((const void *)(uintptr_t)stub_loaded_image, block->hdr.initrd_addr_max, ~0ull, &table);
    if (status != EFI_SUCCESS)
        return status;
    if (table && table->size) {
        // Address and size are split into 32-bit halves: a base of 0x123456000 gives ramdisk_image
        // 0x23456000 and ext_ramdisk_image 1.
        block->hdr.ramdisk_image = (uint32_t)table->base;
        block->ext_ramdisk_image = (uint32_t)(table->base >> 32);
        block->hdr.ramdisk_size = (uint32_t)table->size;
        block->ext_ramdisk_size = (uint32_t)(table->size >> 32);
    }
    // Secure Boot state, the memory-overwrite request, the seed and event-log tables.
    if (block->secure_boot == 0)
        block->secure_boot = query_secure_boot_mode();
    request_memory_overwrite();
    install_random_seed_table();
    install_event_log_table();
    // Graphics, PCI option ROMs, the Apple quirks, the memory-acceptance notice.
    efi_setup_graphics(&block->screen);
    efi_record_pci_roms(block);
    efi_apple_quirks(block);
    efi_hand_over_memory_acceptance();
    return EFI_SUCCESS;
}
