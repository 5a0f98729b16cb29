#pragma once
// What the kernel needs from the firmware before boot services are left: the initrd, the
// Secure Boot state, the memory-overwrite request and the seed and event-log tables,
// graphics (GOP, else UGA), PCI option ROMs, Apple's device properties and set-OS call,
// and the notice that the system accepts memory itself.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"

#define PCI_ROM_MAX_SIZE 0x1000000ull
#define PCI_ROM_HEADER_BYTES 0x40
#define DEVICE_PROPERTIES_VERSION 0x10000

#define EFI_UGA_DRAW_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39)
#define APPLE_PROPERTIES_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0)
#define APPLE_SET_OS_PROTOCOL_GUID \
    EFI_GUID_VALUE(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77)

// One PCI option ROM for the kernel, a setup_data record of type 3.
struct pci_rom_record {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint16_t vendor;
    uint16_t devid;
    uint32_t reserved;
    uint64_t rom_length;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t rom_image[];
};
CHECK_SIZE(pci_rom_record, PCI_ROM_HEADER_BYTES);
CHECK_OFFSET(pci_rom_record, vendor, 0x10);
CHECK_OFFSET(pci_rom_record, rom_length, 0x18);
CHECK_OFFSET(pci_rom_record, function, 0x38);

// The main flow's gathering before boot services are left: the initrd, Secure Boot state,
// memory-overwrite request, seed and event-log tables, graphics, PCI option ROMs, Apple
// quirks and the memory-acceptance notice. Returns EFI_SUCCESS, or the status of a
// failed initrd load (its cause already printed); nothing else here stops the boot.
efi_status efi_gather_for_kernel(zero_page *block);

// The separate steps, for the tests.
void efi_setup_graphics(screen_info *screen);
void efi_record_pci_roms(zero_page *block);
void efi_apple_quirks(zero_page *block);
void efi_hand_over_memory_acceptance();
