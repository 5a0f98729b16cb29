/*
 * Gives C++ and assembly one description of the header: the constants are plain macros that both
 * can use, while the struct and its checks are skipped when assembling. Each field is checked
 * against its file offset, so a field that is inserted, resized or moved stops the build instead
 * of shifting what a boot loader reads.
 */
#pragma once
// The x86 boot protocol 2.15 setup header, at file offset 0x1f1 and at the same offset of
// the boot parameter block. Field names are the published ones.

#define SETUP_HEADER_OFFSET 0x1f1
// The header ends at 0x1f1 + 0x7b = 0x26c, right behind the four bytes of kernel_info_offset at
// 0x268.
#define SETUP_HEADER_SIZE 0x7b

// Bits of the one-byte loadflags field.
#define LOADFLAG_HIGH 0x01
#define LOADFLAG_RANDOMIZED 0x02
#define LOADFLAG_HEAP_OK 0x80

// Bits of the two-byte xloadflags field.
#define XLOADFLAG_ENTRY64 0x01
#define XLOADFLAG_ABOVE_4G 0x02
#define XLOADFLAG_HANDOVER32 0x04
#define XLOADFLAG_HANDOVER64 0x08
#define XLOADFLAG_EFI_REENTRY 0x10
#define XLOADFLAG_LA57_CAPABLE 0x20
#define XLOADFLAG_LA57_ENABLED 0x40
#define XLOADFLAG_MEM_ENCRYPT 0x80

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

// Packing is required because the header starts at an odd file offset: root_flags sits at struct
// offset 1, and natural alignment would push it to 2, which is 0x1f3 in the file instead of 0x1f2.
struct setup_header {
    uint8_t setup_sects;
    uint16_t root_flags;
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    uint16_t boot_flag;
    // A short jump over the rest of the header. Its displacement byte at 0x201 counts from 0x202,
    // so 0x6a leads to 0x26c, the first byte after the header.
    uint8_t jump[2];
    uint8_t header[4];
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    uint16_t kernel_version;
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    uint8_t min_alignment;
    uint16_t xloadflags;
    // Longest command line without its terminating NUL; a buffer needs one byte more.
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    // Physical address of the first record of a linked list, 0 when there is none.
    uint64_t setup_data;
    uint64_t pref_address;
    uint32_t init_size;
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
} __attribute__((packed));

CHECK_SIZE(setup_header, SETUP_HEADER_SIZE);
// Offsets as in the file (the header starts at 0x1f1).
#define CHECK_SETUP_FIELD(field, file_offset) CHECK_OFFSET(setup_header, field, (file_offset)-SETUP_HEADER_OFFSET)
// The macro turns a file offset into a struct offset: payload_offset at 0x248 must be at 0x248 -
// 0x1f1 = 0x57.
CHECK_SETUP_FIELD(setup_sects, 0x1f1);
CHECK_SETUP_FIELD(root_flags, 0x1f2);
CHECK_SETUP_FIELD(syssize, 0x1f4);
CHECK_SETUP_FIELD(ram_size, 0x1f8);
CHECK_SETUP_FIELD(vid_mode, 0x1fa);
CHECK_SETUP_FIELD(root_dev, 0x1fc);
CHECK_SETUP_FIELD(boot_flag, 0x1fe);
CHECK_SETUP_FIELD(jump, 0x200);
CHECK_SETUP_FIELD(header, 0x202);
CHECK_SETUP_FIELD(version, 0x206);
CHECK_SETUP_FIELD(realmode_swtch, 0x208);
CHECK_SETUP_FIELD(start_sys_seg, 0x20c);
CHECK_SETUP_FIELD(kernel_version, 0x20e);
CHECK_SETUP_FIELD(type_of_loader, 0x210);
CHECK_SETUP_FIELD(loadflags, 0x211);
CHECK_SETUP_FIELD(setup_move_size, 0x212);
CHECK_SETUP_FIELD(code32_start, 0x214);
CHECK_SETUP_FIELD(ramdisk_image, 0x218);
CHECK_SETUP_FIELD(ramdisk_size, 0x21c);
CHECK_SETUP_FIELD(bootsect_kludge, 0x220);
CHECK_SETUP_FIELD(heap_end_ptr, 0x224);
CHECK_SETUP_FIELD(ext_loader_ver, 0x226);
CHECK_SETUP_FIELD(ext_loader_type, 0x227);
CHECK_SETUP_FIELD(cmd_line_ptr, 0x228);
CHECK_SETUP_FIELD(initrd_addr_max, 0x22c);
CHECK_SETUP_FIELD(kernel_alignment, 0x230);
CHECK_SETUP_FIELD(relocatable_kernel, 0x234);
CHECK_SETUP_FIELD(min_alignment, 0x235);
CHECK_SETUP_FIELD(xloadflags, 0x236);
CHECK_SETUP_FIELD(cmdline_size, 0x238);
CHECK_SETUP_FIELD(hardware_subarch, 0x23c);
CHECK_SETUP_FIELD(hardware_subarch_data, 0x240);
CHECK_SETUP_FIELD(payload_offset, 0x248);
CHECK_SETUP_FIELD(payload_length, 0x24c);
CHECK_SETUP_FIELD(setup_data, 0x250);
CHECK_SETUP_FIELD(pref_address, 0x258);
CHECK_SETUP_FIELD(init_size, 0x260);
CHECK_SETUP_FIELD(handover_offset, 0x264);
CHECK_SETUP_FIELD(kernel_info_offset, 0x268);
#undef CHECK_SETUP_FIELD
#endif
