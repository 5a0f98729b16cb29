#pragma once
// A range of physical memory as the placement tables keep it.

#include "arch/compiler.h"

struct memory_range {
    uint64_t start;
    uint64_t size;
};
CHECK_SIZE(memory_range, 16);

// start + size, or UINT64_MAX when the sum does not fit: a range near the top of the
// address space must not wrap round to low memory.
inline uint64_t memory_range_end(uint64_t start, uint64_t size)
{
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}
