#pragma once
// The boot parameter block ("zero page"): the one record every road fills and the kernel
// receives in RSI. Published x86 boot-protocol layout, 4096 bytes, little-endian.

#include "image/setup_header.h"

#define ZERO_PAGE_SIZE 4096
#define ZERO_PAGE_SENTINEL_OFFSET 0x1ef
#define ZERO_PAGE_SCRATCH_OFFSET 0x1e4
#define ZERO_PAGE_E820_MAX 128
#define ZERO_PAGE_EDDBUF_MAX 6
#define ZERO_PAGE_MBR_SIGNATURES_MAX 16
#define ZERO_PAGE_SECURE_BOOT_MAX 3  // 0 not set, 1 unknown, 2 disabled, 3 enabled
// Fields the entry assembly reads. The end of `scratch` is the 32-bit entry's first stack.
#define ZERO_PAGE_SCRATCH_END 0x1e8
#define ZERO_PAGE_KERNEL_ALIGNMENT_OFFSET 0x230
#define ZERO_PAGE_INIT_SIZE_OFFSET 0x260

#define E820_TYPE_RAM 1
#define E820_TYPE_RESERVED 2
#define E820_TYPE_ACPI 3
#define E820_TYPE_NVS 4
#define E820_TYPE_UNUSABLE 5
#define E820_TYPE_PMEM 7
#define E820_TYPE_SOFT_RESERVED 0xefffffff

#define SETUP_DATA_E820_EXTENSION 1
#define SETUP_DATA_PCI_ROM 3
#define SETUP_DATA_EFI_TABLES 4
#define SETUP_DATA_DEVICE_PROPERTIES 5
#define SETUP_DATA_CC_BLOB 7
#define SETUP_DATA_INDIRECT 0x80000000u

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

struct screen_info {
    uint8_t cursor_x;
    uint8_t cursor_y;
    uint16_t ext_mem_kib;
    uint16_t video_page;
    uint8_t video_mode;
    uint8_t text_cols;
    uint8_t cursor_flags;
    uint8_t unused_09;
    uint16_t ega_info_bx;
    uint8_t unused_0c[2];
    uint8_t text_lines;
    uint8_t display_type;
    uint16_t font_height;
    uint16_t fb_width;
    uint16_t fb_height;
    uint16_t fb_depth;
    uint32_t fb_base;
    uint32_t fb_size;
    uint8_t unused_20[4];
    uint16_t fb_line_length;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint16_t vbe_pm_segment;
    uint16_t vbe_pm_offset;
    uint16_t fb_pages;
    uint16_t vesa_mode_attributes;
    uint32_t fb_capabilities;
    uint32_t fb_base_high;
    uint8_t unused_3e[2];
} __attribute__((packed));

CHECK_SIZE(screen_info, 0x40);
CHECK_OFFSET(screen_info, cursor_x, 0x00);
CHECK_OFFSET(screen_info, cursor_y, 0x01);
CHECK_OFFSET(screen_info, ext_mem_kib, 0x02);
CHECK_OFFSET(screen_info, video_page, 0x04);
CHECK_OFFSET(screen_info, video_mode, 0x06);
CHECK_OFFSET(screen_info, text_cols, 0x07);
CHECK_OFFSET(screen_info, cursor_flags, 0x08);
CHECK_OFFSET(screen_info, ega_info_bx, 0x0a);
CHECK_OFFSET(screen_info, text_lines, 0x0e);
CHECK_OFFSET(screen_info, display_type, 0x0f);
CHECK_OFFSET(screen_info, font_height, 0x10);
CHECK_OFFSET(screen_info, fb_width, 0x12);
CHECK_OFFSET(screen_info, fb_height, 0x14);
CHECK_OFFSET(screen_info, fb_depth, 0x16);
CHECK_OFFSET(screen_info, fb_base, 0x18);
CHECK_OFFSET(screen_info, fb_size, 0x1c);
CHECK_OFFSET(screen_info, fb_line_length, 0x24);
CHECK_OFFSET(screen_info, red_bits, 0x26);
CHECK_OFFSET(screen_info, red_shift, 0x27);
CHECK_OFFSET(screen_info, green_bits, 0x28);
CHECK_OFFSET(screen_info, green_shift, 0x29);
CHECK_OFFSET(screen_info, blue_bits, 0x2a);
CHECK_OFFSET(screen_info, blue_shift, 0x2b);
CHECK_OFFSET(screen_info, reserved_bits, 0x2c);
CHECK_OFFSET(screen_info, reserved_shift, 0x2d);
CHECK_OFFSET(screen_info, vbe_pm_segment, 0x2e);
CHECK_OFFSET(screen_info, vbe_pm_offset, 0x30);
CHECK_OFFSET(screen_info, fb_pages, 0x32);
CHECK_OFFSET(screen_info, vesa_mode_attributes, 0x34);
CHECK_OFFSET(screen_info, fb_capabilities, 0x36);
CHECK_OFFSET(screen_info, fb_base_high, 0x3a);

