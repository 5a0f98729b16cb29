#include "efi/lib/tpm.h"

efi_status measure_tagged_event(const void *, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}
