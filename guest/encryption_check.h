#pragma once
// Checks that page tables carry the memory-encryption bit at its true position: in an SEV
// guest data written through one set of tables reads back unchanged through another only
// when both encrypt alike. (The 32-bit check of head_entry32 is in entry32.S.)

#include <stdint.h>

extern "C" {
// Scratch of both checks, in the initialised data: two u32 words or one u64.
extern uint64_t encryption_check_scratch;
}

// verify_encryption_bit_64 is declared with the SEV state, guest/sev.h.
