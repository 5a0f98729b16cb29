#pragma once
// The paging-depth switch under UEFI: 5-level paging when the processor offers it and
// "no5lvl" is not given, 4-level when it is and the firmware runs 5-level. The change
// needs paging off, so it runs from a copy of depth_switch_trampoline in two pages below
// 4 GiB, prepared while boot services can still allocate and used after they are gone.
// On 32-bit firmware neither step does anything.

#include "efi/lib/efi_types.h"

// The code page (the copy, then 0x90 to its end) and the spare page for a new top-level
// table after it.
#define STUB_TRAMPOLINE_SIZE 0x2000
#define STUB_TRAMPOLINE_TABLE_OFFSET 0x1000
#define STUB_TRAMPOLINE_FILL 0x90

// The physical address of the two pages, or 0 when none were prepared.
extern uint64_t stub_trampoline;

// The GDT loaded just before the switch, with the trampoline's two code selectors.
extern const uint64_t switch_gdt[3];

// Called by efi_stub_entry before the command line is read: on 64-bit firmware and an
// LA57 processor, allocates and fills the two pages. EFI_SUCCESS, or the failed
// allocation's status.
efi_status efi_setup_5level_paging();

// After ExitBootServices: switches when the depth in force is not the one wanted and the
// pages were prepared; otherwise returns at once.
void efi_switch_paging_depth();

// Loads switch_gdt and calls the copy at trampoline with new_top (below 4 GiB). The
// image's own (paging_switch_image.cpp); host tests supply their own.
void efi_run_depth_switch(uint64_t trampoline, uint64_t new_top);
