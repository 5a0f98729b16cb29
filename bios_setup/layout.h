#pragma once
// The setup segment: offsets from the segment at which the loader placed the first byte
// of the image (CS = DS = ES = SS there). The part's fixed places (SETUP_END, the end of
// the zeroed area where the heap starts) are in image/image_layout.h.

#include "image/image_layout.h"

// Read-only tables placed with the texts after the .compat record: the code area below it
// is nearly full (the link reports both areas' room).
#define RM_TEXT_AREA_DATA __attribute__((section(".rodata.tables")))

// Stack room kept above the heap's end.
#define SETUP_STACK_SIZE 0x400

// The old command-line protocol's two words in the first sector, and the segment its
// offset counts from when it lies beyond setup_move_size.
#define OLD_CMDLINE_MAGIC_OFFSET 0x20
#define OLD_CMDLINE_OFFSET_OFFSET 0x22
#define OLD_CMDLINE_MAGIC 0xa33f
#define OLD_CMDLINE_SEGMENT 0x9000

// Command lines above this linear address cannot be reached through a segment register.
#define RM_CMDLINE_REACH_END 0xfffff

// Selectors of the switch's descriptor table.
#define PM_SWITCH_CODE 0x10
#define PM_SWITCH_DATA 0x18
#define PM_SWITCH_TSS 0x20
