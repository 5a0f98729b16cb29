#pragma once
// What the BIOS knows about memory, the keyboard, speed-step and the disks, copied into
// the setup's boot parameter block. No query stops the boot.

#include "arch/compiler.h"
#include "runtime/boot_params.h"

#define E820_SMAP 0x534d4150  // "SMAP"
#define IST_GSIC 0x47534943   // "GSIC"
#define EDD_MAX_RECORDS 6
#define EDD_FIRST_DRIVE 0x80
#define EDD_DRIVE_COUNT 16
#define EDD_PARAMETERS_SIZE 74
#define MBR_SIGNATURE_OFFSET 0x1b8
#define MBR_BOOT_MARK_OFFSET 0x1fe

// One element of eddbuf.
struct edd_drive_record {
    uint8_t drive;
    uint8_t edd_major_version;
    uint16_t api_subset_bits;
    uint16_t chs_max_cylinder;
    uint8_t chs_max_head;
    uint8_t chs_sectors_per_track;
    uint8_t drive_parameters[EDD_PARAMETERS_SIZE];  // INT 13h AH = 0x48; sector size at 0x18
} __attribute__((packed));
CHECK_SIZE(edd_drive_record, 82);
CHECK_OFFSET(edd_drive_record, chs_max_cylinder, 4);
CHECK_OFFSET(edd_drive_record, chs_max_head, 6);
CHECK_OFFSET(edd_drive_record, drive_parameters, 8);

// The e820 list (at most the block's 128 entries), the E801 count into alt_mem_k and the
// INT 15h AH = 0x88 count into ext_mem_kib.
void rm_detect_memory();
// True when the table's RAM (type 1 entries, merged where they touch or overlap) covers
// [start, end); entries of other types neither add nor take away.
bool rm_e820_ram_covers(const e820_record *table, uint32_t entries, uint32_t start, uint32_t end);
// After rm_detect_memory: halts with a message when the e820 table shows no RAM where the
// moved copy goes. An empty table proves nothing and passes.
void rm_check_unpack_memory();
// Shift state into kbd_status; then the fastest repeat rate.
void rm_query_keyboard();
// INT 15h AX = 0xe980 into ist_info, as returned.
void rm_query_ist();
// EDD records and MBR signatures as the "edd" option asks.
void rm_query_edd();
