// The video step against a fake video BIOS: the drivers' mode lists, mode numbers and
// what they set, the menu's keys, screen_info for text and frame-buffer modes, the screen
// kept across a change, and the EDID block.
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bios_setup/bda.h"
#include "bios_setup/video.h"
#include "bios_setup/video_drivers.h"
#include "tests/unit/bios_setup/setup_fixture.h"

// Kept outside the unnamed namespace so that std::vector's comparison finds it through the
// namespace of its argument.
inline bool operator==(const video_mode_info &a, const video_mode_info &b)
{
    return a.mode == b.mode && a.x == b.x && a.y == b.y && a.depth == b.depth;
}

namespace {

// Linear address 0xc0100. The offset also fixes how many numbers fit before the segment ends:
// (0x10000 - 0x100) / 2 = 32640.
const uint16_t mode_list_segment = 0xc000, mode_list_offset = 0x0100;

// The defaults describe a mode that the driver accepts, so a test overrides just the property that
// should get a mode refused.
struct vesa_mode {
    uint16_t attributes = 0x9b;  // supported, BIOS output, colour, graphics, linear
    uint16_t x = 1024, y = 768;
    uint8_t bpp = 32, planes = 1, memory_model = 6;
    uint32_t base = 0xfd000000;
    // 1024 pixels of 4 bytes.
    uint16_t line = 4096;
};

// A VGA BIOS with VBE: text modes 3 and 7 and a few BIOS modes, VESA modes by number.
struct video_bios {
    uint8_t mode = 3;
    uint8_t ega_bl = 0x00;  // BL after AX = 0x1200: 0x10 means no EGA
    uint8_t dcc_al = 0x1a;  // AL after AX = 0x1a00: 0x1a means VGA
    uint16_t vbe_version = 0x0300;
    uint32_t capabilities = 0;
    bool ddc = true;
    bool dac_switch = true;
    std::map<uint16_t, vesa_mode> vesa;
    std::vector<uint16_t> vesa_list;  // what 4F00h lists (0xffff appended unless unterminated)
    bool unterminated = false;
    std::vector<uint8_t> bios_modes = {3, 7, 0x13, 0x20, 0x21};  // modes AH = 0 takes
    std::vector<uint16_t> vbe_set;
    std::deque<uint8_t> early_keys;  // typed before the menu: drained
    std::deque<uint8_t> keys;        // typed once the menu waits (reads the clock)
    bool waiting = false;
    uint8_t seconds = 0;
    // A clock that fails every other reading (carry set, DH as passed in), and a keyboard
    // BIOS whose AH = 0x01 returns with the flags as it found them when no key is waiting.
    bool clock_fails_every_other = false;
    bool keyboard_leaves_flags = false;
    unsigned clock_readings = 0, key_reads = 0;
    // How deep below SP the setup's stack reaches while a character goes to the teletype
    // (0: not modelled); the bytes there are overwritten as a real stack would.
    uint32_t teletype_stack_depth = 0;
    uint16_t cursor = 0x0510;  // row 5, column 16

