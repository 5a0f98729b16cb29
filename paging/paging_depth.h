#pragma once
// The paging-depth decision of the boot-loader road.

#include "image/image_layout.h"
#include "runtime/boot_params.h"

#define PAGING_PAGE_SIZE 0x1000

extern "C" {

// Called by head_entry64 before the move: sanitises the block when its sentinel asks for
// it, records it in active_boot_params and settles the paging depth. new_top_page is the
// last page of the page-table area at the move target. Returns.
void choose_paging_depth(zero_page *block, uint64_t new_top_page);

}

// Before the move, the loaded image's zero-initialised data may lie under the live stack
// of the copy-to-be (a move of a few KiB puts it there), so buffers used before the move
// are taken from the copy-to-be instead: the instance of `object` (a zero-initialised
// object of the image, above image_stack_end and below page_table_area) in the image at
// the move target, which nothing uses yet. new_top_page is choose_paging_depth's second
// argument, the last page of the page-table area at the move target.
inline uint8_t *paging_moved_buffer(uint64_t new_top_page, const void *object)
{
    uint64_t last_page = (uint64_t)_end - PAGING_PAGE_SIZE;
    return (uint8_t *)(new_top_page - (last_page - (uint64_t)object));
}

// The paging geometry every page-table walk of the road reads. Initialised data, set
// before the image moves; with 4-level paging 0, 39 and 1, with 5-level paging 1, 48 and
// 512.
extern uint32_t five_level_paging;
extern uint32_t top_level_shift;   // address shift of the top-level table
extern uint32_t pml4_entries;      // PML4 entries as the level below the top sees them
