#include "guest/ghcb.h"

// Without SEV-ES no GHCB is ever set up: no address lies in it and there is nothing to tear
// down.
bool is_ghcb_page_address(uint64_t)
{
    return false;
}

void ghcb_page_teardown() {}