    void install()
    {
        fake_bios.bios = [this](uint8_t n, bios_reg_image &r) { answer(n, r); };
        set_bda(80, 25, 16);
    }
    static void set_bda(uint16_t cols, uint8_t lines, uint16_t font)
    {
        std::memcpy(&fake_bios.linear[BDA_TEXT_COLUMNS], &cols, 2);
        fake_bios.linear[BDA_TEXT_ROWS] = (uint8_t)(lines - 1);
        std::memcpy(&fake_bios.linear[BDA_FONT_HEIGHT], &font, 2);
    }
    void answer(uint8_t n, bios_reg_image &r)
    {
        const uint16_t ax = (uint16_t)r.eax;
        const uint8_t ah = (uint8_t)(ax >> 8);
        if (n == 0x16) {
            std::deque<uint8_t> &queue = early_keys.empty() && waiting ? keys : early_keys;
            if (ah == 0x01) {
                if (!queue.empty())
                    r.eflags &= ~EFLAGS_ZERO;
                else if (!keyboard_leaves_flags)
                    r.eflags |= EFLAGS_ZERO;
            } else if (ah == 0x00) {
                ++key_reads;
                if (!queue.empty()) {
                    r.eax = queue.front();
                    queue.pop_front();
                }
            }
            return;
        }
        if (n == 0x1a && ah == 0x02) {
            waiting = true;
            if (clock_fails_every_other && clock_readings++ % 2)
                return;
            r.eflags &= ~EFLAGS_CARRY;
            r.edx = (uint32_t)(++seconds) << 8;  // a new second at every good reading
            return;
        }
        if (n != 0x10)
            return;
        if (ah == 0x0e && teletype_stack_depth)
            std::memset(&fake_bios.segment[fake_bios.sp - teletype_stack_depth], 0xcc, teletype_stack_depth);
        if (ah == 0x00) {
            for (uint8_t m : bios_modes)
                if (m == (ax & 0x7f))
                    mode = m;
        } else if (ah == 0x0f) {
            r.eax = mode;
            r.ebx = 0;
        } else if (ah == 0x03) {
            r.edx = cursor;
            r.ecx = 0x0607;
        } else if (ah == 0x02) {
            cursor = (uint16_t)r.edx;
        } else if (ax == 0x1200 && (uint8_t)r.ebx == 0x10) {
            r.ebx = ega_bl == 0x10 ? 0x0010 : 0x0003;
        } else if (ax == 0x1a00) {
            r.eax = dcc_al;
        } else if (ax == 0x4f00) {
            auto *info = (vbe_controller_info *)fake_bios_pointer((uint16_t)r.es, r.edi);
            std::memcpy(info->signature, "VESA", 4);
            info->version = vbe_version;
            info->capabilities = capabilities;
            info->mode_list_offset = mode_list_offset;
            info->mode_list_segment = mode_list_segment;
            info->total_memory = 256;
            std::vector<uint16_t> list = vesa_list;
            if (!unterminated)
                list.push_back(0xffff);
            std::memcpy(fake_bios_pointer(mode_list_segment, mode_list_offset), list.data(), list.size() * 2);
            r.eax = VBE_SUCCESS;
        } else if (ax == 0x4f01) {
            auto it = vesa.find((uint16_t)r.ecx);
            if (it == vesa.end())
                return;
            auto *info = (vbe_mode_info *)fake_bios_pointer((uint16_t)r.es, r.edi);
            const vesa_mode &m = it->second;
            info->attributes = m.attributes;
            info->x_resolution = m.x;
            info->y_resolution = m.y;
            info->bits_per_pixel = m.bpp;
            info->planes = m.planes;
            info->memory_model = m.memory_model;
            info->phys_base_ptr = m.base;
            info->bytes_per_scan_line = m.line;
            info->image_pages = 3;
            const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
            std::memcpy(info->colour_fields, colours, 8);
            r.eax = VBE_SUCCESS;
        } else if (ax == 0x4f02) {
            vbe_set.push_back((uint16_t)r.ebx);
            r.eax = VBE_SUCCESS;
        } else if (ax == 0x4f08 && dac_switch) {
            r.eax = VBE_SUCCESS;
            r.ebx = 0x0800;
        } else if (ax == 0x4f0a) {
            r.eax = VBE_SUCCESS;
            r.es = 0xc000;
            r.edi = 0x1234;
        } else if (ax == 0x4f15 && ddc) {
            if ((uint8_t)r.ebx == 1)
                for (int i = 0; i < 128; ++i)
                    ((uint8_t *)fake_bios_pointer((uint16_t)r.es, r.edi))[i] = (uint8_t)i;
            r.eax = VBE_SUCCESS;
        }
    }
};

// Clears the video code's own globals, which setup_state_reset() does not touch. Mode lists, the
// probed marks or a saved screen would otherwise carry over from one test to the next.
void video_state_reset()
{
    graphic_mode_set = screen_restore_wanted = forced_text_cols = forced_text_lines = video_adapter = 0;
    std::memset(video_driver_states, 0, sizeof video_driver_states);
    std::memset(&vbe_controller_info_buffer, 0, sizeof vbe_controller_info_buffer);
    std::memset(&vbe_mode_info_buffer, 0, sizeof vbe_mode_info_buffer);
    saved_screen = {};
    video_text_segment = 0;
    video_drivers_probed[0] = video_drivers_probed[1] = 0;
}

class SetupVideo : public SetupTest {
  protected:
    video_bios bios;
    // Tests also call this between rows, so it has to bring back the full starting state. Changes
    // to bios therefore come after the call.
    void SetUp() override
    {
        SetupTest::SetUp();
        video_state_reset();
        bios = video_bios{};
        bios.install();
        setup_zero_page.hdr.loadflags = LOADFLAG_HEAP_OK;
        // The reset leaves the heap empty. The mode lists and the saved screen are taken from it,
        // and 80 x 25 cells alone need 4000 bytes.
        setup_heap_end = 0xf000;
    }
    void run_step(uint16_t vid_mode)
    {
        setup_zero_page.hdr.vid_mode = vid_mode;
        rm_set_video();
    }
    // Index 0 is the VGA driver and 1 the VESA driver. The entries are copied out, so the result
    // does not depend on later changes to the heap.
    std::vector<video_mode_info> listed(int driver) const
    {
        const video_driver_state &d = video_driver_states[driver];
        return {d.modes, d.modes + d.mode_count};
    }
};

TEST_F(SetupVideo, VgaListByAdapter)
{
    // The EGA question comes first and the VGA question second: with BL still 0x10 the answer 0x1a
    // in the first row no longer counts.
    struct row {
        uint8_t ega_bl, dcc_al;
        const char *name;
        uint32_t count, adapter, display_type;
    } rows[] = {
        {0x10, 0x1a, "CGA/MDA/HGC", 1, 0, 0},
        {0x00, 0x00, "EGA", 2, 1, 0},
        {0x00, 0x1a, "VGA", 7, 2, 1},
    };
    for (const row &r : rows) {
        SetUp();
        bios.ega_bl = r.ega_bl;
        bios.dcc_al = r.dcc_al;
        EXPECT_EQ(vga_list_modes(), (int)r.count) << r.name;
        EXPECT_STREQ(video_driver_states[0].name, r.name);
        EXPECT_EQ(video_adapter, r.adapter) << r.name;
        EXPECT_EQ(setup_zero_page.screen.display_type, r.display_type) << r.name;
    }
}

TEST_F(SetupVideo, VesaListsTextAndLinearGraphicsModesOnly)
{
    bios.vesa[0x101] = {};                                                 // listed: 1024 x 768 x 32
    bios.vesa[0x102] = {.attributes = 0x07, .x = 132, .y = 43, .bpp = 4};  // a text mode
    bios.vesa[0x103] = {.attributes = 0x03, .x = 80, .y = 25};             // text without BIOS output
    bios.vesa[0x104] = {.planes = 4};                                      // planar
    bios.vesa[0x105] = {.memory_model = 3};                                // not packed pixel / direct colour
    bios.vesa[0x106] = {.attributes = 0x1b};                               // no linear frame buffer
    bios.vesa[0x107] = {.base = 0};                                        // no frame buffer address
    bios.vesa[0x108] = {.x = 0};                                           // no geometry
    bios.vesa[0x200] = {};                                                 // beyond 0x1ff
    // 0x109 is listed but not described, so 4F01h fails for it.
    bios.vesa_list = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x200, 0x109};
    EXPECT_EQ(vbe_list_modes(), 2);
    // A VESA mode's number is its VBE number plus 0x200: 0x101 becomes 0x301. A text mode gets
    // depth 0 whatever the BIOS reports for it, here 4 bits.
    const std::vector<video_mode_info> expected = {{0x301, 1024, 768, 32}, {0x302, 132, 43, 0}};
    EXPECT_EQ(listed(1), expected);
}

