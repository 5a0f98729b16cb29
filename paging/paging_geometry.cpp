// The paging-depth globals, apart from the decision: every page-table walk reads them,
// and linking them must not bring in the switch.

#include "paging/paging_depth.h"

BOOT_MOVED_DATA uint32_t five_level_paging = 0;
BOOT_MOVED_DATA uint32_t top_level_shift = 39;
BOOT_MOVED_DATA uint32_t pml4_entries = 1;
BOOT_MOVED_DATA uint64_t trampoline_area = 0;

uint8_t trampoline_save_area[TRAMPOLINE_AREA_SIZE];
