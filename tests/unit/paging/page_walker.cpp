/*
 * Decodes x86-64 page tables for the tests, using the physical addresses in them as host pointers.
 * walk_page_tables follows one address down to its leaf, while collect recurses through present
 * entries and serves both listing functions, each passing null for the list it does not want. Both
 * paths strip walker_encryption_bit, which a test must set when its tables carry such a bit.
 */
#include "tests/unit/paging/page_walker.h"

#include <set>

uint64_t walker_encryption_bit = 0;

namespace {

uint64_t address_in(uint64_t entry)
{
    return entry & walker_address_bits & ~walker_encryption_bit;
}

const uint64_t *table_at(uint64_t address)
{
    return reinterpret_cast<const uint64_t *>(address);
}

void collect(uint64_t table, int level, uint64_t base, std::vector<uint64_t> *tables, std::vector<uint64_t> *pages)
{
    if (tables)
        tables->push_back(table);
    // Each level resolves 9 bits above the 12-bit page offset: level 2 gives a shift of 21 and
    // level 5 one of 48.
    const int shift = 12 + 9 * (level - 1);
    for (uint64_t i = 0; i < 512; i++) {
        const uint64_t entry = table_at(table)[i];
        if (!(entry & 1))
            continue;
        const uint64_t here = base + (i << shift);
        // A 1 GiB leaf matches none of these branches: it is neither entered nor listed among the
        // 2 MiB pages.
        if (level == 2 && (entry & 0x80)) {
            if (pages)
                pages->push_back(here);
        } else if (level > 2 && !(level == 3 && (entry & 0x80))) {
            collect(address_in(entry), level - 1, here, tables, pages);
        } else if (level == 2) {
            if (pages)
                pages->push_back(here);  // through a 4 KiB page table
            if (tables)
                tables->push_back(address_in(entry));
        }
    }
}

}  // namespace

walk_result walk_page_tables(uint64_t top_table, bool five_level, uint64_t address)
{
    walk_result r;
    uint64_t table = top_table;
    for (int level = five_level ? 5 : 4; level >= 1; level--) {
        const int shift = 12 + 9 * (level - 1);
        const uint64_t entry = table_at(table)[(address >> shift) & 511];
        if (!(entry & 1))
            return r;
        const bool leaf = level == 1 || ((level == 2 || level == 3) && (entry & 0x80));
        if (leaf) {
            const uint64_t page_mask = (1ull << shift) - 1;
            r.mapped = true;
            r.leaf_entry = entry;
            r.leaf_level = level;
            // Clears the entry's bits below the page size, then fills them with the offset from
            // the address itself.
            r.physical = (address_in(entry) & ~page_mask) | (address & page_mask);
            return r;
        }
        table = address_in(entry);
    }
    return r;
}

std::vector<uint64_t> reachable_tables(uint64_t top_table, bool five_level)
{
    std::vector<uint64_t> tables;
    collect(top_table, five_level ? 5 : 4, 0, &tables, nullptr);
    return tables;
}

std::vector<uint64_t> mapped_2m_pages(uint64_t top_table, bool five_level)
{
    std::vector<uint64_t> pages;
    collect(top_table, five_level ? 5 : 4, 0, nullptr, &pages);
    return pages;
}
