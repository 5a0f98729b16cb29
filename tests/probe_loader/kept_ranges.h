#pragma once
// The boot parameter block's fields that survive the image's sanitising (the published
// keep list), written out here on purpose instead of taken from the image's headers: the
// probe loader plants bytes outside them and the probe kernel counts what is left there.

#include <stdint.h>

// Fields outside the keep list that the boot-loader road itself reads or writes: the high
// halves of the initrd and command-line addresses (read without sanitising, so a loader
// that leaves them set must also set the sentinel) and the ACPI root pointer (written).
#define BLOCK_EXT_FIELDS_START 0x0c0
#define BLOCK_EXT_FIELDS_END 0x0cc
#define BLOCK_ACPI_RSDP_START 0x070
#define BLOCK_ACPI_RSDP_END 0x078
#define BLOCK_SENTINEL_OFFSET 0x1ef

// True when the byte at `offset` of the block lies in a kept field.
inline bool block_offset_kept(uint32_t offset)
{
    return offset < 0x054                           // screen_info, apm_bios_info
           || (offset >= 0x058 && offset < 0x070)   // tboot_addr, ist_info
           || (offset >= 0x080 && offset < 0x0c0)   // hd0/hd1_info, sys_desc_table, olpc_ofw_header
           || (offset >= 0x13c && offset < 0x140)   // cc_blob_address
           || (offset >= 0x1c0 && offset < 0x1eb)   // efi_info, alt_mem_k, scratch, the three counts
           || offset == 0x1ec                       // secure_boot
           || (offset >= 0x1f1 && offset < 0x26c)   // the setup header
           || (offset >= 0x290 && offset < 0x2d0)   // edd_mbr_sig_buffer
           || (offset >= 0x2d0 && offset < 0xcd0)   // e820_table
           || (offset >= 0xd00 && offset < 0xeec);  // eddbuf
}

// True for a byte that sanitising clears and that nothing on the boot-loader road reads
// or writes otherwise.
inline bool block_offset_plain_unkept(uint32_t offset)
{
    return !block_offset_kept(offset) && offset != BLOCK_SENTINEL_OFFSET &&
           !(offset >= BLOCK_ACPI_RSDP_START && offset < BLOCK_ACPI_RSDP_END) &&
           !(offset >= BLOCK_EXT_FIELDS_START && offset < BLOCK_EXT_FIELDS_END);
}
