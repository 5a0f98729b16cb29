#include "paging/paging_depth.h"

#include "arch/cpu.h"
#include "guest/sev.h"
#include "runtime/cmdline.h"
#include "runtime/efi_facts.h"
#include "runtime/string_routines.h"

namespace {

// The top-level table address in CR3 or in an entry. physical_address_mask is not used:
// before the move it still holds every address bit, the encryption bit among them.
uint64_t table_address(uint64_t value)
{
    return value & 0x000ffffffffff000ull & ~memory_encryption_mask;
}

bool overlaps(uint64_t start, uint64_t end, const paging_avoid_range &r)
{
    return start < r.end && r.start < end;
}

// The highest 4 KiB-aligned two-page area ending at or below end and starting at or above
// floor that overlaps no avoided range; false when there is none.
bool highest_clear_area(uint64_t floor, uint64_t end, const paging_avoid_range *avoid, uint32_t avoid_count,
                        uint64_t *area)
{
    for (;;) {
        end &= ~(uint64_t)(PAGE_SIZE_4K - 1);
        if (end < floor + TRAMPOLINE_AREA_SIZE || end < TRAMPOLINE_AREA_SIZE)
            return false;
        uint64_t start = end - TRAMPOLINE_AREA_SIZE;
        const paging_avoid_range *hit = nullptr;
        for (uint32_t i = 0; i < avoid_count && !hit; i++)
            if (overlaps(start, end, avoid[i]))
                hit = &avoid[i];
        if (!hit) {
            *area = start;
            return true;
        }
        end = hit->start;
    }
}

}  // namespace

uint64_t trampoline_area_choose(const zero_page *block, uint32_t base_memory_kib, uint32_t ebda_segment,
                                const paging_avoid_range *avoid, uint32_t avoid_count)
{
    uint64_t bound;
    if (boot_efi_kind(block) != BOOT_EFI_NONE) {
        bound = TRAMPOLINE_UEFI_BOUND;
    } else {
        uint64_t base = (uint64_t)base_memory_kib * 1024;
        if (base < TRAMPOLINE_BASE_MEMORY_MIN || base > TRAMPOLINE_BASE_MEMORY_MAX)
            base = TRAMPOLINE_BASE_MEMORY_MAX;
        uint64_t ebda = (uint64_t)ebda_segment * 16;
        bound = (ebda > TRAMPOLINE_EBDA_MIN && ebda < base) ? ebda : base;
        bound &= ~(uint64_t)(PAGE_SIZE_4K - 1);
    }

    // The highest usable entry below the bound that holds two whole pages.
    uint32_t count = zero_page_e820_count(block);
    for (uint32_t i = count; i-- > 0;) {
        const e820_record &r = block->e820_table[i];
        if (r.addr >= bound || r.type != E820_TYPE_RAM)
            continue;
        uint64_t end = r.addr + r.size < bound && r.addr + r.size >= r.addr ? r.addr + r.size : bound;
        uint64_t area;
        if (highest_clear_area(r.addr, end, avoid, avoid_count, &area))
            return area;
    }
    uint64_t area;
    if (highest_clear_area(0, bound, avoid, avoid_count, &area))
        return area;
    return bound - TRAMPOLINE_AREA_SIZE;
}

void depth_switch_build_top(uint64_t *page, uint64_t cr3, bool to_five_level)
{
    uint64_t current = table_address(cr3);
    if (to_five_level) {
        boot::memset(page, 0, PAGE_SIZE_4K);
        page[0] = current | PTE_TABLE_FLAGS_WITH_USER;
    } else {
        const uint64_t *pml5 = (const uint64_t *)(uintptr_t)current;
        boot::memcpy(page, (const void *)(uintptr_t)table_address(pml5[0]), PAGE_SIZE_4K);
    }
}

// The one place the boot-loader road sanitises the block: every way into the main path
// passes here.
void choose_paging_depth(zero_page *block, uint64_t new_top_page)
{
    if (block->sentinel)
        sanitize_zero_page(block, paging_moved_buffer(new_top_page, zero_page_scratch));
    active_boot_params = block;

    // Any non-zero lookup, -1 for a missing command line too, keeps 4-level paging.
    bool want_five = false;
    if (cmdline_find_flag("no5lvl") == 0 && arch_cpuid(0, 0).eax > 6 && (arch_cpuid(7, 0).ecx & CPUID_7_ECX_LA57)) {
        want_five = true;
        five_level_paging = 1;
        top_level_shift = 48;
        pml4_entries = 512;
    }

    bool in_five = (arch_read_cr4() & CR4_LA57) != 0;
    if (in_five != want_five)
        depth_switch_perform(block, new_top_page, want_five);
}
