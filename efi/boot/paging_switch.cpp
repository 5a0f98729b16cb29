#include "efi/boot/paging_switch.h"

efi_status efi_setup_5level_paging()
{
    return EFI_SUCCESS;
}

void efi_switch_paging_depth() {}
