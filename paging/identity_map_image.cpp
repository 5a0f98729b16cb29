/*
 * Runs the set-up on the image's own page-table area and its range from _head to _end.
 */
#include "image/image_layout.h"
#include "paging/identity_map.h"

void setup_identity_page_tables(zero_page *block)
{
    identity_map_setup(block, page_table_area, (uint64_t)(uintptr_t)_head, (uint64_t)(uintptr_t)_end);
}
