#pragma once
// Graphics output of the UEFI road. Not built yet: the image behaves as on a machine
// without a graphics protocol, so a "video=efifb:" request changes nothing.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"

// Called by parse_stub_options with the value of "video" after "efifb:". Returns.
void parse_efifb_options(const char *list);

// Fills screen_info from a GOP instance among the handle_bytes of handles; without the
// graphics code EFI_UNSUPPORTED, so the caller falls back to UGA.
efi_status setup_gop_framebuffer(screen_info *screen, const efi_guid *gop_guid, uint64_t handle_bytes);
