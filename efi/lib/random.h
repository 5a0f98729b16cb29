#pragma once
// Randomness on the UEFI road: bytes from the firmware's RNG protocol, the seed table the
// kernel reads, and the allocation at a random aligned place.

#include "efi/lib/efi_types.h"

// The kernel's seed table: size bytes of seed material follow.
struct random_seed_table {
    uint32_t size;
    uint8_t bits[];
};
CHECK_SIZE(random_seed_table, 4);

#define RANDOM_SEED_RNG_BYTES 32
#define RANDOM_SEED_EARLIER_MAX 512

// size bytes from EFI_RNG_PROTOCOL's default algorithm; buffer untouched when there is no
// protocol. Returns the lookup's or GetRNG's status.
efi_status rng_fill(uint64_t size, void *buffer);

// Gathers 32 RNG bytes, the "RandomSeed" variable (deleted once read) and an earlier
// loader's table into a new seed table and installs it. Warns on every shortfall; the
// earlier table stays the kernel's seed whenever the new one is not installed.
efi_status install_random_seed_table();

// Allocates size bytes of memory_type at a random align-aligned place in conventional
// memory within [min_address, max_address] (min 0 means align), preferring memory marked
// more reliable; seed32 scales over all slots. *out_address written on success only.
efi_status alloc_random_aligned(uint64_t size, uint64_t align, uint64_t *out_address, uint32_t seed32,
                                uint32_t memory_type, uint64_t min_address, uint64_t max_address);
