#pragma once
// The large variant's bulk data: its size and CRC-32 are fixed by the build that
// generated it; the kernel recomputes the CRC over the bytes it was handed.

#include <stdint.h>

#pragma GCC visibility push(hidden)

// Defined by blob.S (large variant) or blob_none.S.
struct probe_blob_facts {
    uint64_t size;
    uint32_t crc32;
    uint32_t present;
    int32_t data;  // self-relative offset of the first byte
    uint32_t reserved;
};
static_assert(sizeof(probe_blob_facts) == 24);
static_assert(__builtin_offsetof(probe_blob_facts, data) == 16);

extern "C" const probe_blob_facts probe_blob;

// CRC-32 as zlib computes it (reflected polynomial 0xedb88320, inverted at both ends).
uint32_t probe_crc32(const uint8_t *bytes, uint64_t size);

#pragma GCC visibility pop
