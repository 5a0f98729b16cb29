#include "placement/randomize.h"

#include "efi/lib/efi_types.h"
#include "efi/lib/stub_options.h"
#include "image/image_layout.h"
#include "paging/paging_depth.h"
#include "placement/acpi.h"
#include "placement/entropy.h"
#include "placement/slots.h"
#include "runtime/cmdline.h"
#include "runtime/efi_facts.h"
#include "runtime/heap.h"
#include "runtime/messages.h"
#include "runtime/reachable.h"
#include "runtime/string_routines.h"

uint32_t memmap_range_count;
// Nothing here clears it once set; pick_random_load_address then leaves the physical address at
// its default.
uint8_t memmap_overflow;
// Whether the latest "hugepagesz=" named 1 GiB, which decides if a following "hugepages=" count
// matters.
uint8_t gib_page_size_set;

namespace {

// Can only lower the limit, so with several options the smallest non-zero size wins in whatever
// order they come.
void lower_limit(uint64_t size)
{
    if (size != 0 && size < placement_limit)
        placement_limit = size;
}

uint64_t block_initrd_start(const zero_page *block)
{
    return block->hdr.ramdisk_image | (uint64_t)block->ext_ramdisk_image << 32;
}

uint64_t block_initrd_size(const zero_page *block)
{
    return block->hdr.ramdisk_size | (uint64_t)block->ext_ramdisk_size << 32;
}

efi_memory_descriptor efi_descriptor(uint64_t map, uint32_t index, uint32_t descriptor_size)
{
    efi_memory_descriptor d;
    // The offset is taken in 32 bits, as the map's own size field is.
    boot::memcpy(&d, (const void *)(uintptr_t)(map + (uint32_t)(index * descriptor_size)), sizeof(d));
    return d;
}

// Whether entry j of a memory table hides part of usable entry i where the two overlap,
// and j's range. Firmware and loaders can hand over tables whose entries overlap.
typedef bool (*entry_hides)(const zero_page *block, uint32_t j, uint32_t i, memory_range *range);

// Offers the parts of usable entry i that no other entry hides, lowest first. A table
// without overlaps offers the entry as it stands. Returns true once the run table is full.
bool offer_visible_parts(const zero_page *block, uint32_t i, uint32_t count, const memory_range *region,
                         entry_hides hides, uint64_t minimum, uint64_t image_size)
{
    uint64_t s = region->start;
    uint64_t e = memory_range_end(region->start, region->size);
    while (s < e) {
        bool found = false;
        memory_range best = {0, 0};
        for (uint32_t j = 0; j < count; ++j) {
            memory_range r;
            if (j == i || !hides(block, j, i, &r) || r.size == 0)
                continue;
            if (r.start < e && s < memory_range_end(r.start, r.size) && (!found || r.start < best.start)) {
                found = true;
                best = r;
            }
        }
        if (!found && s == region->start)
            return add_region_slots_fixed(region, minimum, image_size);
        uint64_t piece_end = !found ? e : best.start > s ? best.start : s;
        if (piece_end > s) {
            memory_range piece = {s, piece_end - s};
            if (add_region_slots_fixed(&piece, minimum, image_size))
                return true;
        }
        if (!found)
            return false;
        // Past the hiding range, whose end the search guarantees lies above s.
        s = memory_range_end(best.start, best.size);
    }
    return false;
}

uint64_t efi_map_address(const zero_page *block)
{
    return block->efi.map_address_low | (uint64_t)block->efi.map_address_high << 32;
}

// A descriptor size too small for the descriptor's own fields (0 included) describes no
// descriptors at all: the last one read would reach past the map.
uint32_t efi_map_count(const zero_page *block)
{
    uint32_t descriptor_size = block->efi.map_descriptor_size;
    return descriptor_size >= sizeof(efi_memory_descriptor) ? block->efi.map_bytes / descriptor_size : 0;
}

// Every byte the walk reads lies in [map, map + count x descriptor size); a map of no
// descriptors is never read.
bool efi_map_in_reach(const zero_page *block)
{
    uint64_t bytes = (uint64_t)efi_map_count(block) * block->efi.map_descriptor_size;
    return bytes == 0 || reachable_range(efi_map_address(block), bytes);
}

memory_range efi_descriptor_range(const efi_memory_descriptor *d)
{
    uint64_t size = d->number_of_pages > UINT64_MAX / EFI_PAGE_SIZE ? UINT64_MAX : d->number_of_pages * EFI_PAGE_SIZE;
    return {d->physical_start, size};
}

// Conventional memory, and memory the firmware left unaccepted (type 7 or 15). The road
// never parses the stub's options: soft-reserved memory is always left alone.
bool efi_usable(const efi_memory_descriptor *d)
{
    if ((d->type & ~8u) != EfiConventionalMemory)
        return false;
    return !(soft_reserve_honoured() && (d->attribute & EFI_MEMORY_SP));
}

// Set while the map is offered: only descriptors marked more reliable take part.
bool efi_reliable_only;

bool efi_takes_part(const efi_memory_descriptor *d)
{
    return efi_usable(d) && (!efi_reliable_only || (d->attribute & EFI_MEMORY_MORE_RELIABLE));
}

// Memory that is not usable wins over usable memory; usable memory listed twice counts
// once, in the first descriptor that takes part.
bool efi_descriptor_hides(const zero_page *block, uint32_t j, uint32_t i, memory_range *range)
{
    efi_memory_descriptor d = efi_descriptor(efi_map_address(block), j, block->efi.map_descriptor_size);
    *range = efi_descriptor_range(&d);
    return !efi_usable(&d) || (j < i && efi_takes_part(&d));
}

void offer_efi_map(const zero_page *block, uint64_t minimum, uint64_t image_size)
{
    // As if there were no map: nothing is offered.
    if (!efi_map_in_reach(block)) {
        warn_message("EFI memory map out of the processor's reach: ignoring it");
        return;
    }
    uint64_t map = efi_map_address(block);
    uint32_t descriptor_size = block->efi.map_descriptor_size;
    uint32_t count = efi_map_count(block);

    efi_reliable_only = false;
    for (uint32_t i = 0; i < count && !efi_reliable_only; ++i)
        efi_reliable_only = efi_descriptor(map, i, descriptor_size).attribute & EFI_MEMORY_MORE_RELIABLE;

    for (uint32_t i = 0; i < count; ++i) {
        efi_memory_descriptor d = efi_descriptor(map, i, descriptor_size);
        if (!efi_takes_part(&d))
            continue;
        memory_range region = efi_descriptor_range(&d);
        if (offer_visible_parts(block, i, count, &region, efi_descriptor_hides, minimum, image_size))
            return;
    }
}

// Any type but RAM wins over RAM; RAM listed twice counts once, in its first entry.
bool e820_entry_hides(const zero_page *block, uint32_t j, uint32_t i, memory_range *range)
{
    const e820_record &entry = block->e820_table[j];
    *range = {entry.addr, entry.size};
    return entry.type != E820_TYPE_RAM || j < i;
}

void offer_e820(const zero_page *block, uint64_t minimum, uint64_t image_size)
{
    uint32_t count = zero_page_e820_count(block);
    for (uint32_t i = 0; i < count; ++i) {
        const e820_record &entry = block->e820_table[i];
        if (entry.type != E820_TYPE_RAM)
            continue;
        memory_range region = {entry.addr, entry.size};
        if (offer_visible_parts(block, i, count, &region, e820_entry_hides, minimum, image_size))
            return;
    }
}

void fill_avoided_ranges(const zero_page *block, uint64_t input, uint64_t output)
{
    // One range from the input to the end of the default output buffer: input 0x2000000, output
    // 0x1000000 and init_size 0x3000000 give a size of 0x2000000, ending at 0x4000000.
    avoided_ranges[AVOIDED_IMAGE] = {input, output + block->hdr.init_size - input};
    avoided_ranges[AVOIDED_INITRD] = {block_initrd_start(block), block_initrd_size(block)};
    if (uint64_t cmdline = boot_cmdline_address())
        avoided_ranges[AVOIDED_CMDLINE] = {cmdline,
                                           boot::strnlen((const char *)(uintptr_t)cmdline, PLACEMENT_CMDLINE_MAX) + 1};
    avoided_ranges[AVOIDED_BOOT_PARAMS] = {(uint64_t)(uintptr_t)block, ZERO_PAGE_SIZE};
}

void parse_memory_options_of_cmdline()
{
    const char *cmdline = (const char *)(uintptr_t)boot_cmdline_address();
    size_t length = boot::strnlen(cmdline, PLACEMENT_CMDLINE_MAX);
    // The parser writes NULs into its text, so it gets a copy and the command line stays intact.
    // Parsing keeps only numbers, so the copy can be freed afterwards.
    char *copy = (char *)boot_alloc((int32_t)length + 1);
    if (!copy)
        fatal_error("Failed to allocate space for tmp_cmdline");
    boot::memcpy(copy, cmdline, length);
    copy[length] = 0;
    placement_parse_memory_options(copy);
    boot_free(copy);
}

}  // namespace

