#pragma once
// The BIOS data area (segment 0) as the real-mode setup reads it: through FS, which is
// restored afterwards.

#include <stdint.h>

// What the BIOS data area tells about the text screen.
#define BDA_TEXT_COLUMNS 0x44a  // u16
#define BDA_TEXT_ROWS 0x484     // u8, lines - 1
#define BDA_FONT_HEIGHT 0x485   // u16, scan lines per character

// Segment 0's byte and word at an offset.
uint8_t bda_read8(uint32_t offset);
uint16_t bda_read16(uint32_t offset);
