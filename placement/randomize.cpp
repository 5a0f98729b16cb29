#include "placement/randomize.h"

// No randomization: the kernel goes where the entry code computed, at its link-time
// virtual base, and loadflags bit 1 stays clear.
void pick_random_load_address(uint64_t, uint64_t, uint64_t *, uint64_t, uint64_t *) {}
