#pragma once
// Memory the firmware left unaccepted (TDX, SEV-SNP): its acceptance, and the table shared
// with the kernel in which each bit marks a unit not yet accepted.

#include "runtime/efi_guid.h"

#define UNACCEPTED_MEMORY_TABLE_GUID                       \
    {                                                      \
        0xd5d1de3c, 0x105c, 0x44f9,                        \
        {                                                  \
            0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31 \
        }                                                  \
    }
#define UNACCEPTED_MEMORY_TABLE_VERSION 1
#define UNACCEPTED_MEMORY_UNIT 0x200000u  // in tables created here

// The EFI configuration table; the kernel reads it and keeps accepting from it.
struct unaccepted_memory_table {
    uint32_t table_version;
    uint32_t unit_bytes;    // bytes per bit, a power of two
    uint64_t base_address;  // covered by bit 0
    uint64_t bitmap_bytes;
    uint8_t unaccepted_bitmap[];  // bit i: bit i mod 64 of the u64 at byte 8 x (i / 64)
};
CHECK_SIZE(unaccepted_memory_table, 0x18);
CHECK_OFFSET(unaccepted_memory_table, unit_bytes, 0x04);
CHECK_OFFSET(unaccepted_memory_table, base_address, 0x08);
CHECK_OFFSET(unaccepted_memory_table, bitmap_bytes, 0x10);
CHECK_OFFSET(unaccepted_memory_table, unaccepted_bitmap, 0x18);

// The table in use, or null: set by install_unaccepted_memory_table (UEFI road) or
// find_unaccepted_memory_table (boot-loader road).
extern unaccepted_memory_table *active_unaccepted_table;

// Whether CPUID has been asked about TDX, and its answer, which holds for the boot.
extern uint8_t tdx_guest_checked;
extern uint8_t tdx_guest_detected;

// Accepts [start, end) in a TDX or SEV-SNP guest; returns only on success. Halts with a
// message when acceptance fails or the platform has no acceptance.
void accept_memory_range(uint64_t start, uint64_t end);

// The bitmap of bitmap_bytes bytes, bit by bit in the table's numbering. Nothing is read
// or written past bitmap_bytes, whatever its size: the bits of a range beyond it are not
// set or cleared, and they read as clear. A count of 0 changes nothing.
void bits_set_range(uint8_t *bitmap, uint64_t bitmap_bytes, uint32_t first, uint32_t count);
void bits_clear_range(uint8_t *bitmap, uint64_t bitmap_bytes, uint32_t first, uint32_t count);

// The first set (clear) bit at or after from and below limit; limit when there is none or
// from >= limit.
uint64_t find_next_set_bit(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t limit, uint64_t from);
uint64_t find_next_clear_bit(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t limit, uint64_t from);

// Whether a table's unit can be divided by: a power of two.
bool unaccepted_unit_is_valid(const unaccepted_memory_table *table);

// Boot-loader road, on active_boot_params: true when an earlier stage left a table (kept
// in active_unaccepted_table). Warns and returns false when the block names UEFI firmware
// without configuration tables; halts on a table of another version or an invalid unit.
bool find_unaccepted_memory_table();

// Boot-loader road: accepts every unit still marked in the table that overlaps
// [start, start + size) and clears its bits; nothing without a table. Halts when
// acceptance fails.
void accept_pending_memory(uint64_t start, uint64_t size);

struct memory_map_record;

// Called by exit_boot before boot services are left: adopts the firmware's table, or
// creates and installs one spanning the snapshot's unaccepted descriptors (none is
// needed without them). Returns an EFI status, having printed its error.
uint64_t install_unaccepted_memory_table(uint32_t descriptor_count, const memory_map_record *snapshot);

// Called by the e820 conversion after ExitBootServices for each unaccepted descriptor,
// [start, end): accepts now what the table cannot hold and marks the rest.
void record_unaccepted_range(uint64_t start, uint64_t end);
