#pragma once
// Boot entropy: one 64-bit random value per placement decision, for both roads. Mixes the
// build text and the whole boot parameter block with RDRAND and the time-stamp counter,
// or the 8254 timer when the processor offers neither. Never fails, never prints.

#include "runtime/boot_params.h"

#define ENTROPY_RDRAND_TRIES 10
#define ENTROPY_FOLD_MULTIPLIER 0x5d6008cbf3848dd3ull

// The 8254: command port, counter 0, and the read-back command that latches counter 0's
// count and status.
#define ENTROPY_PIT_COMMAND_PORT 0x43
#define ENTROPY_PIT_COUNTER0_PORT 0x40
#define ENTROPY_PIT_READ_BACK_COUNTER0 0xc2
#define ENTROPY_PIT_STATUS_NULL_COUNT 0x40

// Randomizer (twice) and the UEFI main flow (once). The purpose ("Physical", "Virtual",
// "EFI") names the decision and does not influence the result. Mixes the image's build
// text and the block of active_boot_params.
uint64_t boot_entropy_u64(const char *purpose);

// The same over a given build text (hashed as whole 8-byte words of strlen + 1 bytes) and
// a given block; boot_entropy_u64 passes the image's own.
uint64_t boot_entropy_mix(const char *build_text, const zero_page *block);
