#pragma once
// The BIOS data area (segment 0) as the real-mode setup reads it: through FS, which is
// restored afterwards. Its offsets are arch/processor.h's BDA_ names.

#include <stdint.h>

#include "arch/processor.h"

// Segment 0's byte and word at an offset.
uint8_t bda_read8(uint32_t offset);
uint16_t bda_read16(uint32_t offset);
