#pragma once
// An independent reading of x86-64 page tables, as the processor walks them: the tests
// check the map through this, never through the code under test.

#include <cstdint>
#include <vector>

struct walk_result {
    bool mapped = false;
    uint64_t physical = 0;
    uint64_t leaf_entry = 0;  // the entry that maps the address
    int leaf_level = 0;       // 1 = 4 KiB page table, 2 = 2 MiB, 3 = 1 GiB
};

// Addresses held by entries: bits 12-51.
constexpr uint64_t walker_address_bits = 0x000ffffffffff000ull;

// The memory-encryption bit of an SEV guest, which the processor does not take as part of
// an address; 0 by default.
extern uint64_t walker_encryption_bit;

walk_result walk_page_tables(uint64_t top_table, bool five_level, uint64_t address);

// Every table reachable from the top (the top included), each once.
std::vector<uint64_t> reachable_tables(uint64_t top_table, bool five_level);

// The 2 MiB-aligned addresses that are mapped, in order (a split page counts once); only tables
// reachable from the top are visited, so the call is cheap for sparse maps.
std::vector<uint64_t> mapped_2m_pages(uint64_t top_table, bool five_level);
