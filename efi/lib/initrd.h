#pragma once
// The initrd on the UEFI road: from a loader's LoadFile2 protocol on the initrd media
// device path, or from the files that "initrd=" words of the load options name,
// concatenated. Published as the initrd table the kernel reads.

#include "efi/lib/efi_types.h"

#define INITRD_MEDIA_GUID EFI_GUID_VALUE(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
#define NAMED_FILE_NAME_UNITS 256
#define NAMED_FILE_INFO_BYTES 0x250
#define NAMED_FILE_CHUNK 0x100000ull
#define NAMED_FILE_PATH_BYTES 512

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
CHECK_SIZE(initrd_table, 16);

// The device path a loader installs LoadFile2 under: one vendor media node, then the end.
struct initrd_media_device_path_layout {
    uint8_t type;
    uint8_t subtype;
    uint16_t length;
    efi_guid vendor;
    uint8_t end_type;
    uint8_t end_subtype;
    uint16_t end_length;
} __attribute__((packed));
CHECK_SIZE(initrd_media_device_path_layout, 24);

// Both ways in order; *out_table is written only when a table is installed. Success with
// no table means no initrd. Failures print "Failed to load initrd" and end the boot.
efi_status load_initrd_any(const void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                           initrd_table **out_table);

// Reads and concatenates the files that option_name words of the load options name
// (option_name_bytes without the NUL). EFI_NOT_READY when none or only empty ones.
efi_status load_named_files(const void *loaded_image, const char16 *option_name, uint32_t option_name_bytes,
                            uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size);