// Handles one "memmap=" value and overwrites its commas with NULs. For "64K$0x10000000,2G" the
// first element stores the avoided range {0x10000000, 0x10000} and the second, having no start,
// lowers the limit to 2 GiB.
void placement_parse_memmap(char *value)
{
    // A reservation that cannot be stored must not be given away: with four stored, any
    // further "memmap=" option gives up the physical choice.
    if (memmap_range_count >= PLACEMENT_MEMMAP_RANGES) {
        memmap_overflow = 1;
        return;
    }
    char *element = value;
    while (element) {
        char *comma = boot::strchr(element, ',');
        if (comma)
            *comma = 0;
        if (boot::strncmp(element, "exactmap", 8) == 0)
            return;
        const char *end;
        uint64_t size = parse_size_with_suffix(element, &end);
        if (end == element)
            return;
        if (*end == '@') {
            // Usable memory: nothing to avoid, nothing to limit.
        } else if (*end == '#' || *end == '$' || *end == '!') {
            uint64_t start = parse_size_with_suffix(end + 1, nullptr);
            if (start != 0) {
                avoided_ranges[AVOIDED_MEMMAP_FIRST + memmap_range_count] = {start, size};
                ++memmap_range_count;
            } else {
                lower_limit(size);
            }
        } else {
            lower_limit(size);
        }
        element = comma ? comma + 1 : nullptr;
        // Filling the fourth range is fine by itself; the flag is set only if another element
        // follows, whatever its kind.
        if (element && memmap_range_count >= PLACEMENT_MEMMAP_RANGES) {
            memmap_overflow = 1;
            return;
        }
    }
}

