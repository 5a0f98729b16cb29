#pragma once
// The video step of the setup: the display mode the loader asked for (or the user picks
// from the menu), the text screen kept across the change, and the screen's description in
// screen_info.

#include "arch/compiler.h"

#define VIDEO_MODE_NORMAL 0xffff    // the mode with id 0x0f00 (80 x 25)
#define VIDEO_MODE_EXTENDED 0xfffe  // the mode with id 0x0f01
#define VIDEO_MODE_ASK 0xfffd       // show the menu
#define VIDEO_MODE_KEEP 0x0f04      // keep the BIOS's mode
#define VIDEO_MODE_RECALC 0x8000    // set the mode, then recompute the vertical display end
#define VIDEO_MENU_SCAN 0x1ccb7     // "scan" folded as the menu folds its input
#define RTC_READ_FAILED 0xff        // no BCD seconds value

// x and y are columns and lines for text modes (depth 0), pixels for graphics modes.
struct video_mode_info {
    uint16_t mode;
    uint16_t x;
    uint16_t y;
    uint16_t depth;
};
CHECK_SIZE(video_mode_info, 8);

// The fixed part of a driver; its mode list, count and name change as it probes.
struct video_driver {
    int (*apply_mode)(const video_mode_info *entry);  // 0 or -1
    int (*probe)();                                   // the number of modes listed
    uint32_t scan_only;                               // probed only on "scan"
    uint16_t extra_first;                             // numbers set without being listed
    uint16_t extra_count;
};

struct video_driver_state {
    const char *name;
    const video_mode_info *modes;
    uint32_t mode_count;
};

#define VIDEO_DRIVER_COUNT 3  // VGA, VESA, BIOS, in this order
extern const video_driver video_drivers[VIDEO_DRIVER_COUNT];
extern video_driver_state video_driver_states[VIDEO_DRIVER_COUNT];

// The text screen before the mode change: its size, the cursor, and the heap offset of
// the saved cells (0 when nothing was saved).
struct saved_screen_state {
    uint32_t cols;
    uint32_t lines;
    uint32_t cursor_x;
    uint32_t cursor_y;
    uint32_t data;
};
extern saved_screen_state saved_screen;
extern uint16_t video_text_segment;      // 0xb000 for mode 7, else 0xb800
extern uint8_t video_drivers_probed[2];  // the safe drivers, the scan-only drivers

// Set by the drivers as they set modes.
extern uint32_t graphic_mode_set;
extern uint32_t screen_restore_wanted;
extern uint32_t forced_text_cols;   // 0: the BIOS data area's
extern uint32_t forced_text_lines;  // 0: the BIOS data area's
extern uint32_t video_adapter;      // 0 CGA/MDA/HGC, 1 EGA, 2 VGA (the VGA probe's)

// Main sequence: sets the mode vid_mode asks for (or the menu's choice), reads the EDID
// block and describes the screen; vid_mode keeps the number as requested.
void rm_set_video();
// Cursor, mode, page, font height, columns and lines into screen_info.
void record_video_state();
// INT 10h AH = 0x03 for page 0: the cursor's place and whether it is hidden.
void record_cursor_position();
// Lists the modes of the drivers whose scan_only equals the argument, once per value.
void probe_video_drivers(int scan_only);
// 0, or non-zero when the number names no mode or the driver failed.
int set_video_mode(uint16_t number);
// The menu: a number to set (VIDEO_MODE_KEEP on time-out, blank or empty input).
uint16_t video_mode_menu();

// Keyboard and clock through the BIOS.
int kbd_key_pending();
uint8_t kbd_read_key();
void kbd_drain();
// The clock's seconds in BCD, or RTC_READ_FAILED when the BIOS reports carry.
uint8_t rtc_seconds_bcd();
// A key, or 0 when 30 changes of the clock's seconds passed first.
uint8_t kbd_read_key_timeout();
