#include "placement/slots.h"

#include "placement/acpi.h"
#include "runtime/boot_params.h"
#include "runtime/string_routines.h"

memory_range avoided_ranges[AVOIDED_RANGE_COUNT];
slot_run slot_runs[SLOT_RUN_MAX];
uint32_t slot_run_count;
uint64_t slot_total;
// At its initial 0 a region is cut to nothing, so no position exists until this is set.
uint64_t placement_limit;
uint64_t pending_gib_pages;

namespace {

void store_run(uint64_t start, uint64_t size, uint64_t image_size)
{
    // A dropped run adds nothing to slot_total either, so the total stays the sum of num over the
    // stored runs.
    if (slot_run_count >= SLOT_RUN_MAX)
        return;
    // Needs size >= image_size, or the subtraction wraps. With size 10 MiB and image_size 5 MiB, 5
    // MiB >> 21 is 2, plus 1 gives three positions: 0, 2 and 4 MiB into the run.
    uint64_t count = ((size - image_size) >> SLOT_SHIFT) + 1;
    slot_runs[slot_run_count++] = {start, count};
    slot_total += count;
}

// The lowest-starting range to avoid that overlaps [s, e); strictly lower starts win, so
// of equal starts the first in table order counts.
struct overlap_search {
    uint64_t s, e;
    bool found;
    memory_range best;
};

void consider(overlap_search *search, uint64_t start, uint64_t size)
{
    if (size == 0)
        return;
    uint64_t end = memory_range_end(start, size);
    uint64_t best = search->found ? search->best.start : search->e;
    if (start < search->e && start < best && search->s < end) {
        search->found = true;
        search->best = {start, size};
    }
}

void consider_setup_data(overlap_search *search)
{
    setup_data_walk walk;
    for (setup_data_record *r = setup_data_first(&walk, active_boot_params); r; r = setup_data_next(&walk)) {
        // The range covers the 16 header bytes and the payload; len is widened first so that a
        // length near 4 GiB cannot wrap.
        consider(search, (uint64_t)(uintptr_t)r, 16 + (uint64_t)r->len);
        if (r->type != SETUP_DATA_INDIRECT)
            continue;
        uint32_t inner_type;
        uint64_t length, address;
        boot::memcpy(&inner_type, (const uint8_t *)r + SETUP_INDIRECT_TYPE, 4);
        boot::memcpy(&length, (const uint8_t *)r + SETUP_INDIRECT_LEN, 8);
        boot::memcpy(&address, (const uint8_t *)r + SETUP_INDIRECT_ADDR, 8);
        // An indirect record that names another indirect one is not followed; only the record
        // itself is avoided.
        if (inner_type != SETUP_DATA_INDIRECT)
            consider(search, address, length);
    }
}

}  // namespace

void record_slot_run(const memory_range *region, uint64_t image_size)
{
    uint64_t start = region->start, size = region->size;
    if (pending_gib_pages == 0) {
        store_run(start, size, image_size);
        return;
    }
    uint64_t end = memory_range_end(start, size);
    uint64_t first_page = align_up(start, PAGE_SIZE_1G);
    uint64_t pages_end = end & ~(PAGE_SIZE_1G - 1);
    // A start in the last 1 GiB of the address space rounds up past the top to 0: the
    // piece holds no whole page then.
    if (first_page < start || first_page >= pages_end) {
        store_run(start, size, image_size);
        return;
    }
    if (first_page - start >= image_size)
        store_run(start, first_page - start, image_size);
    uint64_t pages = (pages_end - first_page) / PAGE_SIZE_1G;
    if (pending_gib_pages >= pages) {
        pending_gib_pages -= pages;
    } else {
        pages_end = first_page + pending_gib_pages * PAGE_SIZE_1G;
        pending_gib_pages = 0;
    }
    if (end - pages_end >= image_size)
        store_run(pages_end, end - pages_end, image_size);
}

void add_region_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size)
{
    uint64_t s = start > minimum ? start : minimum;
    uint64_t e = memory_range_end(start, size);
    if (e > placement_limit)
        e = placement_limit;
    if (slot_run_count >= SLOT_RUN_MAX)
        return;
    for (;;) {
        // Rounding past the top of the address space would wrap to low memory.
        if (s > UINT64_MAX - (SLOT_ALIGNMENT - 1))
            return;
        s = align_up(s, SLOT_ALIGNMENT);
        // Rounding up may have carried s past e, so that is tested before the unsigned e - s.
        if (s > e || e - s < image_size)
            return;

        overlap_search search = {s, e, false, {0, 0}};
        for (const memory_range &avoided : avoided_ranges)
            consider(&search, avoided.start, avoided.size);
        consider_setup_data(&search);

        if (!search.found) {
            memory_range piece = {s, e - s};
            record_slot_run(&piece, image_size);
            return;
        }
        // A gap too short for the image is skipped, as is an obstacle that begins at or below s.
        if (search.best.start >= s + image_size) {
            memory_range piece = {s, search.best.start - s};
            record_slot_run(&piece, image_size);
        }
        if (slot_run_count >= SLOT_RUN_MAX)
            return;
        // Past the range's end, which the search guarantees lies above s; one that reaches
        // the top of the address space leaves nothing after it.
        uint64_t next = memory_range_end(search.best.start, search.best.size);
        if (next <= s || next == UINT64_MAX)
            return;
        s = next;
    }
}

bool add_region_slots_fixed(const memory_range *region, uint64_t minimum, uint64_t image_size)
{
    if (fixed_memory_count == 0) {
        add_region_slots(region->start, region->size, minimum, image_size);
        return slot_run_count >= SLOT_RUN_MAX;
    }
    uint64_t region_end = memory_range_end(region->start, region->size);
    for (uint32_t i = 0; i < fixed_memory_count; ++i) {
        const memory_range &fixed = fixed_memory_ranges[i];
        uint64_t fixed_end = memory_range_end(fixed.start, fixed.size);
        if (!(fixed.start < region_end && region->start < fixed_end))
            continue;
        uint64_t start = fixed.start > region->start ? fixed.start : region->start;
        uint64_t end = fixed_end < region_end ? fixed_end : region_end;
        add_region_slots(start, end - start, minimum, image_size);
        if (slot_run_count >= SLOT_RUN_MAX)
            return true;
    }
    return false;
}