// Filled by the UEFI road at ExitBootServices; the boot-loader road's only source of
// firmware facts.
struct efi_info {
    uint32_t loader_tag;  // "EL64" or "EL32" as four bytes
    uint32_t system_table_low;
    uint32_t map_descriptor_size;
    uint32_t map_descriptor_version;
    uint32_t map_address_low;
    uint32_t map_bytes;
    uint32_t system_table_high;
    uint32_t map_address_high;
};
CHECK_SIZE(efi_info, 0x20);

struct e820_record {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
} __attribute__((packed));
CHECK_SIZE(e820_record, 20);

struct setup_data_record {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint8_t data[];
};
CHECK_SIZE(setup_data_record, 16);

struct zero_page {
    screen_info screen;                          // 0x000
    uint8_t apm_bios_info[0x14];                 // 0x040
    uint8_t unused_054[4];                       // 0x054
    uint64_t tboot_addr;                         // 0x058
    uint8_t ist_info[0x10];                      // 0x060
    uint64_t acpi_rsdp_addr;                     // 0x070
    uint8_t unused_078[8];                       // 0x078
    uint8_t hd0_info[0x10];                      // 0x080
    uint8_t hd1_info[0x10];                      // 0x090
    uint8_t sys_desc_table[0x10];                // 0x0a0
    uint8_t olpc_ofw_header[0x10];               // 0x0b0
    uint32_t ext_ramdisk_image;                  // 0x0c0
    uint32_t ext_ramdisk_size;                   // 0x0c4
    uint32_t ext_cmd_line_ptr;                   // 0x0c8
    uint8_t unused_0cc[0x70];                    // 0x0cc
    uint32_t cc_blob_address;                    // 0x13c
    uint8_t edid_info[0x80];                     // 0x140
    efi_info efi;                                // 0x1c0
    uint32_t alt_mem_k;                          // 0x1e0
    uint32_t scratch;                            // 0x1e4
    uint8_t e820_entries;                        // 0x1e8
    uint8_t eddbuf_entries;                      // 0x1e9
    uint8_t edd_mbr_sig_buf_entries;             // 0x1ea
    uint8_t kbd_status;                          // 0x1eb
    uint8_t secure_boot;                         // 0x1ec
    uint8_t unused_1ed[2];                       // 0x1ed
    uint8_t sentinel;                            // 0x1ef
    uint8_t unused_1f0;                          // 0x1f0
    setup_header hdr;                            // 0x1f1
    uint8_t unused_26c[0x24];                    // 0x26c
    uint32_t edd_mbr_sig_buffer[16];             // 0x290
    e820_record e820_table[ZERO_PAGE_E820_MAX];  // 0x2d0
    uint8_t unused_cd0[0x30];                    // 0xcd0
    uint8_t eddbuf[6 * 82];                      // 0xd00
    uint8_t unused_eec[0x114];                   // 0xeec
} __attribute__((packed));

