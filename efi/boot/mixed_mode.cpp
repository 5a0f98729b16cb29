/*
 * Holds the firmware-width flag, set until a 32-bit entry clears it.
 */
#include "efi/boot/mixed_mode.h"

#include "arch/compiler.h"

BOOT_MOVED_DATA uint8_t firmware_is_64bit = 1;
