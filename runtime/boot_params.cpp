#include "runtime/boot_params.h"

// Set before the image moves (paging-depth decision) and read after it: initialised data
// travels with the copy, zero-initialised data does not.
BOOT_MOVED_DATA zero_page *active_boot_params = nullptr;

alignas(8) uint8_t zero_page_scratch[ZERO_PAGE_SIZE];

const zero_page_range zero_page_keep_table[ZERO_PAGE_KEEP_COUNT] = {
    {0x000, 0x40},   // screen_info
    {0x040, 0x14},   // apm_bios_info
    {0x058, 8},      // tboot_addr
    {0x060, 0x10},   // ist_info
    {0x080, 0x10},   // hd0_info
    {0x090, 0x10},   // hd1_info
    {0x0a0, 0x10},   // sys_desc_table
    {0x0b0, 0x10},   // olpc_ofw_header
    {0x1c0, 0x20},   // efi_info
    {0x1e0, 4},      // alt_mem_k
    {0x1e4, 4},      // scratch
    {0x1e8, 1},      // e820_entries
    {0x1e9, 1},      // eddbuf_entries
    {0x1ea, 1},      // edd_mbr_sig_buf_entries
    {0x290, 0x40},   // edd_mbr_sig_buffer
    {0x1ec, 1},      // secure_boot
    {0x1f1, 0x7b},   // hdr
    {0x2d0, 0xa00},  // e820_table
    {0xd00, 0x1ec},  // eddbuf
    {0x13c, 4},      // cc_blob_address
};

// Runs before the zero-initialised data is cleared, with the console state undefined:
// plain loops only, so neither memcpy (whose overlap warning prints) nor anything else is
// called. The build keeps gcc from turning these loops into library calls.
void sanitize_zero_page(zero_page *block, uint8_t *scratch)
{
    uint8_t *bytes = (uint8_t *)block;
    if (bytes[ZERO_PAGE_SENTINEL_OFFSET] == 0)
        return;
    for (uint32_t i = 0; i < ZERO_PAGE_SIZE; ++i)
        scratch[i] = 0;
    for (uint32_t r = 0; r < ZERO_PAGE_KEEP_COUNT; ++r) {
        uint32_t offset = zero_page_keep_table[r].offset;
        for (uint32_t i = 0; i < zero_page_keep_table[r].length; ++i)
            scratch[offset + i] = bytes[offset + i];
    }
    for (uint32_t i = 0; i < ZERO_PAGE_SIZE; ++i)
        bytes[i] = scratch[i];
}

uint32_t zero_page_e820_count(const zero_page *block)
{
    uint32_t count = block->e820_entries;
    return count > ZERO_PAGE_E820_MAX ? ZERO_PAGE_E820_MAX : count;
}

// Hands out `record` unless the walk has ended, seen it already, or reached the bound.
static setup_data_record *setup_data_visit(setup_data_walk *walk, setup_data_record *record)
{
    walk->record = nullptr;
    if (!record || walk->count == SETUP_DATA_MAX_RECORDS)
        return nullptr;
    for (uint32_t i = 0; i < walk->count; ++i) {
        if (walk->seen[i] == record)
            return nullptr;
    }
    walk->seen[walk->count++] = record;
    walk->record = record;
    return record;
}

setup_data_record *setup_data_first(setup_data_walk *walk, const zero_page *block)
{
    walk->count = 0;
    return setup_data_visit(walk, (setup_data_record *)(uintptr_t)block->hdr.setup_data);
}

setup_data_record *setup_data_next(setup_data_walk *walk)
{
    if (!walk->record)
        return nullptr;
    return setup_data_visit(walk, (setup_data_record *)(uintptr_t)walk->record->next);
}
