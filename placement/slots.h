#pragma once
// Slot areas: the memory regions the randomizer offers become runs of 2 MiB-aligned
// positions at which the kernel's block fits without touching an avoided range or a
// setup_data record, below placement_limit, inside the SRAT's fixed memory when it names
// any, and leaving whole 1 GiB pages free when 1 GiB huge pages were asked for.

#include "arch/processor.h"
#include "image/image_layout.h"
#include "placement/memory_range.h"

#define SLOT_RUN_MAX 100
#define SLOT_ALIGNMENT ((uint64_t)KERNEL_SEGMENT_ALIGNMENT)
#define SLOT_SHIFT 21

// Roles of the avoided ranges; the last four are "memmap=" reservations in their order.
#define AVOIDED_IMAGE 0
#define AVOIDED_INITRD 1
#define AVOIDED_CMDLINE 2
#define AVOIDED_BOOT_PARAMS 3
#define AVOIDED_MEMMAP_FIRST 4
#define AVOIDED_RANGE_COUNT 8

// The data of an indirect setup_data record: the range it names elsewhere.
#define SETUP_INDIRECT_TYPE 0x10
#define SETUP_INDIRECT_LEN 0x18
#define SETUP_INDIRECT_ADDR 0x20

// num positions: addr, addr + 2 MiB, ..., addr + (num - 1) * 2 MiB.
struct slot_run {
    uint64_t addr;
    uint64_t num;
};

// The randomizer's tables, in zero-initialised data: empty on every boot. An avoided
// range of size 0 never overlaps anything.
extern memory_range avoided_ranges[AVOIDED_RANGE_COUNT];
extern slot_run slot_runs[SLOT_RUN_MAX];
extern uint32_t slot_run_count;
extern uint64_t slot_total;
extern uint64_t placement_limit;    // the highest end a placement may reach
extern uint64_t pending_gib_pages;  // 1 GiB pages still to keep free; only decreases

// Randomizer: adds the runs of one memory region, or of its intersections with the fixed
// ranges when the SRAT named any. minimum and image_size are placement_minimum and
// output_span. Returns true when the run table is full and no region need be offered.
bool add_region_slots_fixed(const memory_range *region, uint64_t minimum, uint64_t image_size);

// The runs of [start, start + size) above minimum, around every avoided range and every
// setup_data record of the active block.
void add_region_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);

// Stores the run(s) of one free piece, at least image_size long, whose start is 2 MiB
// aligned, keeping pending_gib_pages whole 1 GiB pages out of them.
void record_slot_run(const memory_range *region, uint64_t image_size);
