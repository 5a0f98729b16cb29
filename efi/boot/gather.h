#pragma once
// What the kernel needs from the firmware before boot services are left: the initrd, the
// Secure Boot state, the seed and event-log tables, graphics, option ROMs, vendor quirks,
// the memory-acceptance notice. Only the seed table is gathered yet; the rest behaves as
// on a machine without the feature.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"

// Returns EFI_SUCCESS, or the status of a failed initrd load (its cause already printed).
efi_status efi_gather_for_kernel(zero_page *block);
