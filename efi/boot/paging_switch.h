#pragma once
// The paging-depth switch under UEFI. Not built yet: the kernel is entered at the depth the
// firmware runs, as on a machine where no switch is needed.

#include "efi/lib/efi_types.h"

// Prepares the switch before the kernel is placed; EFI_SUCCESS when none is needed.
efi_status efi_setup_5level_paging();

// Switches after boot services are gone, when prepared; otherwise nothing.
void efi_switch_paging_depth();
