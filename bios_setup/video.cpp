#include "bios_setup/video.h"

#include "bios_setup/bda.h"
#include "bios_setup/bios_call.h"
#include "bios_setup/layout.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_heap.h"
#include "bios_setup/rm_print.h"
#include "bios_setup/rm_string.h"
#include "bios_setup/setup_main.h"
#include "bios_setup/video_drivers.h"

#define TEXT_LINES_WITHOUT_ADAPTER 25
#define BLANK_CELL 0x0720  // a blank with attribute 7
#define KEY_ENTER 0x0d
#define KEY_BACKSPACE 0x08
#define MENU_INPUT_MAX 4
#define MENU_WAIT_SECONDS 30

// Entries share their index with video_driver_states. set_video_mode searches in this order, so an
// earlier driver wins when two offer the same number.
const video_driver video_drivers[VIDEO_DRIVER_COUNT] = {
    {vga_apply_mode, vga_list_modes, 0, 0, 0},
    {vbe_apply_mode, vbe_list_modes, 0, 0x200, 0x200},
    {bios_video_apply_mode, bios_video_probe, 1, 0x100, 0x80},
};
video_driver_state video_driver_states[VIDEO_DRIVER_COUNT];

uint32_t graphic_mode_set;
uint32_t screen_restore_wanted;
// When not 0, these two override the columns and lines read from the BIOS data area.
uint32_t forced_text_cols;
uint32_t forced_text_lines;
uint32_t video_adapter;

// A data offset of 0 means that no screen was saved.
saved_screen_state saved_screen;
uint16_t video_text_segment;
uint8_t video_drivers_probed[2];

