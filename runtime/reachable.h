#pragma once
// Which physical addresses the road can reach through its identity map: those below the
// processor's physical address width and inside the lower canonical half of the paging
// in force. A loader's pointer beyond either is refused before it is mapped or read: a
// not-present fault there would be "mended" with an entry holding reserved bits, and a
// non-canonical read raises #GP.

#include "arch/compiler.h"

// CPUID leaf 0x80000008 EAX bits 0-7. Without the leaf the architecture fixes 36 bits
// for a processor with PAE, which long mode requires.
#define REACHABLE_ADDRESS_LEAF 0x80000008u
#define REACHABLE_DEFAULT_PHYSICAL_BITS 36
#define REACHABLE_MAX_PHYSICAL_BITS 52
// The lower canonical half: 2^47 with 4-level paging, 2^56 with 5-level paging.
#define REACHABLE_CANONICAL_BITS_4_LEVEL 47
#define REACHABLE_CANONICAL_BITS_5_LEVEL 56

// Initialised data, so a width read before the move travels with it: 0 until the first
// question, then the width in bits.
extern uint8_t reachable_physical_bits_cache;

// The processor's physical address width, from CPUID on the first call (at most 52).
uint32_t reachable_physical_bits();

// The first address out of reach: the lower of 2^width and the end of the lower canonical
// half of the paging in force (CR4.LA57).
uint64_t reachable_end();

// True when [start, start + size) lies below reachable_end() without wrapping; a size of
// 0 asks about start alone.
bool reachable_range(uint64_t start, uint64_t size);
