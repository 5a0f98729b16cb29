#pragma once
// The .compat record list at the start of the .compat section: it names the 32-bit entry
// that 32-bit UEFI firmware calls. mkimage fills it; the list ends with a type-0 record.

#define COMPAT_RECORD_OFFSET 0x4000
#define COMPAT_RECORD_TYPE_END 0
#define COMPAT_RECORD_TYPE_ENTRY 1

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

struct compat_entry_record {
    uint8_t type;      // COMPAT_RECORD_TYPE_ENTRY
    uint8_t size;      // 8, this record's length
    uint16_t machine;  // COFF_MACHINE_I386
    uint32_t entry;    // virtual address (= file offset) of pe32_compat_entry
} __attribute__((packed));
CHECK_SIZE(compat_entry_record, 8);
CHECK_OFFSET(compat_entry_record, machine, 2);
CHECK_OFFSET(compat_entry_record, entry, 4);

#endif
