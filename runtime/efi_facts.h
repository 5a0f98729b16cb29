#pragma once
// What the firmware published, read from a boot parameter block by code that never calls
// the firmware: its kind, its system table and the configuration tables. Memory reads
// only; nothing is allocated.

#include "runtime/boot_params.h"
#include "runtime/efi_guid.h"

#define BOOT_EFI_64 0
#define BOOT_EFI_32 1
#define BOOT_EFI_NONE 2

// System-table fields read here: NumberOfTableEntries and ConfigurationTable.
#define EFI_SYSTEM_TABLE64_TABLE_COUNT 0x68
#define EFI_SYSTEM_TABLE64_TABLES 0x70
#define EFI_SYSTEM_TABLE32_TABLE_COUNT 0x40
#define EFI_SYSTEM_TABLE32_TABLES 0x44

// In the data of a setup_data record of type 4: the replacement configuration-table array.
#define EFI_TABLES_RECORD_TABLES 0x10
#define EFI_TABLES_RECORD_MIN_LEN (EFI_TABLES_RECORD_TABLES + 8)

// Configuration-table entries as each firmware kind lays them out.
struct efi_config_entry64 {
    efi_guid vendor_guid;
    uint64_t vendor_table;
} __attribute__((packed));
CHECK_SIZE(efi_config_entry64, 24);
CHECK_OFFSET(efi_config_entry64, vendor_table, 16);

struct efi_config_entry32 {
    efi_guid vendor_guid;
    uint32_t vendor_table;
} __attribute__((packed));
CHECK_SIZE(efi_config_entry32, 20);
CHECK_OFFSET(efi_config_entry32, vendor_table, 16);

// BOOT_EFI_64 for "EL64", BOOT_EFI_32 for "EL32", BOOT_EFI_NONE for any other tag.
int boot_efi_kind(const zero_page *block);

// (system_table_high << 32) | system_table_low; 0 also when the fields read from it (up to
// the configuration-table address of the block's firmware kind) lie out of the
// processor's reach: such a table counts as none.
uint64_t boot_efi_system_table(const zero_page *block);

// The configuration-table array and its entry count: BOOT_STATUS_OK, or BOOT_STATUS_INVALID
// when an output is null, the block names no system table or no firmware kind, or the
// array's first entry lies out of the processor's reach (outputs untouched then). On
// 64-bit firmware the first type-4 setup_data record, when it holds a non-zero address,
// replaces the system table's array.
int boot_efi_config_tables(const zero_page *block, uint64_t *array, uint32_t *count);

// VendorTable of the first entry whose GUID equals guid, 0 when none does or the block
// names no firmware kind. The walk ends at the first entry out of the processor's reach.
uint64_t boot_efi_table_by_guid(const zero_page *block, uint64_t array, uint32_t count, efi_guid guid);