TEST_F(SetupVideo, VesaListIsBoundedByTheHeapAndTheVersion)
{
    for (uint16_t m = 0x100; m < 0x110; ++m) {
        bios.vesa[m] = {};
        bios.vesa_list.push_back(m);
    }
    // Room for two entries and 7 bytes more, which do not hold a third. The list ends there
    // instead of running past the heap.
    setup_heap_end = setup_heap_ptr + 2 * sizeof(video_mode_info) + 7;
    EXPECT_EQ(vbe_list_modes(), 2);

    SetUp();
    // Version 1.1 is too old, so the mode is not listed although it is otherwise acceptable.
    bios.vbe_version = 0x0101;
    bios.vesa[0x101] = {};
    bios.vesa_list = {0x101};
    EXPECT_EQ(vbe_list_modes(), 0);
}

// The stack below the heap's end: a VESA list that fills the heap to its end survives the
// menu printing it, and the last entry is the one set. Under GRUB's linux16 (SeaBIOS) a
// line printed through the teletype took the print buffer and 364 bytes more of stack.
TEST_F(SetupVideo, TheMenuKeepsItsStackAboveAFullHeap)
{
    const uint32_t frames_below_the_buffer = 364;
    bios.teletype_stack_depth = RM_PRINTF_BUFFER_SIZE + frames_below_the_buffer;
    fake_bios.sp = 0x7800;
    setup_heap_end = fake_bios.sp - SETUP_STACK_SIZE;  // as the main sequence sets it
    for (uint16_t m = 0; m < 0x1a0; ++m) {
        bios.vesa[m] = {.x = (uint16_t)(640 + m), .y = 480};
        bios.vesa_list.push_back(m);
    }
    // ENTER, then index 0x152: the last of 7 VGA and 332 VESA entries.
    bios.keys = {0x0d, '1', '5', '2', 0x0d};
    run_step(VIDEO_MODE_ASK);
    EXPECT_LE(rm_heap_free(), 7);
    const std::vector<video_mode_info> vesa = listed(1);
    ASSERT_EQ(vesa.size(), 332u);
    for (uint16_t i = 0; i < vesa.size(); ++i)
        EXPECT_EQ(vesa[i], (video_mode_info{(uint16_t)(0x200 + i), (uint16_t)(640 + i), 480, 32})) << i;
    EXPECT_EQ(bios.vbe_set, std::vector<uint16_t>{0x4000 + 331});
    EXPECT_EQ(setup_zero_page.hdr.vid_mode, 0x152);
}