namespace {

// The label shown beside a listed mode. fold_menu_input turns it back into the same number: index
// 10 is 'a', which folds to 10. Past 35 there is no key left, and a mode has to be entered by its
// number.
uint8_t key_of_entry(unsigned index)
{
    if (index < 10)
        return (uint8_t)('0' + index);
    if (index < 36)
        return (uint8_t)('a' + index - 10);
    return ' ';
}

void save_screen()
{
    const screen_info &screen = setup_zero_page.screen;
    saved_screen.cols = screen.text_cols;
    saved_screen.lines = screen.text_lines;
    saved_screen.cursor_x = screen.cursor_x;
    saved_screen.cursor_y = screen.cursor_y;
    // Each cell is a character byte and an attribute byte, so 80x25 takes 4000 bytes. The extra
    // 512 leave some heap for later users; if they do not fit, the screen is simply not saved.
    const uint32_t size = 2 * saved_screen.cols * saved_screen.lines;
    if (rm_heap_free() < (int32_t)(size + 512))
        return;
    saved_screen.data = rm_heap_alloc(size, 2);
    rm_arch_write_fs(video_text_segment);
    fs_read_bytes(rm_arch_segment_pointer(saved_screen.data), 0, size);
}

void restore_screen()
{
    if (!screen_restore_wanted || graphic_mode_set || !saved_screen.data)
        return;
    const screen_info &screen = setup_zero_page.screen;
    const uint32_t cols = screen.text_cols, lines = screen.text_lines;
    const uint8_t *saved = (const uint8_t *)rm_arch_segment_pointer(saved_screen.data);
    rm_arch_write_fs(video_text_segment);
    uint32_t to = 0;
    for (uint32_t y = 0; y < lines; ++y) {
        uint32_t x = 0;
        // Rows are read at the old width but written at the new one. Going from 80 to 132 columns
        // copies 80 cells and blanks 52; a narrower screen cuts the row's end.
        if (y < saved_screen.lines) {
            x = saved_screen.cols < cols ? saved_screen.cols : cols;
            fs_write_bytes(to, saved + 2 * y * saved_screen.cols, 2 * x);
            to += 2 * x;
        }
        for (; x < cols; ++x, to += 2) {
            const uint16_t blank = BLANK_CELL;
            fs_write_bytes(to, &blank, 2);
        }
    }
    // The old cursor may lie outside a smaller screen, so it is pulled back to the last column or
    // row.
    if (saved_screen.cursor_x >= cols)
        saved_screen.cursor_x = cols - 1;
    if (saved_screen.cursor_y >= lines)
        saved_screen.cursor_y = lines - 1;
    bios_reg_image regs;
    bios_reg_image_init(&regs, 0x0200, 0, 0, saved_screen.cursor_y << 8 | saved_screen.cursor_x);
    bios_call(0x10, &regs, nullptr);
    // The cursor moved after record_video_state ran, so its position is recorded again.
    record_cursor_position();
}

// The vertical display end from the lines and the character height.
void recalculate_vertical_end()
{
    const uint32_t font = bda_read8(BDA_FONT_HEIGHT);
    // The BIOS stores the row count less one.
    const uint32_t lines = forced_text_lines ? forced_text_lines : bda_read8(BDA_TEXT_ROWS) + 1u;
    const uint32_t end = lines * font - 1;
    const uint16_t crtc = vga_crtc_port();
    // Bit 7 of register 0x11 locks registers 0 to 7, so it must be cleared before register 7 is
    // written below.
    vga_index_write((uint8_t)(vga_index_read(crtc, 0x11) & ~0x80), crtc, 0x11);  // write protect off
    vga_index_write((uint8_t)end, crtc, 0x12);
    const uint8_t overflow = vga_index_read(crtc, 0x07);
    // Bits 8 and 9 of the end go to bits 1 and 6 of the overflow register, which 0xbd clears
    // first. For 25 lines of 16, the end is 399 (0x18f): 0x8f went to register 0x12 and bit 1 is
    // set here.
    vga_index_write((uint8_t)((overflow & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc, 0x07);
}

void list_modes()
{
    uint32_t total = 0;
    for (const video_driver_state &d : video_driver_states)
        total += d.mode_count;
    const unsigned columns = total > 19 ? 3 : 1;
    for (unsigned c = 0; c < columns; ++c)
        rm_puts("Mode: Resolution:  Type: ");
    rm_putchar('\n');
    unsigned shown = 0, column = 0;
    for (const video_driver_state &d : video_driver_states)
        for (uint32_t i = 0; i < d.mode_count; ++i) {
            const video_mode_info &e = d.modes[i];
            if (!e.x || !e.y)
                continue;
            // A mode without a number of its own is shown by its size, lines in the high byte:
            // 80x25 is 0x1950. set_video_mode accepts the same form.
            const unsigned id = e.mode ? e.mode : (unsigned)(e.y << 8) + e.x;
            char resolution[16];
            if (e.depth)
                rm_sprintf(resolution, "%dx%d", e.y, e.depth);
            else
                rm_sprintf(resolution, "%d", e.y);
            rm_printf("%c %03X %4dx%-7s %-6s", key_of_entry(shown++), id, e.x, resolution, d.name);
            if (++column == columns) {
                column = 0;
                rm_putchar('\n');
            }
        }
    if (column)
        rm_putchar('\n');
}

bool menu_accepts(uint8_t key)
{
    return (key >= '0' && key <= '9') || (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
}

// Reads the input as base 16 but lets letters run on to 'z' (35), so single-key labels work too.
// "scan" folds to 0x1ccb7, more than 16 bits, which is why the menu compares the value before
// narrowing it.
uint32_t fold_menu_input(const char *input, unsigned length)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < length; ++i) {
        const char c = input[i];
        const uint32_t d = c >= '0' && c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
        value = value * 16 + d;
    }
    return value;
}

// The waits' calls. The preset flags (carry and zero set) read as "failed" and "no key"
// when the BIOS leaves them alone.
void keyboard_clock_call(uint8_t interrupt_number, uint32_t eax, bios_reg_image *out)
{
    bios_reg_image regs;
    bios_reg_image_init(&regs, eax);
    regs.eflags |= EFLAGS_ZERO;
    bios_call(interrupt_number, &regs, out);
}

}  // namespace

void record_cursor_position()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x0300);
    bios_call(0x10, &regs, &out);
    screen_info &screen = setup_zero_page.screen;
    screen.cursor_x = reg_low8(out.edx);
    screen.cursor_y = reg_high8(out.edx);
    const uint8_t start = reg_high8(out.ecx), end = reg_low8(out.ecx);
    // The cursor is hidden by bit 5 of its start line or by an end above its start. The flag is
    // set here but not cleared.
    if ((start & 0x20) || (end & 0x1f) < (start & 0x1f))
        screen.cursor_flags |= 1;  // hidden
}

