#include "bios_setup/video.h"

#include "bios_setup/bios_call.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/setup_main.h"

#define BDA_TEXT_COLUMNS 0x44a  // u16, segment 0
#define BDA_FONT_HEIGHT 0x485   // u16
#define TEXT_LINES_WITHOUT_ADAPTER 25

namespace {

uint16_t bda_read16(uint32_t offset)
{
    const uint16_t saved = rm_arch_read_fs();
    rm_arch_write_fs(0);
    const uint16_t value = (uint16_t)(rm_arch_fs_read8(offset) | rm_arch_fs_read8(offset + 1) << 8);
    rm_arch_write_fs(saved);
    return value;
}

}  // namespace

void record_cursor_position()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs);
    regs.eax = 0x0300;
    regs.ebx = 0;
    bios_call(0x10, &regs, &out);
    screen_info &screen = setup_zero_page.screen;
    screen.cursor_x = reg_low8(out.edx);
    screen.cursor_y = reg_high8(out.edx);
    const uint8_t start = reg_high8(out.ecx), end = reg_low8(out.ecx);
    if ((start & 0x20) || (end & 0x1f) < (start & 0x1f))
        screen.cursor_flags |= 1;
}

void record_video_state()
{
    record_cursor_position();
    bios_reg_image regs, out;
    bios_reg_image_init(&regs);
    regs.eax = 0x0f00;
    bios_call(0x10, &regs, &out);
    screen_info &screen = setup_zero_page.screen;
    screen.video_mode = reg_low8(out.eax) & 0x7f;
    screen.video_page = reg_high8(out.ebx);
    screen.font_height = bda_read16(BDA_FONT_HEIGHT);
    screen.text_cols = (uint8_t)bda_read16(BDA_TEXT_COLUMNS);
    // Without a probed adapter the BIOS data area's line count is not trusted.
    screen.text_lines = TEXT_LINES_WITHOUT_ADAPTER;
}

void rm_set_video()
{
    record_video_state();
}
