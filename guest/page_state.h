#pragma once
// Page-state changes with the hypervisor in an SEV-SNP guest.

#include <stdint.h>

// Called by change_page_attributes before a page's encryption bit is cleared: the 4 KiB
// page at address becomes shared with the hypervisor. Nothing outside SEV-SNP. Returns.
void make_page_shared(uint64_t page);

// Called by change_page_attributes after a page's encryption bit is set: the page becomes
// private again. Nothing outside SEV-SNP. Returns.
void make_page_private(uint64_t page);

// Called by the memory acceptance in an SEV-SNP guest: every 4 KiB page from start while
// below end becomes private and validated. Returns only on success.
void snp_validate_range(uint64_t start, uint64_t end);
