#pragma once
// ACPI lookups of the boot-loader road: the root pointer the kernel is handed, and the
// memory ranges the SRAT marks as not hot-pluggable, to which the randomizer keeps the
// kernel.

#include "arch/processor.h"
#include "placement/memory_range.h"
#include "runtime/boot_params.h"

#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_EXTENDED_CHECKSUM_LENGTH 36
#define ACPI_TABLE_HEADER_LENGTH 36
#define ACPI_SRAT_SUBTABLES_OFFSET 48
#define ACPI_SRAT_MEMORY_AFFINITY 1
#define ACPI_SRAT_HOT_PLUGGABLE 0x2

// Where the classic scan looks, as physical addresses.
#define ACPI_EBDA_SCAN_SIZE 0x400
#define ACPI_BIOS_AREA_START 0xe0000
#define ACPI_BIOS_AREA_END 0x100000
#define ACPI_SCAN_STEP 16

#define ACPI_FIXED_MEMORY_MAX 2048

struct acpi_rsdp {
    char signature[8];  // "RSD PTR "
    uint8_t checksum;
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt_address;
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum;
    uint8_t reserved[3];
} __attribute__((packed));
CHECK_SIZE(acpi_rsdp, ACPI_RSDP_EXTENDED_CHECKSUM_LENGTH);
CHECK_OFFSET(acpi_rsdp, revision, 15);
CHECK_OFFSET(acpi_rsdp, rsdt_address, 16);
CHECK_OFFSET(acpi_rsdp, xsdt_address, 24);

struct acpi_table_header {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    uint32_t creator_id;
    uint32_t creator_revision;
} __attribute__((packed));
CHECK_SIZE(acpi_table_header, ACPI_TABLE_HEADER_LENGTH);
CHECK_OFFSET(acpi_table_header, length, 4);

struct acpi_srat_memory_affinity {
    uint8_t type;
    uint8_t length;
    uint32_t proximity_domain;
    uint16_t reserved_06;
    uint64_t base;
    uint64_t range_length;
    uint32_t reserved_18;
    uint32_t flags;
    uint64_t reserved_20;
} __attribute__((packed));
CHECK_SIZE(acpi_srat_memory_affinity, 40);
CHECK_OFFSET(acpi_srat_memory_affinity, length, 1);
CHECK_OFFSET(acpi_srat_memory_affinity, base, 8);
CHECK_OFFSET(acpi_srat_memory_affinity, range_length, 16);
CHECK_OFFSET(acpi_srat_memory_affinity, flags, 28);

// The SRAT's non-hot-pluggable ranges; fixed_memory_count (set by the randomizer) says
// how many hold, 0 meaning no restriction.
extern memory_range fixed_memory_ranges[ACPI_FIXED_MEMORY_MAX];
extern uint32_t fixed_memory_count;

// Whether the 36 bytes at candidate are a root pointer: the signature, the 20-byte sum
// and, for revisions above 1, the 36-byte sum.
bool acpi_rsdp_is_valid(const uint8_t *candidate);

// The classic scan: the first 1 KiB of the EBDA (when the BIOS data area names a segment
// above 0x40), then [0xe0000, 0x100000). Physical address p is read at low_memory + p;
// returns the physical address found, or 0.
uint64_t acpi_scan_bios_areas(const uint8_t *low_memory);

// The root pointer for block: its own field, the firmware's configuration tables on UEFI
// machines, else the scan over low_memory. Halts when the block claims UEFI firmware
// without a system table or configuration tables.
uint64_t acpi_find_rsdp_in(const zero_page *block, const uint8_t *low_memory);

// Main path: the root pointer for the active block, 0 when none is found. May halt as above.
uint64_t find_acpi_rsdp();

// The non-hot-pluggable ranges of the SRAT reached from the root pointer at rsdp, through
// the RSDT when use_rsdt or when there is no usable XSDT. Returns how many were stored
// in ranges (ACPI_FIXED_MEMORY_MAX entries), 0 when anything is missing or malformed.
uint32_t acpi_collect_srat_ranges(uint64_t rsdp, bool use_rsdt, memory_range *ranges);

// Randomizer: fills fixed_memory_ranges after the "acpi" and "acpi_rsdp" options and the
// block's root pointer; returns the count. Prints a warning for an overlong "acpi_rsdp".
uint32_t collect_srat_fixed_memory();
