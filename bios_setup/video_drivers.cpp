#include "bios_setup/video_drivers.h"

#include "bios_setup/bda.h"
#include "bios_setup/bios_call.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_heap.h"
#include "bios_setup/rm_string.h"
#include "bios_setup/setup_main.h"

#define VGA_MISC_OUTPUT_READ 0x3cc
#define VGA_MISC_OUTPUT_WRITE 0x3c2
#define VGA_ATTRIBUTE_PORT 0x3c0
#define VGA_GRAPHICS_PORT 0x3ce
#define DISPLAY_TYPE_VGA 1
#define DISPLAY_TYPE_VESA_GRAPHICS 0x23
#define VBE_TEXT_ATTRIBUTES_MASK 0x15  // supported, BIOS output, graphics
#define VBE_TEXT_ATTRIBUTES 0x05       // supported, BIOS output, not graphics
#define VBE_GRAPHICS_ATTRIBUTES 0x99   // supported, colour, graphics, linear frame buffer
#define BIOS_PROBE_FIRST 0x14
#define BIOS_PROBE_LAST 0x7f
#define MODE_ENTRY_HEAP_MINIMUM 8  // heap bytes an entry needs (after rounding)

vbe_controller_info vbe_controller_info_buffer;
vbe_mode_info vbe_mode_info_buffer;

namespace {

const video_mode_info cga_modes[] = {{0x0f00, 80, 25, 0}};
const video_mode_info ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
// Rows are scan lines over font height: 400 / 8 = 50, 350 / 8 = 43, 400 / 14 = 28, 480 / 16 = 30,
// 476 / 14 = 34 and 480 / 8 = 60. An EGA has 350 lines for the 8x8 font, so there id 0x0f01 means
// 43 rows.
const video_mode_info vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

enum driver_index { driver_vga, driver_vesa, driver_bios };

void int10(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, bios_reg_image *out = nullptr)
{
    bios_reg_image regs;
    bios_reg_image_init(&regs, ax, bx, cx);
    bios_call(0x10, &regs, out);
}

// A heap entry for a probe's list; the list grows contiguously from the even heap start.
void list_add(uint16_t mode, uint16_t x, uint16_t y, uint16_t depth)
{
    video_mode_info *e = (video_mode_info *)rm_arch_segment_pointer(rm_heap_alloc(sizeof(video_mode_info), 2));
    *e = {mode, x, y, depth};
}

// 1 when some driver lists a mode with this id.
int video_mode_defined(uint16_t id)
{
    for (const video_driver_state &d : video_driver_states)
        for (uint32_t i = 0; i < d.mode_count; ++i)
            if (d.modes[i].mode == id)
                return 1;
    return 0;
}

const video_mode_info *heap_list_start()
{
    // Rounds up to the alignment list_add asks for, so the address taken here is where the first
    // entry lands: 0x1235 becomes 0x1236, 0x1236 stays.
    setup_heap_ptr = (setup_heap_ptr + 1) & ~1u;
    return (const video_mode_info *)rm_arch_segment_pointer(setup_heap_ptr);
}

bool read_vbe_mode(uint16_t number)
{
    // Cleared so that fields the BIOS leaves unwritten read as 0, not as the previous mode's;
    // vbe_geometry_valid then turns the mode down.
    rm_memset(&vbe_mode_info_buffer, 0, sizeof vbe_mode_info_buffer);
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x4f01, 0, number);
    regs.edi = rm_arch_segment_offset(&vbe_mode_info_buffer);
    bios_call(0x10, &regs, &out);
    return reg_low16(out.eax) == VBE_SUCCESS;
}

bool vbe_is_text(const vbe_mode_info &info)
{
    return (info.attributes & VBE_TEXT_ATTRIBUTES_MASK) == VBE_TEXT_ATTRIBUTES;
}

// A mode whose geometry or frame buffer the BIOS reports as nothing cannot be described
// to the kernel: it is neither listed nor set.
bool vbe_geometry_valid(const vbe_mode_info &info, bool text)
{
    if (!info.x_resolution || !info.y_resolution)
        return false;
    return text || (info.bits_per_pixel && info.bytes_per_scan_line && info.phys_base_ptr);
}

}  // namespace

