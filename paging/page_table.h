#pragma once
// Walking x86-64 page tables: a table at its physical address, an address's index in it.
// The entry bits and the sizes and shifts of each level are the processor's
// (arch/processor.h).

#include <stdint.h>

#include "arch/processor.h"

inline uint64_t *page_table_at(uint64_t address)
{
    return (uint64_t *)(uintptr_t)address;
}

inline uint64_t page_table_index(uint64_t address, unsigned shift)
{
    return (address >> shift) & PAGE_TABLE_INDEX_MASK;
}
