#include "efi/lib/tpm.h"

efi_status measure_tagged_event(const void *, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}

efi_status install_event_log_table()
{
    return EFI_UNSUPPORTED;
}
