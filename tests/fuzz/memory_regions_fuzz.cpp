// Fuzzes the memory the placement walks: the loader's e820 table, or the EFI map reached
// through efi_info, with the avoided ranges and the setup_data chain around them, as
// placement_offer_regions turns them into slot runs.
//
// Input: a 160-byte head, then the setup_data records, then the e820 table or the EFI map.
//   0       flags: bit 0 the EFI map ("EL64") instead of the e820 table
//   1       e820_entries as the loader wrote it (the table holds 128)
//   2       setup_data records (at most 8)
//   3       1 GiB pages to keep free
//   4..7    EFI descriptor size
//   8..15   placement limit (0: 2^46)
//   16..23  minimum, 24..31 image size (both brought to what the road hands over)
//   32..159 the 8 avoided ranges
// Each record: u32 type, u16 data length, then that many data bytes.
//
// Every run must lie in usable memory of one entry, clear of everything that is not usable,
// of the avoided ranges and of the records, and no position may be counted twice.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/lib/efi_types.h"
#include "placement/acpi.h"
#include "placement/randomize.h"
#include "placement/slots.h"
#include "runtime/boot_params.h"
#include "tests/fakes/low_memory.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "memory regions fuzz";

namespace {

typedef unsigned __int128 u128;

constexpr uint64_t MiB = 1ull << 20;
constexpr size_t head_size = 160;
constexpr uint32_t max_records = 8;

// [start, end) with the road's saturation at the top of the address space.
struct interval {
    uint64_t start, end;
};

interval make_interval(uint64_t start, uint64_t size)
{
    u128 end = (u128)start + size;
    return {start, end > UINT64_MAX ? UINT64_MAX : (uint64_t)end};
}

bool overlaps(interval a, interval b)
{
    return a.start < b.end && b.start < a.end;
}

bool inside(interval a, interval b)
{
    return b.start <= a.start && a.end <= b.end;
}

struct memory_view {
    std::vector<interval> usable;      // what may be offered
    std::vector<interval> not_usable;  // what must never be touched
};

memory_view e820_view(const zero_page *block)
{
    memory_view view;
    uint32_t count = std::min<uint32_t>(block->e820_entries, ZERO_PAGE_E820_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        e820_record r = block->e820_table[i];
        if (r.size == 0)
            continue;
        (r.type == E820_TYPE_RAM ? view.usable : view.not_usable).push_back(make_interval(r.addr, r.size));
    }
    return view;
}

memory_view efi_view(const uint8_t *map, uint32_t bytes, uint32_t descriptor_size)
{
    memory_view view;
    if (descriptor_size < sizeof(efi_memory_descriptor))
        return view;
    uint32_t count = bytes / descriptor_size;
    bool reliable = false;
    for (uint32_t i = 0; i < count; ++i)
        reliable |= take<efi_memory_descriptor>(map + (size_t)i * descriptor_size).attribute & EFI_MEMORY_MORE_RELIABLE;
    for (uint32_t i = 0; i < count; ++i) {
        efi_memory_descriptor d = take<efi_memory_descriptor>(map + (size_t)i * descriptor_size);
        uint64_t size = d.number_of_pages > UINT64_MAX / 4096 ? UINT64_MAX : d.number_of_pages * 4096;
        if (size == 0)
            continue;
        bool usable = (d.type == 7 || d.type == 15) && !(d.attribute & EFI_MEMORY_SP);
        if (!usable)
            view.not_usable.push_back(make_interval(d.physical_start, size));
        else if (!reliable || (d.attribute & EFI_MEMORY_MORE_RELIABLE))
            view.usable.push_back(make_interval(d.physical_start, size));
    }
    return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < head_size)
        return 0;
    // The block, then the records; the map ends right before a PROT_NONE page.
    static low_memory block_memory(sizeof(zero_page) + max_records * (16 + 0xffff) + 4096);
    static low_memory map_memory(64 * 4096);
    check(block_memory.base && map_memory.base, "no memory below 4 GiB");
    zero_page *block = (zero_page *)block_memory.base;
    memset(block, 0, sizeof *block);
    active_boot_params = block;

