#include "paging/identity_map.h"

#include "arch/cpu.h"
#include "guest/sev.h"
#include "paging/page_table.h"
#include "paging/paging_depth.h"
#include "runtime/cmdline.h"
#include "runtime/messages.h"
#include "runtime/reachable.h"
#include "runtime/string_routines.h"

identity_map_info boot_identity_map;
table_page_pool boot_table_pool;
uint64_t identity_top_table;

BOOT_MOVED_DATA uint64_t physical_address_mask = 0x000fffffffffffffull;
BOOT_MOVED_DATA uint64_t allowed_pte_bits = ~0ull;

namespace {

// The first mask drops the high attribute bits and, after the set-up, the encryption bit; the
// second drops the low flags. An entry of 0x8000000000123063 gives 0x123000.
uint64_t entry_table(uint64_t entry)
{
    return entry & physical_address_mask & ~PTE_FLAGS_MASK;
}

uint64_t min_address(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

// Clearing the whole range here is what lets take_table_page hand out pages without clearing them.
// The range must not hold a table still in use, since its entries would vanish.
void pool_reset(uint64_t base, uint64_t size)
{
    boot_table_pool.pool_base = base;
    boot_table_pool.pool_size = size;
    boot_table_pool.pool_used = 0;
    boot::memset((void *)(uintptr_t)base, 0, size);
}

}  // namespace

uint64_t take_table_page(table_page_pool *pool)
{
    // Sizes are whole pages, so the test is exact: a pool of 0x1a000 bytes gives 26 pages, the
    // last at base + 0x19000, and each later call returns 0 and changes nothing.
    if (pool->pool_used >= pool->pool_size)
        return 0;
    uint64_t page = pool->pool_base + pool->pool_used;
    pool->pool_used += PAGE_TABLE_SIZE;
    return page;
}

// Cannot fail, since it writes leaves only and takes no page from the pool.
void map_pd_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end)
{
    uint64_t *entries = page_table_at(table);
    // A present, large or global entry is never overwritten, whatever its flags.
    for (addr &= ~(PAGE_SIZE_2M - 1); addr < end; addr += PAGE_SIZE_2M) {
        uint64_t *entry = &entries[page_table_index(addr, PAGE_SHIFT_2M)];
        // This also preserves a leaf that change_page_attributes has split: the entry then points
        // to a 4 KiB table, and a new leaf here would discard the attributes set in it.
        if (!(*entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)))
            *entry = (addr - info->address_offset) | info->leaf_flags;
    }
}

// At every level a new table is filled before the entry that links it is written, so no
// table is ever reachable half-filled.
int map_pdpt_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end)
{
    uint64_t *entries = page_table_at(table);
    while (addr < end) {
        // Cuts the range at 1 GiB boundaries. For 0x3fe00000 to 0x40200000 the first round stops
        // at 0x40000000 and the second, under the next entry, maps the remaining 2 MiB.
        uint64_t next = (addr & ~(PAGE_SIZE_1G - 1)) + PAGE_SIZE_1G;
        uint64_t stop = min_address(next, end);
        uint64_t *entry = &entries[page_table_index(addr, PAGE_SHIFT_1G)];
        if (*entry & PTE_LARGE) {
            // A 1 GiB leaf already covers the range.
        } else if (info->allow_1g_leaves && !(addr & (PAGE_SIZE_1G - 1)) && !(stop & (PAGE_SIZE_1G - 1)) &&
                   !(*entry & PTE_PRESENT)) {
            *entry = (addr - info->address_offset) | info->leaf_flags;
        } else if (*entry & PTE_PRESENT) {
            map_pd_range(info, entry_table(*entry), addr, stop);
        } else {
            uint64_t page = info->take_page(info->page_source);
            if (!page)
                return IDENTITY_MAP_OUT_OF_PAGES;
            map_pd_range(info, page, addr, stop);
            *entry = page | info->table_flags;
        }
        addr = next;
    }
    return 0;
}

int map_pml4_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end)
{
    uint64_t *entries = page_table_at(table);
    while (addr < end) {
        uint64_t next = (addr & ~(PAGE_SIZE_512G - 1)) + PAGE_SIZE_512G;
        uint64_t stop = min_address(next, end);
        uint64_t *entry = &entries[(addr >> PAGE_SHIFT_512G) & (pml4_entries - 1)];
        if (*entry & PTE_PRESENT) {
            if (map_pdpt_range(info, entry_table(*entry), addr, stop))
                return IDENTITY_MAP_OUT_OF_PAGES;
        } else {
            uint64_t page = info->take_page(info->page_source);
            if (!page)
                return IDENTITY_MAP_OUT_OF_PAGES;
            if (map_pdpt_range(info, page, addr, stop))
                return IDENTITY_MAP_OUT_OF_PAGES;
            *entry = info->table_flags | page | PTE_TOP_LEVEL_MARK;
        }
        addr = next;
    }
    return 0;
}

