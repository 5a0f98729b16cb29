#pragma once
// The choice of the kernel's physical and virtual placement on the boot-loader road.

#include <stdint.h>

// Called once by the main path after the heap is set up. May replace *output and
// *virtual_base (both 2 MiB-aligned when it does) and sets loadflags bit 1 when it
// randomizes; input_size is not used. Halts only when it cannot copy the command line.
void pick_random_load_address(uint64_t input, uint64_t input_size, uint64_t *output, uint64_t output_span,
                              uint64_t *virtual_base);
