#pragma once
// Measurements into the TPM and the event log. Not built yet: the image behaves as on a
// machine without a TPM, where nothing is measured.

#include "efi/lib/efi_types.h"

#define TAGGED_EVENT_INITRD 0
#define TAGGED_EVENT_LOAD_OPTIONS 1

// Measures size bytes at data as the tagged event of row; EFI_UNSUPPORTED without a TPM.
efi_status measure_tagged_event(const void *data, uint64_t size, uint32_t row);

// Hands the firmware's event log to the kernel as a configuration table; nothing without
// a TPM.
efi_status install_event_log_table();