int kernel_ident_mapping_init(identity_map_info *info, uint64_t top_table, uint64_t start, uint64_t end)
{
    uint64_t addr = start + info->address_offset;
    uint64_t last = end + info->address_offset;
    // Zero means the caller left the flags unset. The default and the masking below are stored in
    // the record, so later calls see them too.
    if (!info->table_flags)
        info->table_flags = memory_encryption_mask | PTE_TABLE_FLAGS;
    info->table_flags &= allowed_pte_bits;

    uint64_t *top = page_table_at(top_table);
    while (addr < last) {
        // The span of one top-level entry depends on the paging depth, so it is computed at run
        // time.
        uint64_t step = 1ull << top_level_shift;
        uint64_t next = (addr & ~(step - 1)) + step;
        uint64_t stop = min_address(next, last);
        uint64_t *entry = &top[(addr >> top_level_shift) & PAGE_TABLE_INDEX_MASK];
        if (!five_level_paging) {
            // The PML4 is the top: the selected entry is handed down as a one-entry table,
            // which map_pml4_range indexes with 0 since pml4_entries is 1.
            if (map_pml4_range(info, (uint64_t)(uintptr_t)entry, addr, stop))
                return IDENTITY_MAP_OUT_OF_PAGES;
        } else if (*entry & PTE_PRESENT) {
            if (map_pml4_range(info, entry_table(*entry), addr, stop))
                return IDENTITY_MAP_OUT_OF_PAGES;
        } else {
            uint64_t page = info->take_page(info->page_source);
            if (!page)
                return IDENTITY_MAP_OUT_OF_PAGES;
            if (map_pml4_range(info, page, addr, stop))
                return IDENTITY_MAP_OUT_OF_PAGES;
            *entry = page | info->table_flags | PTE_TOP_LEVEL_MARK;
        }
        addr = next;
    }
    return 0;
}

void identity_map_range(uint64_t start, uint64_t end)
{
    uint64_t s = start & ~(PAGE_SIZE_2M - 1);
    // Rounded up to 2 MiB; an end of 0 stays 0.
    uint64_t e = ((end - 1) | (PAGE_SIZE_2M - 1)) + 1;
    if (s >= e)
        return;
    // Entries for a range out of reach would hold reserved bits and fault on every use.
    if (!reachable_range(s, e - s))
        fatal_error("Error: identity map refused a range out of the processor's reach\n");
    if (kernel_ident_mapping_init(&boot_identity_map, identity_top_table, s, e))
        fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

void identity_map_setup(zero_page *block, uint8_t *table_area, uint64_t image_start, uint64_t image_end)
{
    boot_identity_map = identity_map_info{};
    boot_identity_map.take_page = take_table_page;
    boot_identity_map.page_source = &boot_table_pool;
    boot_identity_map.table_flags = memory_encryption_mask | PTE_TABLE_FLAGS;
    boot_identity_map.leaf_flags = memory_encryption_mask | PTE_LEAF_FLAGS;
    boot_table_pool.pool_used = 0;
    // Must precede the first entry_table call, or the encryption bit in CR3 or an entry would be
    // taken for part of a table's address.
    physical_address_mask &= ~memory_encryption_mask;

    identity_top_table = entry_table(arch_read_cr3());
    // With five levels CR3 holds the PML5, so its first entry is followed to get the PML4 that is
    // compared with the area.
    uint64_t pml4 = five_level_paging ? entry_table(page_table_at(identity_top_table)[0]) : identity_top_table;
    uint64_t area = (uint64_t)(uintptr_t)table_area;
    if (pml4 == area) {
        // The 32-bit entry's 4 GiB map (perhaps under the depth switch's PML5) stays in
        // force and grows.
        pool_reset(area + IDENTITY_POOL_OFFSET_KEEPING_ENTRY32, IDENTITY_POOL_SIZE_KEEPING_ENTRY32);
    } else {
        // The starter's tables are dropped when CR3 is loaded below.
        pool_reset(area, IDENTITY_POOL_SIZE_FRESH);
        // The pool has just been reset, so this is page 0 of the area and cannot be 0 for lack of
        // pages.
        identity_top_table = take_table_page(&boot_table_pool);
    }

    // On fresh tables nothing is mapped yet. The running image has to be in them before CR3 is
    // loaded, or the next instruction fetch would fault with no handler mapped.
    identity_map_range(image_start, image_end);
    active_boot_params = block;
    identity_map_range((uint64_t)(uintptr_t)block, (uint64_t)(uintptr_t)block + ZERO_PAGE_SIZE);
    uint64_t cmdline = boot_cmdline_address();
    // The text may cross a 2 MiB boundary: from 0x1ffc00 it can reach 0x2003ff, which takes two
    // leaves.
    identity_map_range(cmdline, cmdline + IDENTITY_CMDLINE_MAP_SIZE);
    map_snp_boot_tables(identity_top_table);
    arch_write_cr3(identity_top_table);

    // Walked only now, through the new tables: a record the old map did not cover faults,
    // and the fault handler maps it into the tables in force.
    setup_data_walk walk;
    for (setup_data_record *r = setup_data_first(&walk, block); r; r = setup_data_next(&walk)) {
        uint64_t start = (uint64_t)(uintptr_t)r;
        // Reading len may fault in the header's page only; this covers the data behind it, which
        // can run into further pages. CR3 needs no reload, as the processor does not cache entries
        // that are not present.
        identity_map_range(start, start + sizeof(setup_data_record) + r->len);
    }

    snp_reject_unsupported_features();
}
