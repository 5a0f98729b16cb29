#pragma once
// The paging-depth decision of the boot-loader road: 5-level paging when the processor
// offers it and the command line does not say "no5lvl", else 4-level; when the depth in
// force differs, the switch through a small block copied into two pages below 1 MiB.

#include "arch/processor.h"
#include "image/gdt.h"

// The depth_switch_trampoline block: its selectors (image_gdt's, which the UEFI road's
// switch GDT copies) and its fixed offsets.
#define DEPTH_SWITCH_CODE32 IMAGE_GDT_CODE32
#define DEPTH_SWITCH_CODE64 IMAGE_GDT_CODE64
#define DEPTH_SWITCH_RETURN_OFFSET 0x1d  // the 64-bit return path
#define DEPTH_SWITCH_CODE32_OFFSET 0x2f
#define DEPTH_SWITCH_PATCH_OFFSET 0x60  // the far jump's 32-bit target
#define DEPTH_SWITCH_CODE_SIZE 0x66     // the code, before trampoline_patch_offset
#define DEPTH_SWITCH_BLOCK_SIZE 0xa0

// The two borrowed pages: the new top table at t, the block's copy at t + 0x1000.
#define TRAMPOLINE_AREA_SIZE 0x2000
#define TRAMPOLINE_CODE_OFFSET 0x1000
// Conventional memory is taken as free below these.
#define TRAMPOLINE_UEFI_BOUND 0x9f000
#define TRAMPOLINE_BASE_MEMORY_MIN 0x20000
#define TRAMPOLINE_BASE_MEMORY_MAX 0x9f000
#define TRAMPOLINE_EBDA_MIN 0x20000

#ifndef __ASSEMBLER__

#include "image/image_layout.h"
#include "runtime/boot_params.h"

extern "C" {

// Called by head_entry64 before the move: sanitises the block when its sentinel asks for
// it, records it in active_boot_params and settles the paging depth. new_top_page is the
// last page of the page-table area at the move target. Returns.
void choose_paging_depth(zero_page *block, uint64_t new_top_page);

// The switch block, 0xa0 bytes of read-only data (paging/depth_switch.S); a relocated copy
// is called as a function with the new top-level table (below 4 GiB, identity-mapped).
extern const uint8_t depth_switch_trampoline[DEPTH_SWITCH_BLOCK_SIZE];
// The offset within the block of the far jump's 32-bit target, which a copy must patch.
extern const uint16_t trampoline_patch_offset;
}

// Before the move, the loaded image's zero-initialised data may lie under the live stack
// of the copy-to-be (a move of a few KiB puts it there), so buffers used before the move
// are taken from the copy-to-be instead: the instance of `object` (a zero-initialised
// object of the image, above image_stack_end and below page_table_area) in the image at
// the move target, which nothing uses yet. new_top_page is choose_paging_depth's second
// argument, the last page of the page-table area at the move target.
inline uint8_t *paging_moved_buffer(uint64_t new_top_page, const void *object)
{
    uint64_t last_page = (uint64_t)_end - PAGE_SIZE_4K;
    return (uint8_t *)(new_top_page - (last_page - (uint64_t)object));
}

// The paging geometry every page-table walk of the road reads. Initialised data, set
// before the image moves, and only here; with 4-level paging 0, 39 and 1, with 5-level
// paging 1, 48 and 512.
extern uint32_t five_level_paging;
extern uint32_t top_level_shift;  // address shift of the top-level table
extern uint32_t pml4_entries;     // PML4 entries as the level below the top sees them

// The physical address of the two pages last borrowed for the switch; 0 until then.
extern uint64_t trampoline_area;
// The borrowed pages' contents during the switch; used through paging_moved_buffer.
extern uint8_t trampoline_save_area[TRAMPOLINE_AREA_SIZE];

// A range the borrowed pages must not overlap: [start, end).
struct paging_avoid_range {
    uint64_t start;
    uint64_t end;
};

// Where the switch borrows its two pages: below a bound under which conventional memory
// is free (0x9f000 after UEFI firmware, else from the BIOS data area's base memory size
// in KiB and EBDA segment, each clamped), in the highest usable e820 entry below it,
// clear of the avoided ranges; bound - 0x2000 (lowered past avoided ranges) when no entry
// qualifies. Never fails.
uint64_t trampoline_area_choose(const zero_page *block, uint32_t base_memory_kib, uint32_t ebda_segment,
                                const paging_avoid_range *avoid, uint32_t avoid_count);

// Fills the new top-level table at `page` from the CR3 in force: to 5-level, a PML5 whose
// entry 0 holds the PML4 in force; to 4-level, a copy of the PML4 under PML5 entry 0.
// Both keep every translation below 256 TiB; the encryption bit is stripped from the
// addresses read.
void depth_switch_build_top(uint64_t *page, uint64_t cr3, bool to_five_level);

// Called by choose_paging_depth when the depth in force is not the one chosen: picks the
// two pages (from the block and the BIOS data area), records them in trampoline_area,
// saves them, runs the relocated block, leaves new_top_page as the top table in CR3 and
// restores the pages. The image's own (paging_depth_image.cpp): it really switches.
void depth_switch_perform(zero_page *block, uint64_t new_top_page, bool to_five_level);

#endif