TEST_F(SetupVideo, AnUnterminatedVesaListStopsAtItsSegmentsEnd)
{
    // Numbers the BIOS does not describe fill the segment to its end; the fake aborts on
    // a read beyond it.
    bios.vesa_list.assign((0x10000 - mode_list_offset) / 2, 0x1f0);
    bios.unterminated = true;
    EXPECT_EQ(vbe_list_modes(), 0);
}

TEST_F(SetupVideo, ModeNumbersAndWhatTheySet)
{
    bios.vesa[0x144] = {};
    bios.vesa_list = {0x144};
    // A number is an index into the joined lists, a listed mode's own number, or lines and columns
    // in two bytes. Indexes 0 to 6 are the VGA modes, so 7 is the first VESA mode. 0x3c50 is 60
    // lines by 80 columns. Taking off 0x100 gives a BIOS mode and taking off 0x200 a VBE mode:
    // 0x0344 is VBE 0x144, set as 0x4144 with the linear frame buffer bit.
    struct row {
        const char *what;
        uint16_t number;
        int result;
        uint8_t mode_after;
        uint32_t forced_lines;
        std::vector<uint16_t> vbe_set;
    } rows[] = {
        {"normal", 0xffff, 0, 3, 25, {}},
        {"extended", 0xfffe, 0, 3, 50, {}},
        {"keep", 0x0f04, 0, 3, 0, {}},
        {"index 2: VGA 80 x 43", 2, 0, 3, 43, {}},
        {"index 7: the first VESA mode", 7, 0, 3, 0, {0x4144}},
        {"lines and columns of a listed mode", 0x3c50, 0, 3, 60, {}},
        {"a VBE number", 0x0344, 0, 3, 0, {0x4144}},
        {"a BIOS mode through its extra range", 0x0113, 0, 0x13, 0, {}},
        {"undefined", 0x0f09, -1, 3, 0, {}},
        {"beyond every range", 0x0500, -1, 3, 0, {}},
    };
    for (const row &r : rows) {
        SetUp();
        bios.vesa[0x144] = {};
        bios.vesa_list = {0x144};
        // The drivers read the adapter's lists here, so the BIOS has to be filled in before.
        probe_video_drivers(0);
        EXPECT_EQ(set_video_mode(r.number) != 0, r.result != 0) << r.what;
        EXPECT_EQ(bios.mode, r.mode_after) << r.what;
        EXPECT_EQ(forced_text_lines, r.forced_lines) << r.what;
        EXPECT_EQ(bios.vbe_set, r.vbe_set) << r.what;
        // Keeping the mode and refusing a number must both leave the screen alone, and a mode set
        // through AH = 0 could clear it.
        if (r.number == VIDEO_MODE_KEEP || r.result) {
            EXPECT_TRUE(fake_bios_calls_of(0x10, 0x0000, false).empty()) << r.what;
        }
    }
}

