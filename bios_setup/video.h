#pragma once
// The video step of the setup: the display mode the loader asked for, and the screen's
// description in screen_info.

#include "arch/compiler.h"

// Main sequence: for now the BIOS's current mode is kept whatever vid_mode asks, and
// screen_info describes it as a machine without mode changes would.
void rm_set_video();
// Cursor, mode, page, font height, columns and lines into screen_info.
void record_video_state();
// INT 10h AH = 0x03 for page 0: the cursor's place and whether it is hidden.
void record_cursor_position();