void record_video_state()
{
    record_cursor_position();
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x0f00);
    bios_call(0x10, &regs, &out);
    screen_info &screen = setup_zero_page.screen;
    // Bit 7 reports that the screen was not cleared and is not part of the mode number.
    screen.video_mode = reg_low8(out.eax) & 0x7f;
    screen.video_page = reg_high8(out.ebx);
    // Mode 7 is monochrome text, whose memory lies in a different segment.
    video_text_segment = screen.video_mode == 7 ? 0xb000 : 0xb800;
    screen.font_height = bda_read16(BDA_FONT_HEIGHT);
    screen.text_cols = (uint8_t)(forced_text_cols ? forced_text_cols : bda_read16(BDA_TEXT_COLUMNS));
    if (forced_text_lines)
        screen.text_lines = (uint8_t)forced_text_lines;
    else
        screen.text_lines = video_adapter ? (uint8_t)(bda_read8(BDA_TEXT_ROWS) + 1) : TEXT_LINES_WITHOUT_ADAPTER;
}

void probe_video_drivers(int scan_only)
{
    if (video_drivers_probed[scan_only])
        return;
    // Each of the two phases runs once; a second "scan" in the menu lists the modes already found.
    video_drivers_probed[scan_only] = 1;
    for (unsigned i = 0; i < VIDEO_DRIVER_COUNT; ++i)
        if (video_drivers[i].scan_only == (uint32_t)scan_only)
            video_driver_states[i].mode_count = video_drivers[i].probe ? (uint32_t)video_drivers[i].probe() : 0;
}

// Tries the listed modes first, then the drivers' extra number ranges. Returns -1 when no driver
// takes the number, or the driver's own nonzero result when it fails to set the mode.
int set_video_mode(uint16_t number)
{
    if (number == VIDEO_MODE_KEEP)
        return 0;
    if (number == VIDEO_MODE_NORMAL)
        number = 0x0f00;
    else if (number == VIDEO_MODE_EXTENDED)
        number = 0x0f01;
    const uint16_t m = number & ~VIDEO_MODE_RECALC;

    const video_driver *driver = nullptr;
    video_mode_info chosen = {m, 0, 0, 0};
    unsigned index = 0;
    for (unsigned i = 0; i < VIDEO_DRIVER_COUNT && !driver; ++i) {
        const video_driver_state &d = video_driver_states[i];
        for (uint32_t j = 0; j < d.mode_count; ++j) {
            const video_mode_info &e = d.modes[j];
            const bool counts = e.x || e.y;
            // A number can match the running index across all drivers, the mode's own number, or
            // its size. Entries without any size do not advance the index.
            if ((counts && m == index) || m == e.mode || m == (uint16_t)((e.y << 8) + e.x)) {
                driver = &video_drivers[i];
                chosen = e;
                break;
            }
            if (counts)
                ++index;
        }
    }
    // The number was not listed, but a driver may claim its range; it then gets the mode number
    // with the sizes at 0.
    for (unsigned i = 0; i < VIDEO_DRIVER_COUNT && !driver; ++i)
        if (m >= video_drivers[i].extra_first && m < video_drivers[i].extra_first + video_drivers[i].extra_count)
            driver = &video_drivers[i];
    if (!driver)
        return -1;
    if (int result = driver->apply_mode(&chosen))
        return result;
    // The CRTC is adjusted after the driver succeeds, since setting the mode would overwrite the
    // change.
    if (number & VIDEO_MODE_RECALC)
        recalculate_vertical_end();
    return 0;
}

