#pragma once
// The choice of the kernel's physical and virtual placement on the boot-loader road: a
// uniformly chosen 2 MiB-aligned position among every one where the kernel's block fits
// in usable memory, and a 2 MiB-aligned virtual base inside the kernel mapping area.

#include "placement/memory_range.h"
#include "runtime/boot_params.h"

#define PLACEMENT_MINIMUM_CAP 0x20000000ull  // placement_minimum is at most 512 MiB
#define PLACEMENT_CMDLINE_MAX 0x7ff
#define PLACEMENT_LIMIT_4_LEVEL (1ull << 46)
#define PLACEMENT_LIMIT_5_LEVEL (1ull << 52)
#define PLACEMENT_MEMMAP_RANGES 4

// Randomizer state beside the slot tables (placement/slots.h), zero on every boot.
extern uint32_t memmap_range_count;  // "memmap=" ranges stored from AVOIDED_MEMMAP_FIRST on
extern uint8_t memmap_overflow;      // a "memmap=" range did not fit: no physical choice
extern uint8_t gib_page_size_set;    // "hugepagesz" selected 1 GiB pages

// Main path, once, after the heap is set up. Unless "nokaslr" applies (or there is no
// command line): sets loadflags bit 1, replaces *output by a random position when memory
// for one exists and *virtual_base always; input_size is not used. Halts only when it
// cannot copy the command line.
void pick_random_load_address(uint64_t input, uint64_t input_size, uint64_t *output, uint64_t output_span,
                              uint64_t *virtual_base);

// The memory options "memmap", "mem", "hugepagesz" and "hugepages" of a writable copy of
// the command line, which it takes apart: they lower placement_limit, store reservations
// and ask for 1 GiB pages to be kept free.
void placement_parse_memory_options(char *args);

// The elements of one "memmap" value (writable).
void placement_parse_memmap(char *value);

// Offers block's usable memory to add_region_slots_fixed: the EFI memory map when efi_info
// carries one, else the e820 table; stops once the run table is full.
void placement_offer_regions(const zero_page *block, uint64_t minimum, uint64_t image_size);

// The position a random value picks among the slot_total positions of slot_runs (which
// must hold at least one).
uint64_t placement_slot_address(uint64_t random);

// The virtual base a random value picks: a multiple of 2 MiB from KERNEL_PHYS_START such
// that output_span still fits below KERNEL_MAP_SIZE.
uint64_t placement_virtual_base(uint64_t random, uint64_t output_span);