void placement_parse_memory_options(char *args)
{
    args = skip_blank_chars(args);
    while (*args) {
        char *param, *value;
        args = split_next_param(args, &param, &value);
        if (!value) {
            if (boot::strcmp(param, "--") == 0)
                return;
            continue;
        }
        if (boot::strcmp(param, "memmap") == 0) {
            placement_parse_memmap(value);
        } else if (boot::strstr(param, "hugepages")) {
            if (boot::strcmp(param, "hugepagesz") == 0) {
                if (parse_size_with_suffix(value, nullptr) == PAGE_SIZE_1G) {
                    if (gib_page_size_set)
                        warn_message("Repeatedly set hugeTLB page size of 1G!\n");
                    gib_page_size_set = 1;
                } else {
                    gib_page_size_set = 0;
                }
            } else if (boot::strcmp(param, "hugepages") == 0 && gib_page_size_set) {
                pending_gib_pages = boot::parse_u64(value, nullptr, 0);
            }
        } else if (boot::strcmp(param, "mem") == 0) {
            if (boot::strcmp(value, "nopentium") == 0)
                continue;
            // "mem=0" limits nothing; the options after it still count.
            lower_limit(parse_size_with_suffix(value, nullptr));
        }
    }
}

void placement_offer_regions(const zero_page *block, uint64_t minimum, uint64_t image_size)
{
    if (boot_efi_kind(block) != BOOT_EFI_NONE)
        offer_efi_map(block, minimum, image_size);
    else
        offer_e820(block, minimum, image_size);
}

