#pragma once
// Host memory that ends where a test puts the end of the processor's reach (2^46, with
// reachable_physical_bits_cache at 46), and a PROT_NONE page from there on: a read at or
// beyond the end of reach faults instead of passing unseen.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "arch/compiler.h"
#include "tests/fakes/low_memory.h"

struct reach_end_memory {
    static constexpr unsigned physical_bits = 46;
    static constexpr uint64_t reach_end = 1ull << physical_bits;
    static constexpr size_t page_size = 4096;
    uint8_t *base = nullptr;  // reach_end - size; null when the host has no memory free there
    size_t size = 0;

    explicit reach_end_memory(size_t bytes)
    {
        size = align_up(bytes, page_size);
        base = guarded_map((void *)(uintptr_t)(reach_end - size), size, MAP_FIXED_NOREPLACE);
    }
    ~reach_end_memory()
    {
        if (base)
            munmap(base, size + page_size);
    }
    reach_end_memory(const reach_end_memory &) = delete;
    reach_end_memory &operator=(const reach_end_memory &) = delete;

    uint8_t *end() const { return base + size; }
    static uint64_t address(const void *p) { return (uint64_t)(uintptr_t)p; }
};