uint16_t vga_crtc_port()
{
    return rm_port_table.read8(VGA_MISC_OUTPUT_READ) & 1 ? 0x3d4 : 0x3b4;
}

uint8_t vga_index_read(uint16_t port, uint8_t index)
{
    rm_port_table.write8(index, port);
    return rm_port_table.read8((uint16_t)(port + 1));
}

void vga_index_write(uint8_t value, uint16_t port, uint8_t index)
{
    // One word write reaches both ports: the low byte goes to the index port, the high byte to the
    // data port after it. Value 0x3e for index 0x07 goes out as 0x3e07.
    rm_port_table.write16((uint16_t)(value << 8 | index), port);
}

void vga_load_8x8_font()
{
    int10(0x1112);
    int10(0x1200, 0x20);
    int10(0x1201, 0x34);  // cursor emulation off
    int10(0x0100, 0, 0x0607);
}

void vga_load_8x14_font()
{
    int10(0x1111);
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0b0c);
}

void vga_program_480_lines()
{
    // Pairs of index and value. Register 0x11 comes first because its bit 7 write-protects
    // registers 0 to 7; 0x0c clears it, and without that the values for 0x06 and 0x07 would not
    // take hold.
    static const uint8_t registers[][2] = {
        {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    const uint16_t crtc = vga_crtc_port();
    for (const auto &r : registers)
        vga_index_write(r[1], crtc, r[0]);
    const uint8_t misc = rm_port_table.read8(VGA_MISC_OUTPUT_READ);
    // Keeps the CRTC address bit and the clock select, and sets both sync polarity bits, by which
    // the monitor recognises 480 lines: 0x67 becomes 0xe7.
    rm_port_table.write8((uint8_t)((misc & 0x0d) | 0xe2), VGA_MISC_OUTPUT_WRITE);
}

void vga_program_vertical_end(uint32_t lines)
{
    const uint16_t crtc = vga_crtc_port();
    // Bit 1 of register 0x07 is bit 8 of the display end and is fixed at 1 here, so lines must lie
    // in 257 to 512: 476 gives 475 = 0x1db, and 0xdb goes to register 0x12.
    vga_index_write(0x3e, crtc, 0x07);
    vga_index_write((uint8_t)(lines - 1), crtc, 0x12);
}

int vga_list_modes()
{
    bios_reg_image out;
    int10(0x1200, 0x10, 0, &out);
    screen_info &screen = setup_zero_page.screen;
    screen.ega_info_bx = reg_low16(out.ebx);
    video_driver_state &state = video_driver_states[driver_vga];
    // BL coming back as the 0x10 passed in means that no EGA or VGA BIOS answered.
    if (reg_low8(out.ebx) == 0x10) {
        video_adapter = 0;
    } else {
        int10(0x1a00, 0, 0, &out);
        // AL echoes the function number only where function 0x1a exists, which tells a VGA from an
        // EGA.
        if (reg_low8(out.eax) == 0x1a) {
            video_adapter = 2;
            screen.display_type = DISPLAY_TYPE_VGA;
        } else {
            video_adapter = 1;
        }
    }
    switch (video_adapter) {
    case 0:
        state = {"CGA/MDA/HGC", cga_modes, 1};
        break;
    case 1:
        state = {"EGA", ega_modes, 2};
        break;
    default:
        state = {"VGA", vga_modes, sizeof vga_modes / sizeof vga_modes[0]};
        break;
    }
    return (int)state.mode_count;
}

int vga_apply_mode(const video_mode_info *entry)
{
    bios_reg_image out;
    int10(0x0f00, 0, 0, &out);
    // Starts from a plain 80 x 25 mode, mono staying mono, so the cases below only add to it;
    // 0x0f00 needs nothing more.
    int10(reg_low8(out.eax) == 7 ? 0x0007 : 0x0003);
    screen_restore_wanted = 1;
    forced_text_cols = entry->x;
    forced_text_lines = entry->y;
    switch (entry->mode) {
    case 0x0f01:
        vga_load_8x8_font();
        break;
    case 0x0f02:
        int10(0x1201, 0x30);  // 350 scan lines
        // The scan-line choice takes effect at the next mode set, hence this second one.
        int10(0x0003);
        vga_load_8x8_font();
        break;
    case 0x0f03:
        vga_load_8x14_font();
        break;
    case 0x0f05:
        vga_program_480_lines();
        vga_program_vertical_end(480);
        break;
    case 0x0f06:
        vga_program_480_lines();
        vga_load_8x14_font();
        vga_program_vertical_end(476);
        break;
    case 0x0f07:
        vga_program_480_lines();
        vga_load_8x8_font();
        vga_program_vertical_end(480);
        break;
    }
    return 0;
}

int vbe_list_modes()
{
    const video_mode_info *list = heap_list_start();
    video_driver_states[driver_vesa] = {"VESA", list, 0};

    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x4f00);
    regs.edi = rm_arch_segment_offset(&vbe_controller_info_buffer);
    bios_call(0x10, &regs, &out);
    const vbe_controller_info &info = vbe_controller_info_buffer;
    if (reg_low16(out.eax) != VBE_SUCCESS || rm_memcmp(info.signature, "VESA", 4) || info.version <= 0x0101)
        return 0;

    int count = 0;
    // A list without its end mark stops at the end of its segment, not beyond.
    for (uint32_t at = info.mode_list_offset; at + 2 <= 0x10000; at += 2) {
        // Loaded again on each turn, so that the read does not depend on FS surviving the BIOS
        // call in read_vbe_mode.
        rm_arch_write_fs(info.mode_list_segment);
        const uint16_t number = (uint16_t)(rm_arch_fs_read8(at) | rm_arch_fs_read8(at + 1) << 8);
        if (number == 0xffff || rm_heap_free() < MODE_ENTRY_HEAP_MINIMUM)
            break;
        if (number > 0x1ff || !read_vbe_mode(number))
            continue;
        const vbe_mode_info &mode = vbe_mode_info_buffer;
        const bool text = vbe_is_text(mode);
        if (!text && ((mode.attributes & VBE_GRAPHICS_ATTRIBUTES) != VBE_GRAPHICS_ATTRIBUTES ||
                      (mode.memory_model != 4 && mode.memory_model != 6) || mode.planes != 1))
            continue;
        if (!vbe_geometry_valid(mode, text))
            continue;
        // Mode 0x118 is listed as 0x318; vbe_apply_mode subtracts the 0x200 again. Depth 0 marks
        // text.
        list_add((uint16_t)(0x200 + number), mode.x_resolution, mode.y_resolution, text ? 0 : mode.bits_per_pixel);
        ++count;
    }
    video_driver_states[driver_vesa].mode_count = (uint32_t)count;
    return count;
}

int vbe_apply_mode(const video_mode_info *entry)
{
    uint16_t vbe = (uint16_t)(entry->mode - 0x200);
    // The shared buffer holds whichever mode was read last, so this one is read again.
    if (!read_vbe_mode(vbe))
        return -1;
    const vbe_mode_info &mode = vbe_mode_info_buffer;
    const bool text = vbe_is_text(mode);
    if (!text) {
        if ((mode.attributes & VBE_GRAPHICS_ATTRIBUTES) != VBE_GRAPHICS_ATTRIBUTES)
            return -1;
        vbe |= VBE_MODE_LINEAR;
    }
    if (!vbe_geometry_valid(mode, text))
        return -1;
    bios_reg_image out;
    int10(0x4f02, vbe, 0, &out);
    if (reg_low16(out.eax) != VBE_SUCCESS)
        return -1;
    graphic_mode_set = !text;
    if (text) {
        forced_text_cols = entry->x;
        forced_text_lines = entry->y;
        screen_restore_wanted = 1;
        return 0;
    }

    screen_info &screen = setup_zero_page.screen;
    screen.display_type = DISPLAY_TYPE_VESA_GRAPHICS;
    screen.vesa_mode_attributes = mode.attributes;
    screen.fb_line_length = mode.bytes_per_scan_line;
    screen.fb_width = mode.x_resolution;
    screen.fb_height = mode.y_resolution;
    screen.fb_depth = mode.bits_per_pixel;
    screen.fb_pages = mode.image_pages;
    screen.fb_base = mode.phys_base_ptr;
    // Copies size and position of red, green, blue and reserved in one go, so the eight bytes from
    // red_bits on must keep that order.
    rm_memcpy(&screen.red_bits, mode.colour_fields, sizeof mode.colour_fields);
    screen.fb_size = vbe_controller_info_buffer.total_memory;

    if (mode.bits_per_pixel <= 8) {
        // A palette mode: the DAC's width, 8 bits when the BIOS can switch it.
        uint8_t dac_bits = 6;
        if (vbe_controller_info_buffer.capabilities & 1) {
            int10(0x4f08, 0x0800, 0, &out);
            if (reg_low16(out.eax) == VBE_SUCCESS)
                dac_bits = reg_high8(out.ebx);
        }
        screen.red_bits = screen.green_bits = screen.blue_bits = screen.reserved_bits = dac_bits;
        screen.red_shift = screen.green_shift = screen.blue_shift = screen.reserved_shift = 0;
    }

    // The protected-mode interface is optional: the mode is already set, so a refusal leaves these
    // fields alone and still returns 0.
    int10(0x4f0a, 0, 0, &out);
    if (reg_low16(out.eax) == VBE_SUCCESS) {
        screen.vbe_pm_segment = out.es;
        screen.vbe_pm_offset = reg_low16(out.edi);
    }
    return 0;
}

// Judges success by asking for the current mode afterwards instead of relying on the set call.
// When the mode did not take, the screen goes back to screen_info's video_mode, which must
// therefore be filled in beforehand.
int bios_video_set_mode(uint8_t mode)
{
    bios_reg_image out;
    int10(mode);
    int10(0x0f00, 0, 0, &out);
    screen_restore_wanted = 1;
    const uint8_t now = reg_low8(out.eax) & 0x7f;
    if (now == mode)
        return 0;
    const uint8_t start_mode = setup_zero_page.screen.video_mode;
    if (start_mode != now)
        int10(start_mode);
    return -1;
}

int bios_video_apply_mode(const video_mode_info *entry)
{
    // The cast drops the 0x100 of the listed id: 0x0154 sets mode 0x54.
    return bios_video_set_mode((uint8_t)entry->mode);
}

int bios_video_probe()
{
    if (video_adapter != 1 && video_adapter != 2)
        return 0;
    const uint8_t start_mode = setup_zero_page.screen.video_mode;
    const uint16_t crtc = vga_crtc_port();
    const video_mode_info *list = heap_list_start();
    video_driver_states[driver_bios] = {"BIOS", list, 0};
    int count = 0;
    for (unsigned m = BIOS_PROBE_FIRST; m <= BIOS_PROBE_LAST; ++m) {
        if (rm_heap_free() < MODE_ENTRY_HEAP_MINIMUM)
            break;
        // Ids already listed by a driver are skipped before the mode is tried, as trying means
        // really switching the screen.
        if (video_mode_defined((uint16_t)(0x100 + m)) || bios_video_set_mode((uint8_t)m))
            continue;
        // Graphics modes and modes whose cursor does not start at 0 are not text modes.
        if ((vga_index_read(VGA_ATTRIBUTE_PORT, 0x10) & 1) || (vga_index_read(VGA_GRAPHICS_PORT, 0x06) & 1))
            continue;
        if (vga_index_read(crtc, 0x0f) != 0)
            continue;
        list_add((uint16_t)(0x100 + m), bda_read16(BDA_TEXT_COLUMNS), (uint16_t)(bda_read8(BDA_TEXT_ROWS) + 1), 0);
        ++count;
    }
    video_driver_states[driver_bios].mode_count = (uint32_t)count;
    bios_video_set_mode(start_mode);
    return count;
}

void vbe_read_edid()
{
    rm_memset(setup_zero_page.edid_info, EDID_FILL, sizeof setup_zero_page.edid_info);
    // The version comes from the VESA probe; a block that is still all zero ends here too.
    if (vbe_controller_info_buffer.version < 0x0200)
        return;
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x4f15);
    regs.es = 0;
    regs.edi = 0;
    bios_call(0x10, &regs, &out);
    if (reg_low16(out.eax) != VBE_SUCCESS)
        return;
    // Set up afresh, because the query above needed ES:DI zero and this call needs the buffer's
    // address.
    bios_reg_image_init(&regs, 0x4f15, 1);
    regs.edi = rm_arch_segment_offset(setup_zero_page.edid_info);
    bios_call(0x10, &regs, nullptr);
}