TEST_F(SetupVideo, RecalculatingTheVerticalEnd)
{
    probe_video_drivers(0);
    // Bit 0 of port 0x3cc set means colour, with the CRT controller at 0x3d4. Its registers read
    // 0xff, so the bits that the code clears show up in what it writes.
    fake_bios.port_in = [](uint16_t port, uint8_t *value) {
        *value = port == 0x3cc ? 0x01 : port == 0x3d5 ? 0xff : 0;
        return port == 0x3cc || port == 0x3d5;
    };
    fake_bios.linear[BDA_FONT_HEIGHT] = 8;
    // Bit 15 asks for the recalculation and 0x0f01 is the 80 x 50 mode.
    ASSERT_EQ(set_video_mode(0x8f01), 0);
    // 50 lines of 8 scan lines: end 399 = 0x18f; bit 8 goes to bit 1 of register 7.
    std::map<uint8_t, uint8_t> last;
    for (const auto &w : fake.port_writes)
        if (w.port == 0x3d4 && w.width == 16)
            last[(uint8_t)w.value] = (uint8_t)(w.value >> 8);
    // Bit 7 is cleared, which lifts the write protection of registers 0 to 7. Register 7 is among
    // those changed.
    EXPECT_EQ(last[0x11], 0x7f);
    EXPECT_EQ(last[0x12], 0x8f);
    // The mask clears bits 1 and 6, which hold bits 8 and 9 of the end. Bit 9 of 399 is 0, so bit
    // 6 stays clear.
    EXPECT_EQ(last[0x07], (0xff & 0xbd) | 0x02);
}