CHECK_SIZE(zero_page, ZERO_PAGE_SIZE);
CHECK_OFFSET(zero_page, screen, 0x000);
CHECK_OFFSET(zero_page, apm_bios_info, 0x040);
CHECK_OFFSET(zero_page, tboot_addr, 0x058);
CHECK_OFFSET(zero_page, ist_info, 0x060);
CHECK_OFFSET(zero_page, acpi_rsdp_addr, 0x070);
CHECK_OFFSET(zero_page, hd0_info, 0x080);
CHECK_OFFSET(zero_page, hd1_info, 0x090);
CHECK_OFFSET(zero_page, sys_desc_table, 0x0a0);
CHECK_OFFSET(zero_page, olpc_ofw_header, 0x0b0);
CHECK_OFFSET(zero_page, ext_ramdisk_image, 0x0c0);
CHECK_OFFSET(zero_page, ext_ramdisk_size, 0x0c4);
CHECK_OFFSET(zero_page, ext_cmd_line_ptr, 0x0c8);
CHECK_OFFSET(zero_page, cc_blob_address, 0x13c);
CHECK_OFFSET(zero_page, edid_info, 0x140);
CHECK_OFFSET(zero_page, efi, 0x1c0);
CHECK_OFFSET(zero_page, alt_mem_k, 0x1e0);
CHECK_OFFSET(zero_page, scratch, ZERO_PAGE_SCRATCH_OFFSET);
static_assert(ZERO_PAGE_SCRATCH_OFFSET + sizeof(uint32_t) == ZERO_PAGE_SCRATCH_END);
CHECK_OFFSET(zero_page, e820_entries, 0x1e8);
CHECK_OFFSET(zero_page, eddbuf_entries, 0x1e9);
CHECK_OFFSET(zero_page, edd_mbr_sig_buf_entries, 0x1ea);
CHECK_OFFSET(zero_page, kbd_status, 0x1eb);
CHECK_OFFSET(zero_page, secure_boot, 0x1ec);
CHECK_OFFSET(zero_page, sentinel, ZERO_PAGE_SENTINEL_OFFSET);
CHECK_OFFSET(zero_page, hdr, SETUP_HEADER_OFFSET);
CHECK_OFFSET(zero_page, edd_mbr_sig_buffer, 0x290);
CHECK_OFFSET(zero_page, e820_table, 0x2d0);
CHECK_OFFSET(zero_page, eddbuf, 0xd00);
static_assert(sizeof(zero_page::eddbuf) == ZERO_PAGE_EDDBUF_MAX * 82);
static_assert(sizeof(zero_page::edd_mbr_sig_buffer) == ZERO_PAGE_MBR_SIGNATURES_MAX * 4);
static_assert(SETUP_HEADER_OFFSET + offsetof(setup_header, kernel_alignment) == ZERO_PAGE_KERNEL_ALIGNMENT_OFFSET);
static_assert(SETUP_HEADER_OFFSET + offsetof(setup_header, init_size) == ZERO_PAGE_INIT_SIZE_OFFSET);

struct zero_page_range {
    uint32_t offset;
    uint32_t length;
};

#define ZERO_PAGE_KEEP_COUNT 20
// The ranges that survive sanitising, in table order; everything else (the sentinel
// included) is cleared.
extern const zero_page_range zero_page_keep_table[ZERO_PAGE_KEEP_COUNT];

// The block in use: set first by each main path, read by everything that needs the block
// without having it as an argument.
extern zero_page *active_boot_params;

// Only for sanitising: 4096 bytes in zero-initialised data (their contents do not matter).
// The boot-loader road uses the instance in the image at the move target, not this one,
// which may lie under the live stack before the move (paging_moved_buffer).
extern uint8_t zero_page_scratch[ZERO_PAGE_SIZE];

// When the sentinel is set, clears everything outside the keep table (the sentinel too),
// through a 4096-byte scratch, and clears the kept counts and secure_boot when they hold
// what no loader can mean; a block whose sentinel is 0 is left alone. Runs before the
// image's zero-initialised data is cleared: prints nothing, uses no memcpy.
void sanitize_zero_page(zero_page *block, uint8_t *scratch);

// The number of valid e820 entries; a loader may store more than the block holds, so
// every reader takes the count from here (at most 128).
uint32_t zero_page_e820_count(const zero_page *block);

// The chain is the loader's: a `next` that points back to an earlier record would make
// every reader loop. The walk hands out each record once and ends at a record already
// handed out, or after SETUP_DATA_MAX_RECORDS records (more than any starter writes: one
// per PCI option ROM and a few of the other types).
#define SETUP_DATA_MAX_RECORDS 128

struct setup_data_walk {
    setup_data_record *record;  // the record handed out last; null once the chain has ended
    uint32_t count;             // records handed out
    uint64_t unreachable;       // a record refused as out of the processor's reach; 0: none
    setup_data_record *seen[SETUP_DATA_MAX_RECORDS];
};

// Readers walk:
//   setup_data_walk walk;
//   for (setup_data_record *r = setup_data_first(&walk, block); r; r = setup_data_next(&walk))
// Each returns the next record, or null at the chain's end (next 0, a record revisited, the
// bound reached, or a record not wholly within reach: its header is checked before it is
// read, its data once its len is known). Nothing is printed: a cut chain is not an error
// of the reader.
setup_data_record *setup_data_first(setup_data_walk *walk, const zero_page *block);
setup_data_record *setup_data_next(setup_data_walk *walk);

// Walks the chain to its end: the address of the record refused as out of reach, or 0.
// The main path warns about it once the console is up.
uint64_t setup_data_unreachable_record(const zero_page *block);

#endif
