#pragma once
// Page faults and page attributes on top of the identity map: a fault on a page not yet
// mapped adds its 2 MiB page and resumes; any other fault stops the road with a report.

#include "paging/interrupts.h"
#include "runtime/status.h"

// Error-code bits that make a fault one the handler must not mend: the page was present
// (bit 0), the access came from user mode (bit 2), a reserved bit was set (bit 3).
#define PAGE_FAULT_PRESENT 0x1ull
#define PAGE_FAULT_USER 0x4ull
#define PAGE_FAULT_RESERVED_BIT 0x8ull
#define PAGE_FAULT_UNEXPECTED (PAGE_FAULT_PRESENT | PAGE_FAULT_USER | PAGE_FAULT_RESERVED_BIT)

#define PAGE_ATTRIBUTES_OUT_OF_PAGES BOOT_STATUS_NO_MEMORY

extern "C" {

// Behind page_fault_entry. Returns only after mapping the missing 2 MiB page; otherwise
// reports and halts.
void on_page_fault(exception_frame *frame, uint64_t error_code);
}

// The message, the error code, CR2 and the rip relative to _head on the early console,
// then "Stopping.\n" through fatal_error. Never returns.
[[noreturn]] void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address, uint64_t rip);

// Sets and then clears bits in the 4 KiB entry of the page holding address, splitting the
// 2 MiB leaf over it first. 0, or -12 when no table page is left for the split or no page
// table can be reached (nothing changed then).
int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear);

// The GHCB's three changes; each returns what change_page_attributes returns.
int mark_page_unencrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);
