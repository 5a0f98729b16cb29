#pragma once
// The kernel command line from the loaded image's load options: UTF-16 text from a boot
// manager or a shell, or, from faulty firmware, a whole EFI_LOAD_OPTION record.

#include "efi/lib/efi_types.h"

#define LOAD_OPTIONS_CMDLINE_MAX 2047

// Called by the PE entry. Returns a pool copy of the options as UTF-8 of at most 2047
// bytes, cut at the last unquoted blank when longer ("Command line is too long"), and
// stores its size with the NUL through out_size; null when AllocatePool fails.
char *load_options_to_cmdline(const void *loaded_image, int32_t *out_size);

// When *options..*options + *size is a whole EFI_LOAD_OPTION record, points them at its
// OptionalData (null when empty), warning once per boot; otherwise changes nothing.
void unwrap_load_option(const void **options, uint32_t *size);