// slot_total must not be 0 here, as it is the divisor. With runs of 3 and 5 slots, a random 12
// becomes 12 % 8 = 4; the first run takes off 3, leaving slot 1 of the second.
uint64_t placement_slot_address(uint64_t random)
{
    uint64_t i = random % slot_total;
    for (uint32_t r = 0; r < slot_run_count; ++r) {
        if (i < slot_runs[r].num)
            return slot_runs[r].addr + i * SLOT_ALIGNMENT;
        i -= slot_runs[r].num;
    }
    return 0;
}

// The + 1 counts the lowest base too: if the span leaves room for exactly two steps there are 3
// positions, and a random 7 gives 7 % 3 = 1, one SLOT_ALIGNMENT above KERNEL_PHYS_START.
uint64_t placement_virtual_base(uint64_t random, uint64_t output_span)
{
    uint64_t room = KERNEL_MAP_SIZE - KERNEL_PHYS_START;
    // A span that does not fit at all keeps the lowest base; the main path's check then
    // refuses it by name instead of the base wrapping round.
    uint64_t positions = output_span <= room ? ((room - output_span) >> SLOT_SHIFT) + 1 : 1;
    return (random % positions) * SLOT_ALIGNMENT + KERNEL_PHYS_START;
}

void pick_random_load_address(uint64_t input, uint64_t, uint64_t *output, uint64_t output_span, uint64_t *virtual_base)
{
    // -1 (no command line at all) counts as the word being given.
    if (cmdline_find_flag("nokaslr") != 0) {
        warn_message("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    zero_page *block = active_boot_params;
    // Set before the physical choice, so it stays set when only the virtual base ends up random.
    block->hdr.loadflags |= LOADFLAG_RANDOMIZED;

    // Page faults map whatever the choice reaches, up to what the paging depth addresses.
    placement_limit = five_level_paging ? PLACEMENT_LIMIT_5_LEVEL : PLACEMENT_LIMIT_4_LEVEL;

    fill_avoided_ranges(block, input, *output);
    // Runs after placement_limit has its paging-depth value, since the options can only lower what
    // is there.
    if (boot_cmdline_address())
        parse_memory_options_of_cmdline();
    fixed_memory_count = collect_srat_fixed_memory();

    // Memory below the default address may be used down to the cap; rounding up makes the minimum
    // itself a slot boundary.
    uint64_t minimum = *output < PLACEMENT_MINIMUM_CAP ? *output : PLACEMENT_MINIMUM_CAP;
    minimum = align_up(minimum, SLOT_ALIGNMENT);

    // No slot can fit when an image at the minimum would already pass the limit. An overflow means
    // some reservation may have gone unrecorded.
    if (placement_limit < minimum + output_span || memmap_overflow) {
        warn_message("Physical KASLR disabled: no suitable memory region!");
    } else {
        placement_offer_regions(block, minimum, output_span);
        uint64_t address = 0;
        bool found = slot_total != 0;
        if (found)
            address = placement_slot_address(boot_entropy_u64("Physical"));
        if (!found || address < minimum || address + output_span > placement_limit) {
            warn_message("Invalid physical address chosen!\n");
            warn_message("Physical KASLR disabled: no suitable memory region!");
        } else {
            *output = address;
        }
    }

    *virtual_base = placement_virtual_base(boot_entropy_u64("Virtual"), output_span);
}
