#pragma once
// The relocation sites and their checker. The table lives in sites.S (and, in the large
// variant, blob.S); sites_cxx.cpp holds the fields the compiler makes.

#include <stdint.h>

#include "tests/probe_kernel/layout.h"

#pragma GCC visibility push(hidden)

// One table entry. The three offsets are self-relative: the address of the member plus its
// value. `value` is the target's addend for kernel targets, the field's constant otherwise.
struct probe_site_entry {
    int32_t name;
    int32_t field;
    int32_t target;
    uint8_t kind;
    uint8_t reserved[3];
    int64_t value;
};
static_assert(sizeof(probe_site_entry) == PROBE_SITE_ENTRY_SIZE);
static_assert(__builtin_offsetof(probe_site_entry, kind) == 12);
static_assert(__builtin_offsetof(probe_site_entry, value) == 16);

extern "C" {
// Linker-script symbols.
extern const char probe_kernel_start[];
extern const char probe_bss_end[];
extern const probe_site_entry probe_sites_start[];
extern const probe_site_entry probe_sites_end[];

// Targets of the sites.
extern const char probe_target_text[];
extern const char probe_target_data[];

// Compiler-made sites (sites_cxx.cpp).
extern const void *probe_cxx_pointer;
uint64_t probe_cxx_address();
}

// Link-time virtual address of a place of the kernel, from its physical address.
inline uint64_t probe_link_address(const void *place)
{
    return PROBE_LINK_BASE + (reinterpret_cast<uint64_t>(place) - reinterpret_cast<uint64_t>(probe_kernel_start));
}

struct probe_site_result {
    bool ok;
    uint64_t value;
    uint64_t expected;
};

// Resolves one of an entry's self-relative offsets.
inline const void *probe_site_pointer(const int32_t *member)
{
    return reinterpret_cast<const char *>(member) + *member;
}

// Checks one site against the relocation delta (the virtual base it runs at minus the
// one it was linked at). Called by the report for each table entry.
probe_site_result probe_check_site(const probe_site_entry &entry, uint64_t delta);

// The delta the first 64-bit site shows; `found` is false when the table has none.
uint64_t probe_relocation_delta(bool *found);

#pragma GCC visibility pop
