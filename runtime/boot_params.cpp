#include "runtime/boot_params.h"

#include "runtime/reachable.h"

// Set before the image moves (paging-depth decision) and read after it: initialised data
// travels with the copy, zero-initialised data does not.
BOOT_MOVED_DATA zero_page *active_boot_params = nullptr;

alignas(8) uint8_t zero_page_scratch[ZERO_PAGE_SIZE];

#define ZERO_PAGE_KEEP(member)                                 \
    {                                                          \
        offsetof(zero_page, member), sizeof(zero_page::member) \
    }
const zero_page_range zero_page_keep_table[ZERO_PAGE_KEEP_COUNT] = {
    ZERO_PAGE_KEEP(screen),
    ZERO_PAGE_KEEP(apm_bios_info),
    ZERO_PAGE_KEEP(tboot_addr),
    ZERO_PAGE_KEEP(ist_info),
    ZERO_PAGE_KEEP(hd0_info),
    ZERO_PAGE_KEEP(hd1_info),
    ZERO_PAGE_KEEP(sys_desc_table),
    ZERO_PAGE_KEEP(olpc_ofw_header),
    ZERO_PAGE_KEEP(efi),
    ZERO_PAGE_KEEP(alt_mem_k),
    ZERO_PAGE_KEEP(scratch),
    ZERO_PAGE_KEEP(e820_entries),
    ZERO_PAGE_KEEP(eddbuf_entries),
    ZERO_PAGE_KEEP(edd_mbr_sig_buf_entries),
    ZERO_PAGE_KEEP(edd_mbr_sig_buffer),
    ZERO_PAGE_KEEP(secure_boot),
    ZERO_PAGE_KEEP(hdr),
    ZERO_PAGE_KEEP(e820_table),
    ZERO_PAGE_KEEP(eddbuf),
    ZERO_PAGE_KEEP(cc_blob_address),
};
#undef ZERO_PAGE_KEEP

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
    // A loader that copied the image's first bytes (PE header, 0xff padding) leaves these
    // kept fields full of them: a count beyond its table would send the kernel past the
    // table, a Secure Boot state beyond "enabled" would keep the firmware from being asked.
    if (block->eddbuf_entries > ZERO_PAGE_EDDBUF_MAX)
        block->eddbuf_entries = 0;
    if (block->edd_mbr_sig_buf_entries > ZERO_PAGE_MBR_SIGNATURES_MAX)
        block->edd_mbr_sig_buf_entries = 0;
    if (block->secure_boot > ZERO_PAGE_SECURE_BOOT_MAX)
        block->secure_boot = 0;
}

uint32_t zero_page_e820_count(const zero_page *block)
{
    uint32_t count = block->e820_entries;
    return count > ZERO_PAGE_E820_MAX ? ZERO_PAGE_E820_MAX : count;
}

// Hands out `record` unless the walk has ended, seen it already, reached the bound, or
// the record lies out of reach.
static setup_data_record *setup_data_visit(setup_data_walk *walk, setup_data_record *record)
{
    walk->record = nullptr;
    if (!record || walk->count == SETUP_DATA_MAX_RECORDS)
        return nullptr;
    for (uint32_t i = 0; i < walk->count; ++i) {
        if (walk->seen[i] == record)
            return nullptr;
    }
    // The header first: reading len from an address beyond reach would fault for good.
    uint64_t address = (uint64_t)(uintptr_t)record;
    if (!reachable_range(address, sizeof(setup_data_record)) ||
        !reachable_range(address, sizeof(setup_data_record) + (uint64_t)record->len)) {
        walk->unreachable = address;
        return nullptr;
    }
    walk->seen[walk->count++] = record;
    walk->record = record;
    return record;
}

setup_data_record *setup_data_first(setup_data_walk *walk, const zero_page *block)
{
    walk->count = 0;
    walk->unreachable = 0;
    return setup_data_visit(walk, (setup_data_record *)(uintptr_t)block->hdr.setup_data);
}

setup_data_record *setup_data_next(setup_data_walk *walk)
{
    if (!walk->record)
        return nullptr;
    return setup_data_visit(walk, (setup_data_record *)(uintptr_t)walk->record->next);
}

uint64_t setup_data_unreachable_record(const zero_page *block)
{
    setup_data_walk walk;
    for (setup_data_record *r = setup_data_first(&walk, block); r; r = setup_data_next(&walk)) {
    }
    return walk.unreachable;
}
