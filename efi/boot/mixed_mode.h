#pragma once
// Support for 32-bit UEFI firmware.

#include <stdint.h>

// 1 on 64-bit firmware and on the boot-loader road; cleared by the 32-bit firmware entries,
// never set again. head_entry32 reads it to choose its 64-bit continuation.
extern uint8_t firmware_is_64bit;