TEST_F(SetupVideo, VgaTimingRegisters)
{
    fake_bios.port_in = [](uint16_t port, uint8_t *value) {
        *value = port == 0x3cc ? 0x67 : 0;
        return port == 0x3cc;
    };
    // The end is 476 - 1 = 475 = 0x1db: 0xdb goes to register 0x12 and bit 8 to bit 1 of register
    // 7, which makes 0x3e.
    vga_program_vertical_end(476);
    vga_program_480_lines();
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (const auto &w : fake.port_writes)
        writes.push_back({w.port, w.value});
    // Compared in order, not just by final value. The second function starts with register 0x11,
    // whose clear bit 7 opens registers 6 and 7 for the writes that follow. The last entry puts
    // the 0x67 read from 0x3cc back through port 0x3c2 as 0xe7.
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {0x3d4, 0x3e07}, {0x3d4, 0xdb12}, {0x3d4, 0x0c11}, {0x3d4, 0x0b06}, {0x3d4, 0x3e07},
        {0x3d4, 0xea10}, {0x3d4, 0xdf12}, {0x3d4, 0xe715}, {0x3d4, 0x0416}, {0x3c2, 0xe7},
    };
    EXPECT_EQ(writes, expected);
}

TEST_F(SetupVideo, ALinearFrameBufferModeInScreenInfo)
{
    bios.vesa[0x118] = {.x = 1024, .y = 768, .bpp = 32, .base = 0xfd000000, .line = 4096};
    bios.vesa_list = {0x118};
    run_step(0x318);
    EXPECT_EQ(bios.vbe_set, std::vector<uint16_t>{0x4118});
    const screen_info &s = setup_zero_page.screen;
    EXPECT_EQ(setup_zero_page.hdr.vid_mode, 0x318);
    EXPECT_EQ(graphic_mode_set, 1u);
    // The type for a linear frame buffer; the kernel picks its frame buffer handling by it.
    EXPECT_EQ(s.display_type, 0x23);
    EXPECT_EQ(s.fb_width, 1024);
    EXPECT_EQ(s.fb_height, 768);
    EXPECT_EQ(s.fb_depth, 32);
    EXPECT_EQ(s.fb_base, 0xfd000000u);
    EXPECT_EQ(s.fb_line_length, 4096);
    EXPECT_EQ(s.fb_pages, 3);
    // In units of 64 KiB as the controller reports it, so 256 is 16 MiB.
    EXPECT_EQ(s.fb_size, 256u);
    EXPECT_EQ(s.vesa_mode_attributes, 0x9b);
    const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(std::memcmp(&s.red_bits, colours, 8), 0);
    // The protected-mode interface that 4F0Ah returned in ES:DI.
    EXPECT_EQ(s.vbe_pm_segment, 0xc000);
    EXPECT_EQ(s.vbe_pm_offset, 0x1234);
    EXPECT_EQ(s.fb_capabilities | s.fb_base_high, 0u);
}

TEST_F(SetupVideo, PaletteModesGetTheDacWidth)
{
    // Bit 0 of the capabilities says that the DAC can be switched to 8 bits. The width becomes 8
    // when the switch then succeeds; without the bit or after a failed call it is 6.
    struct row {
        uint32_t capabilities;
        bool dac_switch;
        uint8_t bits;
    } rows[] = {{0, true, 6}, {1, true, 8}, {1, false, 6}};
    for (const row &r : rows) {
        SetUp();
        bios.capabilities = r.capabilities;
        bios.dac_switch = r.dac_switch;
        bios.vesa[0x105] = {.x = 1024, .y = 768, .bpp = 8, .memory_model = 4, .line = 1024};
        bios.vesa_list = {0x105};
        run_step(0x305);
        const screen_info &s = setup_zero_page.screen;
        // The mode's own colour fields say 8 bits at 16, 8, 0 and 24, which means nothing for a
        // palette. The DAC width replaces all four sizes and the positions become 0.
        EXPECT_EQ(s.red_bits, r.bits);
        EXPECT_EQ(s.reserved_bits, r.bits);
        EXPECT_EQ(s.red_shift | s.green_shift | s.blue_shift | s.reserved_shift, 0);
    }
}

