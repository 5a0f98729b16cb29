#include "paging/paging_depth.h"

BOOT_MOVED_DATA uint32_t five_level_paging = 0;
BOOT_MOVED_DATA uint32_t top_level_shift = 39;
BOOT_MOVED_DATA uint32_t pml4_entries = 1;

// The one place the boot-loader road sanitises the block: every way into the main path
// passes here. The road stays on 4-level paging as entered; no depth switch.
void choose_paging_depth(zero_page *block, uint64_t new_top_page)
{
    if (block->sentinel)
        sanitize_zero_page(block, paging_moved_buffer(new_top_page, zero_page_scratch));
    active_boot_params = block;
}
