#include "efi/lib/graphics.h"

void parse_efifb_options(const char *)
{
}

efi_status setup_gop_framebuffer(screen_info *, const efi_guid *, uint64_t)
{
    return EFI_UNSUPPORTED;
}