TEST_F(SetupVideo, TheScreenIsKeptAcrossAModeChange)
{
    // 80 x 25 with a known picture, cursor at column 16 of line 5; then 80 x 50.
    for (int i = 0; i < 80 * 25; ++i) {
        // 26 does not divide 80, so neighbouring lines differ and a picture put back one line off
        // would be found out.
        fake_bios.linear[0xb8000 + 2 * i] = (uint8_t)('A' + i % 26);
        fake_bios.linear[0xb8000 + 2 * i + 1] = 0x1e;
    }
    bios.mode = 3;
    run_step(0x0f01);
    // The fake BIOS leaves its data area at 25 rows on a mode change, so the 50 has to come from
    // the forced line count.
    EXPECT_EQ(setup_zero_page.screen.text_lines, 50);
    // A fatal check: one wrong cell ends the test instead of printing up to 2000 failures.
    for (int i = 0; i < 80 * 25; ++i)
        ASSERT_EQ(fake_bios.linear[0xb8000 + 2 * i], (uint8_t)('A' + i % 26)) << i;
    // The 25 new lines are filled with blanks in attribute 0x07, which differs from the picture's
    // 0x1e.
    for (int i = 80 * 25; i < 80 * 50; ++i) {
        ASSERT_EQ(fake_bios.linear[0xb8000 + 2 * i], 0x20) << i;
        ASSERT_EQ(fake_bios.linear[0xb8000 + 2 * i + 1], 0x07) << i;
    }
    EXPECT_EQ(bios.cursor, 0x0510);

    // Without heap room nothing is saved, so nothing is rewritten.
    SetUp();
    // 100 bytes cannot hold the 4000 of an 80 x 25 picture.
    setup_heap_end = SETUP_END + 100;
    fake_bios.linear[0xb8000 + 2 * 80 * 30] = 'Z';
    run_step(0x0f01);
    EXPECT_EQ(fake_bios.linear[0xb8000 + 2 * 80 * 30], 'Z');
}

