#include "paging/identity_map.h"

// Keeps the map in force: the 32-bit entry's 4 GiB map, or the loader's, which must then
// cover everything the road touches.
void setup_identity_page_tables(zero_page *block)
{
    active_boot_params = block;
}
