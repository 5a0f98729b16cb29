#pragma once
// The GHCB page through which an SEV-ES guest talks to the hypervisor.

#include <stdint.h>

// True when address lies in the GHCB page; the page-fault handler refuses to map it.
bool is_ghcb_page_address(uint64_t address);

// Called by drop_exception_handlers while the runtime table is still loaded: when a GHCB
// was set up, returns its page to private memory and unmaps it. Returns.
void ghcb_page_teardown();
