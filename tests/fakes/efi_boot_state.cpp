// The UEFI road's second-stage globals, reset before each test of a binary linking
// efi/boot: no loaded image recorded, no trampoline placed.
#include "efi/boot/entry.h"
#include "efi/boot/paging_switch.h"
#include "tests/fakes/state_reset.h"

static void efi_boot_state_reset()
{
    stub_loaded_image = 0;
    stub_trampoline = 0;
}

static test_state_reset_registration efi_boot_registration(efi_boot_state_reset);