// Returns a number without checking that it exists; rm_set_video tries it and comes back here when
// it is refused.
uint16_t video_mode_menu()
{
    rm_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    kbd_drain();
    for (;;) {
        const uint8_t key = kbd_read_key_timeout();
        // 0 stands for the timeout, but also for a key without an ASCII code, such as an arrow;
        // both continue with the current mode.
        if (key == 0 || key == ' ')
            return VIDEO_MODE_KEEP;
        if (key == KEY_ENTER)
            break;
        rm_putchar('\a');
    }
    for (;;) {
        list_modes();
        rm_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char input[MENU_INPUT_MAX];
        unsigned length = 0;
        for (;;) {
            const uint8_t key = kbd_read_key();
            if (key == KEY_ENTER)
                break;
            if (key == KEY_BACKSPACE) {
                if (length) {
                    --length;
                    rm_puts("\b \b");
                }
            } else if (menu_accepts(key) && length < MENU_INPUT_MAX) {
                input[length++] = (char)key;
                rm_putchar(key);
            }
        }
        rm_putchar('\n');
        if (!length)
            return VIDEO_MODE_KEEP;
        const uint32_t value = fold_menu_input(input, length);
        if (value != VIDEO_MENU_SCAN)
            return (uint16_t)value;
        probe_video_drivers(1);
    }
}

int kbd_key_pending()
{
    bios_reg_image out;
    keyboard_clock_call(0x16, 0x0100, &out);
    return !(out.eflags & EFLAGS_ZERO);
}

uint8_t kbd_read_key()
{
    bios_reg_image out;
    keyboard_clock_call(0x16, 0x0000, &out);
    return reg_low8(out.eax);
}

void kbd_drain()
{
    while (kbd_key_pending())
        kbd_read_key();
}

uint8_t rtc_seconds_bcd()
{
    bios_reg_image out;
    keyboard_clock_call(0x1a, 0x0200, &out);
    // A failed read leaves DH as passed in, which is no second of the clock.
    return out.eflags & EFLAGS_CARRY ? RTC_READ_FAILED : reg_high8(out.edx);
}

uint8_t kbd_read_key_timeout()
{
    uint8_t noted = rtc_seconds_bcd();
    for (unsigned count = MENU_WAIT_SECONDS;;) {
        if (kbd_key_pending())
            return kbd_read_key();
        const uint8_t now = rtc_seconds_bcd();
        if (now == RTC_READ_FAILED || now == noted)
            continue;
        // The first good reading after failed ones starts the count; it is no change.
        if (noted != RTC_READ_FAILED && --count == 0)
            return 0;
        noted = now;
    }
}

void rm_set_video()
{
    uint16_t number = setup_zero_page.hdr.vid_mode;
    // Starts the heap afresh, giving up whatever was allocated before the video step.
    setup_heap_ptr = SETUP_END;
    if (!graphic_mode_set)
        record_video_state();
    // Text size and segment must be recorded by now, and the save must come before any mode is
    // set, as that can erase the text.
    save_screen();
    probe_video_drivers(0);
    for (;;) {
        if (number == VIDEO_MODE_ASK)
            number = video_mode_menu();
        if (!set_video_mode(number))
            break;
        rm_printf("Undefined video mode number: %x\n", number);
        number = VIDEO_MODE_ASK;
    }
    setup_zero_page.hdr.vid_mode = number;
    vbe_read_edid();
    // The new mode may have other dimensions, and restore_screen lays out the saved text by them.
    if (!graphic_mode_set)
        record_video_state();
    restore_screen();
}