    const uint8_t flags = data[0];
    block->e820_entries = data[1];
    uint32_t records = std::min<uint32_t>(data[2], max_records);
    memset(slot_runs, 0, sizeof slot_runs);
    slot_run_count = 0;
    slot_total = 0;
    fixed_memory_count = 0;
    pending_gib_pages = data[3];
    uint32_t descriptor_size = take<uint32_t>(data + 4);
    uint64_t limit = take<uint64_t>(data + 8);
    placement_limit = limit ? limit : 1ull << 46;
    uint64_t minimum = std::min<uint64_t>(take<uint64_t>(data + 16), PLACEMENT_MINIMUM_CAP);
    minimum = align_up(minimum, SLOT_ALIGNMENT);
    // output_span: a multiple of 2 MiB, at least one slot.
    uint64_t image = align_up(take<uint64_t>(data + 24) % (4096 * MiB), SLOT_ALIGNMENT);
    if (image == 0)
        image = SLOT_ALIGNMENT;
    for (int i = 0; i < AVOIDED_RANGE_COUNT; ++i)
        avoided_ranges[i] = {take<uint64_t>(data + 32 + 16 * i), take<uint64_t>(data + 40 + 16 * i)};

    std::vector<interval> kept;
    for (const memory_range &r : avoided_ranges)
        if (r.size)
            kept.push_back(make_interval(r.start, r.size));

    size_t at = head_size;
    uint8_t *record_at = block_memory.base + align_up(sizeof(zero_page), 16);
    setup_data_record *last = nullptr;
    for (uint32_t i = 0; i < records && at + 6 <= size; ++i) {
        uint32_t type = take<uint32_t>(data + at);
        uint32_t len = take<uint16_t>(data + at + 4);
        at += 6;
        len = (uint32_t)std::min<size_t>(len, size - at);
        auto *r = (setup_data_record *)record_at;
        r->next = 0;
        r->type = type;
        r->len = len;
        memcpy(r->data, data + at, len);
        at += len;
        if (last)
            last->next = (uint64_t)(uintptr_t)r;
        else
            block->hdr.setup_data = (uint64_t)(uintptr_t)r;
        last = r;
        record_at += align_up(16 + (uint64_t)len, 16);
        kept.push_back(make_interval((uint64_t)(uintptr_t)r, 16 + (uint64_t)len));
        if (type == SETUP_DATA_INDIRECT && len >= SETUP_INDIRECT_ADDR + 8 - 16) {
            uint32_t inner = take<uint32_t>((uint8_t *)r + SETUP_INDIRECT_TYPE);
            uint64_t length = take<uint64_t>((uint8_t *)r + SETUP_INDIRECT_LEN);
            uint64_t address = take<uint64_t>((uint8_t *)r + SETUP_INDIRECT_ADDR);
            if (inner != SETUP_DATA_INDIRECT && length)
                kept.push_back(make_interval(address, length));
        }
    }
    // An indirect record too short for its fields has its reads land on the next record or
    // the zeroed area after the last: fill it so that the harness sees what the walk sees.
    memset(record_at, 0, 32);

    memory_view view;
    if (flags & 1) {
        size_t bytes = std::min(size - at, map_memory.size);
        uint8_t *map = map_memory.end() - bytes;
        memcpy(map, data + at, bytes);
        memcpy(&block->efi.loader_tag, "EL64", 4);
        block->efi.map_address_low = map_memory.address_of(map);
        block->efi.map_descriptor_size = descriptor_size;
        block->efi.map_bytes = (uint32_t)bytes;
        view = efi_view(map, (uint32_t)bytes, descriptor_size);
    } else {
        size_t bytes = std::min(size - at, sizeof block->e820_table);
        memcpy(block->e820_table, data + at, bytes);
        view = e820_view(block);
    }

    placement_offer_regions(block, minimum, image);

    check(slot_run_count <= SLOT_RUN_MAX, "more runs than the table holds");
    uint64_t total = 0;
    std::vector<interval> positions;
    for (uint32_t i = 0; i < slot_run_count; ++i) {
        const slot_run &run = slot_runs[i];
        check(run.num != 0, "an empty run");
        check(run.addr % SLOT_ALIGNMENT == 0, "a run off the 2 MiB grid");
        check(run.addr >= minimum, "a run below the minimum");
        u128 last_start = (u128)run.addr + (u128)(run.num - 1) * SLOT_ALIGNMENT;
        u128 end = last_start + image;
        check(end <= placement_limit, "a run past the limit");
        interval extent = {run.addr, (uint64_t)end};
        check(std::any_of(view.usable.begin(), view.usable.end(), [&](interval u) { return inside(extent, u); }),
              "a run outside every usable entry");
        for (interval n : view.not_usable)
            check(!overlaps(extent, n), "a run over memory that is not usable");
        for (interval k : kept)
            check(!overlaps(extent, k), "a run over an avoided range or a record");
        interval starts = {run.addr, (uint64_t)last_start + 1};
        for (interval p : positions)
            check(!overlaps(starts, p), "a position counted twice");
        positions.push_back(starts);
        total += run.num;
    }
    check(total == slot_total, "slot_total is not the sum of the runs");
    return 0;
}