TEST_F(SetupVideo, MenuKeys)
{
    // Digits are hexadecimal in value, but letters go on up to z, and a character is added after
    // shifting the value left by four bits. For "5z" that is 5 * 16 + 35 = 115 = 0x73. The menu
    // returns the number as typed; whether such a mode exists is found out when it is set.
    struct row {
        const char *what;
        std::vector<uint8_t> keys;
        uint16_t vid_mode;
        bool bell;
    } rows[] = {
        {"ENTER, then an index", {0x0d, '2', 0x0d}, 2, false},
        {"ENTER, then a letter index", {0x0d, 'a', 0x0d}, 0x0a, false},
        {"two characters fold", {0x0d, '5', 'z', 0x0d}, 0x73, false},
        {"backspace drops one", {0x0d, '9', 0x08, '1', 0x0d}, 1, false},
        {"at most four are held", {0x0d, '1', '2', '3', '4', '5', 0x0d}, 0x1234, false},
        {"an empty entry keeps the mode", {0x0d, 0x0d}, VIDEO_MODE_KEEP, false},
        {"a blank keeps the mode", {' '}, VIDEO_MODE_KEEP, false},
        {"another key rings the bell first", {'x', ' '}, VIDEO_MODE_KEEP, true},
        {"no key: the time-out keeps the mode", {}, VIDEO_MODE_KEEP, false},
    };
    // Keys typed before the prompt are dropped.
    SetUp();
    // Taken as an answer, these two keys would ring the bell and open the mode list.
    bios.early_keys = {'5', 0x0d};
    bios.keys = {' '};
    EXPECT_EQ(video_mode_menu(), VIDEO_MODE_KEEP);
    EXPECT_TRUE(bios.early_keys.empty());
    for (const row &r : rows) {
        SetUp();
        bios.keys.assign(r.keys.begin(), r.keys.end());
        fake_bios.teletype.clear();
        const uint16_t chosen = video_mode_menu();
        EXPECT_EQ(chosen, r.vid_mode) << r.what;
        EXPECT_EQ(fake_bios.teletype.find('\a') != std::string::npos, r.bell) << r.what;
        EXPECT_TRUE(fake_bios.teletype.rfind(
                        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n", 0) == 0)
            << r.what;
    }
}

// The wait ends after 30 changes of the clock's seconds and no sooner: failed clock
// readings are no seconds, and a keyboard call that leaves the flags alone is no key.
TEST_F(SetupVideo, TheWaitTakes30SecondsOfTheClock)
{
    struct row {
        const char *what;
        bool clock_fails_every_other, keyboard_leaves_flags;
    } rows[] = {
        {"a clock and keyboard that answer every call", false, false},
        {"a clock that fails every other reading", true, false},
        {"a keyboard that leaves the flags alone", false, true},
    };
    for (const row &r : rows) {
        SetUp();
        bios.clock_fails_every_other = r.clock_fails_every_other;
        bios.keyboard_leaves_flags = r.keyboard_leaves_flags;
        EXPECT_EQ(kbd_read_key_timeout(), 0) << r.what;
        // The noted second and 30 new ones.
        EXPECT_EQ(bios.seconds, 31) << r.what;
        EXPECT_EQ(bios.key_reads, 0u) << r.what;
    }
    // A key typed during the wait still ends it.
    SetUp();
    bios.keyboard_leaves_flags = true;
    bios.clock_fails_every_other = true;
    bios.early_keys.clear();
    bios.waiting = true;
    bios.keys = {' '};
    EXPECT_EQ(kbd_read_key_timeout(), ' ');
}

TEST_F(SetupVideo, TheMenuListsAndScans)
{
    // A colour adapter whose text modes show no graphics bits and a cursor at 0.
    fake_bios.port_in = [](uint16_t port, uint8_t *value) {
        *value = port == 0x3cc ? 0x01 : 0;
        return port == 0x3cc || port == 0x3c1 || port == 0x3cf || port == 0x3d5;
    };
    // Must come before the scan, which sets one mode after another and goes back to the one
    // recorded here.
    record_video_state();  // the start mode, 3
    probe_video_drivers(0);
    // ENTER opens the list, "scan" with ENTER runs the scan, and the last ENTER is an empty entry
    // that keeps the mode.
    bios.keys = {0x0d, 's', 'c', 'a', 'n', 0x0d, 0x0d};
    EXPECT_EQ(video_mode_menu(), VIDEO_MODE_KEEP);
    const std::string &t = fake_bios.teletype;
    EXPECT_NE(t.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n"),
              std::string::npos)
        << t;
    // "scan" probed the BIOS modes from 0x14: 0x20 and 0x21 set and show text; the list
    // is shown again with them.
    EXPECT_NE(t.find("7 120   80x25      BIOS  \r\n8 121   80x25      BIOS  \r\n"), std::string::npos) << t;
    EXPECT_EQ(bios.mode, 3);  // the start mode is set again
}

TEST_F(SetupVideo, AnUndefinedNumberIsNamedAndTheMenuFollows)
{
    bios.keys = {' '};
    run_step(0x0f09);
    EXPECT_TRUE(fake_bios.teletype.rfind("Undefined video mode number: f09\r\nPress <ENTER>", 0) == 0)
        << fake_bios.teletype;
    // The menu's answer replaces the undefined number in the header, so the kernel sees what was
    // really chosen.
    EXPECT_EQ(setup_zero_page.hdr.vid_mode, VIDEO_MODE_KEEP);
}

TEST_F(SetupVideo, EdidBlock)
{
    // The third row has a working DDC service and is refused by the version alone.
    struct row {
        const char *what;
        uint16_t version;
        bool ddc;
        bool read;
    } rows[] = {
        {"VBE 3.0 with DDC", 0x0300, true, true},
        {"no DDC", 0x0300, false, false},
        {"VBE 1.2", 0x0102, true, false},
    };
    for (const row &r : rows) {
        SetUp();
        bios.vbe_version = r.version;
        bios.ddc = r.ddc;
        run_step(0xffff);
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(setup_zero_page.edid_info[i], r.read ? i : 0x13) << r.what << " byte " << i;
    }
}

}  // namespace
