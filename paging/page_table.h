#pragma once
// The words of x86-64 page tables: 4 KiB tables of 512 entries, the entry bits the road
// writes and tests, and the sizes and shifts of each level.

#include <stdint.h>

#define PAGE_TABLE_ENTRIES 512
#define PAGE_TABLE_INDEX_MASK 511
#define PAGE_TABLE_SIZE 0x1000ull

#define PTE_PRESENT 0x1ull
#define PTE_WRITABLE 0x2ull
#define PTE_USER 0x4ull
#define PTE_ACCESSED 0x20ull
#define PTE_DIRTY 0x40ull
#define PTE_LARGE 0x80ull  // 2 MiB leaf in a page directory, 1 GiB leaf in a PDPT
#define PTE_GLOBAL 0x100ull
// Ignored by the processor; set in every PML5 and PML4 entry the road writes.
#define PTE_TOP_LEVEL_MARK 0x0400000000000000ull
#define PTE_FLAGS_MASK 0xfffull

// present, writable, accessed, dirty: every entry that points to a table.
#define PTE_TABLE_FLAGS (PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY)
// ... plus large and global: every 2 MiB leaf.
#define PTE_LEAF_FLAGS (PTE_TABLE_FLAGS | PTE_LARGE | PTE_GLOBAL)

#define PAGE_SHIFT_4K 12
#define PAGE_SHIFT_2M 21
#define PAGE_SHIFT_1G 30
#define PAGE_SHIFT_512G 39
#define PAGE_SHIFT_256T 48
#define PAGE_SIZE_4K 0x1000ull
#define PAGE_SIZE_2M 0x200000ull
#define PAGE_SIZE_1G 0x40000000ull
#define PAGE_SIZE_512G (1ull << PAGE_SHIFT_512G)

inline uint64_t *page_table_at(uint64_t address)
{
    return (uint64_t *)(uintptr_t)address;
}

inline uint64_t page_table_index(uint64_t address, unsigned shift)
{
    return (address >> shift) & PAGE_TABLE_INDEX_MASK;
}
