#pragma once
// Test memory below 4 GiB for the block's 32-bit address fields, with a PROT_NONE guard
// page right after it: a read past the end faults instead of passing unseen.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arch/compiler.h"

// Maps size bytes (a multiple of the page) and a PROT_NONE page after them; null when the
// host cannot.
inline uint8_t *guarded_map(void *at, size_t size, int flags)
{
    void *m = mmap(at, size + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    mprotect((uint8_t *)m + size, 4096, PROT_NONE);
    return (uint8_t *)m;
}

struct low_memory {
    static constexpr size_t page_size = 4096;
    uint8_t *base = nullptr;  // page-aligned, below 4 GiB
    size_t size = 0;          // accessible bytes; the guard page starts at base + size

    explicit low_memory(size_t bytes)
    {
        size = align_up(bytes, page_size);
        base = guarded_map(nullptr, size, MAP_32BIT);
        if (!base)
            size = 0;
    }
    ~low_memory()
    {
        if (base)
            munmap(base, size + page_size);
    }
    low_memory(const low_memory &) = delete;
    low_memory &operator=(const low_memory &) = delete;

    uint8_t *end() const { return base + size; }
    uint32_t address_of(const void *p) const { return (uint32_t)(uintptr_t)p; }

    // Copies text with its NUL so that it ends right before the guard page.
    char *place_at_end(const char *text)
    {
        size_t n = strlen(text) + 1;
        char *at = (char *)end() - n;
        memcpy(at, text, n);
        return at;
    }
};
