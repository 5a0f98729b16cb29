#pragma once
// Page states of an SEV-SNP guest: private pages (validated by the guest) and pages shared
// with the hypervisor. A change asks the hypervisor to reassign the page (MSR protocol)
// and validates or rescinds it, with PVALIDATE at VMPL 0 or through the SVSM otherwise.

#include <stdint.h>

// Validates (true) or rescinds (false) the 4 KiB page at address; physical_address goes
// into an SVSM request. Returns only on success; ends the guest otherwise.
void validate_page(uint64_t address, uint64_t physical_address, bool validate);

// Called by change_page_attributes before a page's encryption bit is cleared: the 4 KiB
// page at address becomes shared with the hypervisor. Nothing outside SEV-SNP. Returns.
void make_page_shared(uint64_t page);

// Called by change_page_attributes after a page's encryption bit is set: the page becomes
// private again. Nothing outside SEV-SNP. Returns.
void make_page_private(uint64_t page);

// Every 4 KiB page from start while below end becomes private and validated, in rising
// order. Called by memory acceptance only in SEV-SNP guests (it does not check). Returns.
void snp_validate_range(uint64_t start, uint64_t end);
