#pragma once
// The stub options: the command-line words that steer the UEFI road, read once by
// parse_stub_options before the kernel is placed. Each flag starts at its default and is
// written only by the parser.

#include "efi/lib/efi_types.h"

#define STUB_OPTIONS_MAX_LENGTH 2047

extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_no5lvl;
extern int32_t opt_mem_encrypt;  // 1 "on", -1 "off", 0 not given
extern uint8_t opt_nochunk;
extern uint8_t opt_nosoftreserve;
extern uint8_t opt_disable_early_pci_dma;

// Called once by efi_stub_entry with the command line (or null). Parses a pool copy of at
// most 2047 bytes; returns EFI_SUCCESS, or AllocatePool's status with no flag changed.
efi_status parse_stub_options(const char *cmdline);

// Whether memory with EFI_MEMORY_SP stays out of general use: unless "efi=nosoftreserve".
bool soft_reserve_honoured();
