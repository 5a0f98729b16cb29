#include "efi/boot/gather.h"

#include "efi/lib/random.h"

efi_status efi_gather_for_kernel(zero_page *)
{
    install_random_seed_table();
    return EFI_SUCCESS;
}
