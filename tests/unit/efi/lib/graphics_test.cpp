// Graphics output: the "video=efifb:" requests, the choice of instance and mode, the mode
// list with its key wait, and the frame buffer in screen_info, natively and on 32-bit
// firmware.
#include <cstring>
#include <string>
#include <vector>

#include "efi/lib/graphics.h"
#include "tests/fakes/state_reset.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// The parser writes into this global and leaves fields it has no value for, so each list has to
// start from zeros.
void gop_request_reset()
{
    gop_request = {};
}
test_state_reset_registration gop_reset(gop_request_reset);

// ---- The requests ----

struct request_case {
    // The record's fields are kind, mode or width, height, pixel format and depth. For a
    // resolution, format -1 accepts any, 0 is rgb and 1 is bgr, while depth 0 means none was asked
    // for.
    const char *list;
    gop_request_record expected;
};

TEST(efifb_options, LastValidItemWins)
{
    // An invalid item is dropped whole and the earlier request stays: "mode=2,mode=3x" keeps 2.
    // Numbers follow C prefixes, so 010 is 8, and 280 (0x118) keeps its low byte 0x18, which is
    // 24. In "mode=3,auto" the kind changes but the 3 remains.
    const request_case cases[] = {
        {"mode=3,auto", {GOP_REQUEST_AUTO, 3, 0, 0, 0}},
        {"auto,1024x768", {GOP_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
        {"mode=0x10", {GOP_REQUEST_MODE, 16, 0, 0, 0}},
        {"mode=010", {GOP_REQUEST_MODE, 8, 0, 0, 0}},
        {"mode=", {GOP_REQUEST_MODE, 0, 0, 0, 0}},
        {"mode=2,mode=3x", {GOP_REQUEST_MODE, 2, 0, 0, 0}},
        {"mode=0x100000005", {GOP_REQUEST_MODE, 5, 0, 0, 0}},  // low 32 bits
        {"800x600-bgr", {GOP_REQUEST_RESOLUTION, 800, 600, 1, 0}},
        {"800x600-rgb", {GOP_REQUEST_RESOLUTION, 800, 600, 0, 0}},
        {"800x600-24", {GOP_REQUEST_RESOLUTION, 800, 600, -1, 24}},
        {"800x600-280", {GOP_REQUEST_RESOLUTION, 800, 600, -1, 24}},  // low 8 bits of 280
        {"list,800x600-", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,800x600-rgbx", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,800x", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,800y600", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,800x600junk", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,autox", {GOP_REQUEST_LIST, 0, 0, 0, 0}},
        {"auto,listing", {GOP_REQUEST_AUTO, 0, 0, 0, 0}},
        {"auto,LIST", {GOP_REQUEST_AUTO, 0, 0, 0, 0}},
        {"bogus,,auto,", {GOP_REQUEST_AUTO, 0, 0, 0, 0}},
        {"", {GOP_REQUEST_NONE, 0, 0, 0, 0}},
        {",,,", {GOP_REQUEST_NONE, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // Without this the 3 left by the first list would still be in the record when a later
        // "auto" or "list" is compared.
        gop_request_reset();
        parse_efifb_options(c.list);
        EXPECT_EQ(gop_request.kind, c.expected.kind);
        EXPECT_EQ(gop_request.mode_or_width, c.expected.mode_or_width);
        EXPECT_EQ(gop_request.height, c.expected.height);
        EXPECT_EQ(gop_request.pixel_format, c.expected.pixel_format);
        EXPECT_EQ(gop_request.depth, c.expected.depth);
    }
}

TEST(efifb_options, HostileValues)
{
    // Numbers beyond 64 bits wrap to their low bits; nothing reads past the text.
    parse_efifb_options("99999999999999999999999999x1-99999999999999999999");
    EXPECT_EQ(gop_request.kind, (uint32_t)GOP_REQUEST_RESOLUTION);
    EXPECT_EQ(gop_request.height, 1u);
    gop_request_reset();
    // A hundred thousand empty items come before the one that counts; they must be stepped over
    // without ending the parse.
    std::string long_list(100000, ',');
    long_list += "mode=0xffffffffffffffffffff";
    parse_efifb_options(long_list.c_str());
    EXPECT_EQ(gop_request.kind, (uint32_t)GOP_REQUEST_MODE);
    gop_request_reset();
    // No item here is complete: "mode" lacks its value, "mode=-1" starts with no digit, and
    // "12x-3" has no height. The kind therefore stays at none.
    parse_efifb_options("x,-,=,mode,mode=-1,0x,12x-3");
    EXPECT_EQ(gop_request.kind, (uint32_t)GOP_REQUEST_NONE);
}

TEST(efifb_options, ModeKeepsEarlierResolutionFields)
{
    // The mode item overwrites the kind and the shared first field (640 becomes 7) but not the
    // height or format. Readers of the record must check the kind before using those.
    parse_efifb_options("640x480-bgr,mode=7");
    EXPECT_EQ(gop_request.kind, (uint32_t)GOP_REQUEST_MODE);
    EXPECT_EQ(gop_request.mode_or_width, 7u);
    EXPECT_EQ(gop_request.height, 480u);
    EXPECT_EQ(gop_request.pixel_format, 1);
}

struct efifb_stub_options : efi_test {};

TEST_F(efifb_stub_options, ReachedThroughTheVideoOption)
{
    // The second video option names another driver. If it reached this parser, the kind would end
    // as a list request.
    EXPECT_EQ(parse_stub_options("quiet video=efifb:mode=2 video=vesafb:list"), EFI_SUCCESS);
    EXPECT_EQ(gop_request.kind, (uint32_t)GOP_REQUEST_MODE);
    EXPECT_EQ(gop_request.mode_or_width, 2u);
}

// ---- Pixel formats and masks ----

TEST(gop_masks, BitsPerPixelAndShifts)
{
    struct bpp_case {
        uint32_t format;
        efi_pixel_bitmask masks;
        uint8_t bits;
    };
    // Masks count just for PixelBitMask; other formats give 32 bits, even blt-only, which the mode
    // choice rules out separately. With masks the result is the span from the lowest to the
    // highest bit set in any of them: 0x0ff0 gives 8, and a reserved mask of 0xff000000 stretches
    // 24 to 32.
    const bpp_case cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {1, 1, 1, 1}, 32},
        {PixelBltOnly, {0, 0, 0, 0}, 32},
        {PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 16},  // 5:6:5
        {PixelBitMask, {0xff0000, 0xff00, 0xff, 0}, 24},
        {PixelBitMask, {0xff0000, 0xff00, 0xff, 0xff000000}, 32},
        {PixelBitMask, {0, 0, 0, 0}, 0},
        {PixelBitMask, {0x0ff0, 0, 0, 0}, 8},  // span from bit 4
    };
    for (const auto &c : cases)
        EXPECT_EQ(gop_bits_per_pixel(c.format, c.masks), c.bits);

    struct mask_case {
        uint32_t mask;
        uint8_t shift, width;
    };
    // The width is also a span, so gaps are included: 0x0101 runs from bit 0 to bit 8 and gives 9.
    // An empty mask gives 0 for both.
    const mask_case masks[] = {
        {0, 0, 0}, {0xff, 0, 8}, {0xf800, 11, 5}, {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x0101, 0, 9},
    };
    for (const auto &c : masks) {
        // Preset to a value no case expects, so an output left unwritten, most likely for the zero
        // mask, is noticed.
        uint8_t shift = 0xaa, width = 0xaa;
        mask_shift_and_width(c.mask, &shift, &width);
        EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(width, c.width) << std::hex << c.mask;
    }
    EXPECT_TRUE(string_starts_with("efifb:list", "efifb:"));
    // The text ends before the prefix does, which must count as no match.
    EXPECT_FALSE(string_starts_with("efi", "efifb:"));
}

// ---- A graphics output instance in the firmware's layout ----

struct fake_mode {
    // per_line is the pixel count of one scan line and can exceed the width, as in the case of
    // 8192 visible pixels in a line of 16384.
    uint32_t width, height, format;
    efi_pixel_bitmask masks;
    uint32_t per_line;
    bool query_fails;
};

// The state behind one instance. The service lambdas keep a pointer to this object, so it must
// outlive the calls and stay at its address; tests that renew it assign over it in place.
struct fake_gop {
    std::vector<fake_mode> modes;
    uint32_t current = 0;
    uint64_t frame_buffer = 0x80000000;
    bool set_mode_fails = false;
    std::vector<uint32_t> set_calls;
    void *interface = nullptr;
    void *mode_record = nullptr;
};

efi_graphics_output_mode_information info_of(const fake_mode &mode)
{
    return {0, mode.width, mode.height, mode.format, mode.masks, mode.per_line};
}

// Copies go to low memory so that their address fits the 4-byte pointer fields of the 32-bit
// layout.
void *low_copy(const void *data, size_t size)
{
    void *copy = fake_low_alloc(size);
    std::memcpy(copy, data, size);
    return copy;
}

// The mode record and its Info describe gop.current, as after a SetMode.
void publish_current_mode(fake_gop &gop)
{
    // A new Info copy is made on each publish while the mode record stays in place. Code that
    // keeps an old Info pointer across SetMode would go on describing the former mode.
    efi_graphics_output_mode_information info = info_of(gop.modes[gop.current]);
    void *info_copy = low_copy(&info, sizeof info);
    // The two records differ in the width of the Info pointer and of its size, so each layout
    // needs its own structure. The frame buffer address keeps its full width in both.
    if (firmware.compat) {
        efi_graphics_output_protocol_mode32 record{(uint32_t)gop.modes.size(),
                                                   gop.current,
                                                   (uint32_t)(uint64_t)info_copy,
                                                   (uint32_t)sizeof info,
                                                   gop.frame_buffer,
                                                   0x300000,
                                                   0};
        std::memcpy(gop.mode_record, &record, sizeof record);
    } else {
        efi_graphics_output_protocol_mode record{
            (uint32_t)gop.modes.size(), gop.current, (efi_graphics_output_mode_information *)info_copy, sizeof info,
            gop.frame_buffer,           0x300000};
        std::memcpy(gop.mode_record, &record, sizeof record);
    }
}

void install_gop(fake_gop &gop)
{
    gop.interface = fake_low_alloc(sizeof(efi_graphics_output_protocol));
    std::memset(gop.interface, 0, sizeof(efi_graphics_output_protocol));
    gop.mode_record = fake_low_alloc(sizeof(efi_graphics_output_protocol_mode));
    // The record has to be allocated before this call fills it, and gop.current must already hold
    // the wanted mode.
    publish_current_mode(gop);
    // The Mode pointer follows three function pointers: 3 * 4 = 0xc on 32-bit firmware, 3 * 8 = 24
    // otherwise.
    uint64_t mode_address = (uint64_t)gop.mode_record;
    if (firmware.compat)
        std::memcpy((uint8_t *)gop.interface + 0xc, &mode_address, 4);
    else
        std::memcpy((uint8_t *)gop.interface + 24, &mode_address, 8);
    fake_gop *self = &gop;
    fake_firmware_set_slot(gop.interface, 0, 0, [self](const uint64_t *a) -> efi_status {
        firmware.calls.push_back("QueryMode");
        EXPECT_EQ(a[0], (uint64_t)self->interface);
        // An index past the end fails just like a mode marked as failing, so a loop running one
        // too far gets an error rather than stray data.
        if (a[1] >= self->modes.size() || self->modes[a[1]].query_fails)
            return EFI_DEVICE_ERROR;
        efi_graphics_output_mode_information info = info_of(self->modes[a[1]]);
        void *buffer = low_copy(&info, sizeof info);
        // The buffer is entered as a pool block that is not freed yet. QueryMode's caller owns it,
        // and the tests later check that each block was released.
        firmware.pool.push_back({(uint64_t)buffer, sizeof info, EfiBootServicesData, false});
        fake_put_cell(a[2], sizeof info);
        fake_put_cell(a[3], (uint64_t)buffer);
        return EFI_SUCCESS;
    });
    fake_firmware_set_slot(gop.interface, 0, 1, [self](const uint64_t *a) -> efi_status {
        firmware.calls.push_back("SetMode");
        // Recorded before the failure check, so an attempt that fails still shows up in set_calls.
        self->set_calls.push_back((uint32_t)a[1]);
        if (self->set_mode_fails)
            return EFI_DEVICE_ERROR;
        // Only a successful call moves the current mode, and the record is rewritten at once, as
        // the firmware would do before returning.
        self->current = (uint32_t)a[1];
        publish_current_mode(*self);
        return EFI_SUCCESS;
    });
}

const efi_guid gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
const efi_guid console_guid = EFI_CONSOLE_OUT_DEVICE_GUID;

// LocateHandle by the graphics protocol answers these handles.
void offer_handles(const std::vector<uint64_t> &handles)
{
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(locate_handle), [handles](const uint64_t *a) -> efi_status {
        firmware.calls.push_back("LocateHandle");
        EXPECT_EQ(a[0], (uint64_t)ByProtocol);
        EXPECT_EQ(std::memcmp((const void *)a[1], &gop_guid, 16), 0);
        // Handles are as wide as the firmware's pointers, so the same list needs 4 or 8 bytes per
        // entry, and the size cell is read at that width too.
        uint64_t width = firmware.compat ? 4 : 8;
        uint64_t room = firmware.compat ? *(uint32_t *)a[3] : *(uint64_t *)a[3];
        // The needed size is written back before the room is checked, so a caller with too small a
        // buffer learns it: two handles report 16 bytes on 64-bit firmware.
        fake_put_cell(a[3], handles.size() * width);
        if (room < handles.size() * width)
            return EFI_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < handles.size(); i++)
            std::memcpy((uint8_t *)a[4] + i * width, &handles[i], width);
        return EFI_SUCCESS;
    });
}

// Buffer size for count handles; offer_handles compares this with what its list needs.
uint64_t handle_bytes(size_t count)
{
    return count * (firmware.compat ? 4 : 8);
}

constexpr efi_pixel_bitmask no_masks{0, 0, 0, 0};

struct graphics_test : efi_both_layouts {
    fake_gop gop;
    screen_info screen{};

    // The base SetUp comes first because it selects the layout that install_gop consults later.
    // Modes 2 and 3 share a resolution but differ in depth, and mode 4 is the largest yet
    // blt-only, which gives the choice tests their ties and traps.
    void SetUp() override
    {
        efi_both_layouts::SetUp();
        gop.modes = {
            {640, 480, PixelBlueGreenRedReserved8BitPerColor, no_masks, 640, false},
            {800, 600, PixelBlueGreenRedReserved8BitPerColor, no_masks, 800, false},
            {1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 1024, false},
            {1024, 768, PixelBlueGreenRedReserved8BitPerColor, no_masks, 1024, false},
            {1280, 1024, PixelBltOnly, no_masks, 1280, false},
        };
    }
    // One instance on handle 0x10, a console output device.
    void single_instance()
    {
        install_gop(gop);
        fake_firmware_add_handle_protocol(0x10, gop_guid, gop.interface);
        fake_firmware_add_handle_protocol(0x10, console_guid, (void *)0x1234);
        offer_handles({0x10});
    }
    efi_status setup(const char *request)
    {
        // A null request leaves gop_request as it is, which after a reset means that no mode
        // change is asked for.
        if (request)
            parse_efifb_options(request);
        efi_status status = EFI_SUCCESS;
        // The status is carried out through a captured variable because run() returns nothing and
        // may execute the body on another stack.
        run([&] { status = setup_gop_framebuffer(&screen, &gop_guid, handle_bytes(1)); });
        return status;
    }
};

TEST_P(graphics_test, CurrentModeDescribed)
{
    single_instance();
    EXPECT_EQ(setup(nullptr), EFI_SUCCESS);
    EXPECT_EQ(screen.display_type, 0x70);
    EXPECT_EQ(screen.fb_width, 640);
    EXPECT_EQ(screen.fb_height, 480);
    EXPECT_EQ(screen.fb_depth, 32);
    EXPECT_EQ(screen.fb_base, 0x80000000u);
    EXPECT_EQ(screen.fb_base_high, 0u);
    EXPECT_EQ(screen.fb_capabilities, 1u);
    // 640 pixels of 4 bytes make 2560 bytes a line, and 480 such lines make the size of 1228800.
    EXPECT_EQ(screen.fb_line_length, 2560);
    EXPECT_EQ(screen.fb_size, 480u * 2560u);
    EXPECT_EQ(screen.fb_pages, 1);
    // In the blue-green-red layout blue is the lowest byte, so red starts at bit 16 and the
    // reserved byte at bit 24.
    EXPECT_EQ(screen.red_shift, 16);
    EXPECT_EQ(screen.green_shift, 8);
    EXPECT_EQ(screen.blue_shift, 0);
    EXPECT_EQ(screen.reserved_shift, 24);
    EXPECT_EQ(screen.red_bits, 8);
    EXPECT_EQ(screen.reserved_bits, 8);
    EXPECT_TRUE(gop.set_calls.empty());
    // Covers the handle buffer as well as the mode descriptions: nothing allocated on the way may
    // be left behind.
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

TEST_P(graphics_test, FrameBufferFormats)
{
    struct format_case {
        const char *name;
        fake_mode mode;
        uint64_t base;
        uint16_t depth, line;
        uint32_t size, capabilities;
        uint8_t red_shift, blue_shift, red_bits, green_bits, blue_bits, reserved_bits;
    };
    // The line length is pixels per line times bytes per pixel, cut to 16 bits: 16384 * 4 = 65536
    // becomes 0, and the size computed from it is 0 as well. A base above 4 GiB adds bit 1 to the
    // capabilities, turning 1 into 3.
    const format_case cases[] = {
        {"1920x1080 rgb",
         {1920, 1080, PixelRedGreenBlueReserved8BitPerColor, no_masks, 1920, false},
         0x80000000,
         32,
         7680,
         8294400,
         1,
         0,
         16,
         8,
         8,
         8,
         8},
        {"base above 4 GiB",
         {800, 600, PixelBlueGreenRedReserved8BitPerColor, no_masks, 800, false},
         0x120000000,
         32,
         3200,
         1920000,
         3,
         16,
         0,
         8,
         8,
         8,
         8},
        {"5:6:5 bit mask",
         {1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 1024, false},
         0xc0000000,
         16,
         2048,
         768u * 2048,
         1,
         11,
         0,
         5,
         6,
         5,
         0},
        {"line length keeps 16 bits",
         {8192, 16, PixelBlueGreenRedReserved8BitPerColor, no_masks, 16384, false},
         0x80000000,
         32,
         0,
         0,
         1,
         16,
         0,
         8,
         8,
         8,
         8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Handles and services from the previous case go away here, so each case registers its own
        // instance again.
        fake_firmware_reset(GetParam());
        gop = fake_gop{};
        gop.modes = {c.mode};
        gop.frame_buffer = c.base;
        screen = {};
        single_instance();
        ASSERT_EQ(setup(nullptr), EFI_SUCCESS);
        EXPECT_EQ(screen.fb_base, (uint32_t)c.base);
        // The base 0x120000000 is stored as 0x20000000 with 1 in the high field.
        EXPECT_EQ(screen.fb_base_high, (uint32_t)(c.base >> 32));
        EXPECT_EQ(screen.fb_depth, c.depth);
        EXPECT_EQ(screen.fb_line_length, c.line);
        EXPECT_EQ(screen.fb_size, c.size);
        EXPECT_EQ(screen.fb_capabilities, c.capabilities);
        EXPECT_EQ(screen.red_shift, c.red_shift);
        EXPECT_EQ(screen.blue_shift, c.blue_shift);
        EXPECT_EQ(screen.red_bits, c.red_bits);
        EXPECT_EQ(screen.green_bits, c.green_bits);
        EXPECT_EQ(screen.blue_bits, c.blue_bits);
        EXPECT_EQ(screen.reserved_bits, c.reserved_bits);
    }
}

// current is the mode in force before the request, and set_to the one SetMode call expected, if
// there is one.
struct mode_case {
    const char *request;
    uint32_t current;
    int set_to;  // -1: no SetMode
    const char *console;
};

TEST_P(graphics_test, ModeChoice)
{
    // A request that cannot be met prints its error and keeps the current mode, and setup still
    // succeeds. A bare "1024x768" takes the first match, mode 2, while "-bgr" or "-32" pass over
    // it to mode 3. Asking for the mode already in force makes no SetMode call.
    const mode_case cases[] = {
        {"mode=1", 0, 1, ""},
        {"mode=0", 0, -1, ""},
        {"mode=5", 0, -1, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=4", 0, -1, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"1024x768", 0, 2, ""},
        {"1024x768-bgr", 0, 3, ""},
        {"1024x768-32", 0, 3, ""},
        {"1024x768-16", 0, 2, ""},
        {"640x480-rgb", 0, -1, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"1280x1024", 0, -1, "EFI stub: ERROR: Couldn't find requested mode\r\n"},  // blt only
        {"640x480-rgb", 1, -1, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"800x600", 1, -1, ""},  // the current mode matches
        // Equal area: 32 bits beat 16; the blt-only mode is larger but unusable.
        {"auto", 0, 3, ""},
        {"auto", 3, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " from mode " + std::to_string(c.current));
        fake_firmware_reset(GetParam());
        gop_request_reset();
        gop = fake_gop{};
        gop.modes = {
            {640, 480, PixelBlueGreenRedReserved8BitPerColor, no_masks, 640, false},
            {800, 600, PixelBlueGreenRedReserved8BitPerColor, no_masks, 800, false},
            {1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 1024, false},
            {1024, 768, PixelBlueGreenRedReserved8BitPerColor, no_masks, 1024, false},
            {1280, 1024, PixelBltOnly, no_masks, 1280, false},
        };
        // Set before single_instance(), which publishes the mode record from it.
        gop.current = c.current;
        single_instance();
        EXPECT_EQ(setup(c.request), EFI_SUCCESS);
        if (c.set_to < 0) {
            EXPECT_TRUE(gop.set_calls.empty());
        } else {
            EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{(uint32_t)c.set_to});
        }
        EXPECT_EQ(fake_console_text(), c.console);
        // gop.current follows a successful SetMode, so this checks that the screen is described
        // after the change and not before it.
        EXPECT_EQ(screen.fb_width, gop.modes[gop.current].width);
        for (const auto &block : firmware.pool)
            EXPECT_TRUE(block.freed);
    }
}

TEST_P(graphics_test, FailedQueriesAndSetMode)
{
    // Modes 1 and 2 cannot be described. A direct request for mode 1 ends with a message, while a
    // search by resolution passes over mode 2 and settles on mode 3.
    gop.modes[1].query_fails = true;
    gop.modes[2].query_fails = true;
    single_instance();
    EXPECT_EQ(setup("mode=1"), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(screen.fb_width, 640);

    // Failed queries are skipped: the first 1024x768 answers 16 bits only through mode 2.
    firmware.console.clear();
    gop_request_reset();
    EXPECT_EQ(setup("1024x768"), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{3});

    // A failed SetMode: the mode that is current afterwards is described.
    gop.set_mode_fails = true;
    gop.set_calls.clear();
    gop_request_reset();
    screen = {};
    // The last item wins, so mode 0 is tried while mode 3 is current from the step before. The
    // attempt is recorded, fails, and leaves the width at 1024.
    EXPECT_EQ(setup("mode=1,mode=0"), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{0});
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(screen.fb_width, 1024);
}

TEST_P(graphics_test, InstanceChoice)
{
    // Three instances with telling widths: 800 is on the console but unusable, 111 is usable
    // without a console, and 222 becomes the console's own halfway through the test.
    fake_gop others[3];
    for (auto &g : others)
        g.modes = {{800, 600, PixelBlueGreenRedReserved8BitPerColor, no_masks, 800, false}};
    others[0].modes[0].format = PixelBltOnly;  // unusable, even on the console
    others[1].modes[0].width = 111;
    others[2].modes[0].width = 222;
    for (auto &g : others)
        install_gop(g);
    fake_firmware_add_handle_protocol(0x20, gop_guid, others[0].interface);
    fake_firmware_add_handle_protocol(0x20, console_guid, (void *)1);
    fake_firmware_add_handle_protocol(0x21, gop_guid, others[1].interface);
    fake_firmware_add_handle_protocol(0x22, gop_guid, others[2].interface);
    // 0x23 has no graphics protocol at all.
    offer_handles({0x23, 0x20, 0x21, 0x22});
    run([&] { EXPECT_EQ(setup_gop_framebuffer(&screen, &gop_guid, handle_bytes(4)), EFI_SUCCESS); });
    // A usable instance further down the list does not replace the first one unless it belongs to
    // a console device.
    EXPECT_EQ(screen.fb_width, 111);  // no usable console device: the first usable

    // Marking the last handle as a console device must outweigh the order of the list.
    fake_firmware_add_handle_protocol(0x22, console_guid, (void *)1);
    run([&] { EXPECT_EQ(setup_gop_framebuffer(&screen, &gop_guid, handle_bytes(4)), EFI_SUCCESS); });
    EXPECT_EQ(screen.fb_width, 222);  // the console's own

    offer_handles({0x20, 0x23});
    // Cleared because the earlier calls filled it; the check below then proves that a failed
    // search writes nothing.
    screen = {};
    run([&] { EXPECT_EQ(setup_gop_framebuffer(&screen, &gop_guid, handle_bytes(2)), EFI_NOT_FOUND); });
    EXPECT_EQ(screen.display_type, 0);
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

TEST_P(graphics_test, AllocationAndLocateFailures)
{
    single_instance();
    // The failure hits the first pool allocation, and its status comes back unchanged, with no
    // fallback.
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    EXPECT_EQ(setup(nullptr), EFI_OUT_OF_RESOURCES);
    // A buffer smaller than the handles: LocateHandle's status, the buffer freed.
    offer_handles({0x10, 0x11});
    // setup() passes room for one handle while two are offered: 8 bytes against 16, or 4 against 8
    // on 32-bit firmware.
    EXPECT_EQ(setup(nullptr), EFI_BUFFER_TOO_SMALL);
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
    EXPECT_EQ(screen.display_type, 0);
}

// ---- The list and the key wait ----

struct key_wait {
    int answer_index = 1;  // 0: a key, 1: the timer
    efi_status create = EFI_SUCCESS, set = EFI_SUCCESS, wait = EFI_SUCCESS, read = EFI_SUCCESS;
    std::vector<uint64_t> set_args, wait_events;
    uint64_t stall = 0;
    int closed = 0;
};

// Two distinct values that fit in 4 bytes, so they survive 32-bit event cells and show the order
// in which the events are passed.
constexpr uint64_t timer_event = 0x7e7e, key_event = 0x4b4b;

// The lambdas keep a pointer to w, so it has to live until the last call that may wait for a key.
void install_key_wait(key_wait &w)
{
    key_wait *self = &w;
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(create_event), [self](const uint64_t *a) -> efi_status {
        EXPECT_EQ(a[0], (uint64_t)EVT_TIMER);
        EXPECT_EQ(a[1], 0u);
        EXPECT_EQ(a[2], 0u);
        EXPECT_EQ(a[3], 0u);
        // A failed creation leaves the event cell unwritten, so the caller has no event to close.
        if (self->create != EFI_SUCCESS)
            return self->create;
        fake_put_cell(a[4], timer_event);
        return EFI_SUCCESS;
    });
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(set_timer), [self](const uint64_t *a) -> efi_status {
        // Four slots are kept because 32-bit firmware gets the trigger time in two halves. On
        // 64-bit firmware three are meaningful and the tests ignore the fourth.
        self->set_args.assign(a, a + 4);
        return self->set;
    });
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(wait_for_event), [self](const uint64_t *a) -> efi_status {
        EXPECT_EQ(a[0], 2u);
        // The event array has 4-byte entries on 32-bit firmware; reading it at the wrong width
        // would merge both events into one value.
        for (int i = 0; i < 2; i++)
            self->wait_events.push_back(firmware.compat ? ((uint32_t *)a[1])[i] : ((uint64_t *)a[1])[i]);
        // The index is written even if the wait then fails, so a caller that looks at it before
        // the status would be misled.
        fake_put_cell(a[2], (uint64_t)self->answer_index);
        return self->wait;
    });
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(close_event), [self](const uint64_t *a) -> efi_status {
        EXPECT_EQ(a[0], timer_event);
        self->closed++;
        return EFI_SUCCESS;
    });
    fake_firmware_set_boot_service(EFI_BOOT_SLOT(stall), [self](const uint64_t *a) -> efi_status {
        self->stall = a[0];
        return EFI_SUCCESS;
    });
    void *con_in = fake_low_alloc(sizeof(efi_simple_text_input_protocol));
    std::memset(con_in, 0, sizeof(efi_simple_text_input_protocol));
    uint64_t event = key_event;
    // WaitForKey follows two function pointers, at 2 * 4 = 8 or 2 * 8 = 16.
    std::memcpy((uint8_t *)con_in + (firmware.compat ? 8 : 16), &event, firmware.compat ? 4 : 8);
    fake_firmware_set_slot(con_in, 0, 1, [self, con_in](const uint64_t *a) -> efi_status {
        EXPECT_EQ(a[0], (uint64_t)con_in);
        // The key is stored whatever status follows, so a test must go by the status and not by
        // the key's content.
        efi_input_key key{0, 'y'};
        std::memcpy((void *)a[1], &key, sizeof key);
        return self->read;
    });
    fake_firmware_set_con_in(con_in);
}

TEST_P(graphics_test, ListShowsEveryModeAndWaits)
{
    // These become modes 5, 6 and 7: a 24-bit mask format, a format number outside the known ones,
    // and a failing query. The heading still says 0-7, since it goes by the mode count, while mode
    // 7 gets no line.
    gop.modes.push_back({320, 200, PixelBitMask, {0xff0000, 0xff00, 0xff, 0}, 320, false});
    gop.modes.push_back({1, 1, 7, no_masks, 1, false});
    gop.modes.push_back({2, 2, 0, no_masks, 2, true});  // a failed query prints nothing
    gop.current = 1;
    single_instance();
    key_wait wait;
    install_key_wait(wait);
    EXPECT_EQ(setup("list"), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), "Available graphics modes are 0-7\r\n"
                                   "  * = current mode\r\n"
                                   "  - = unusable mode\r\n"
                                   "Mode   0   : Resolution 640x480-bgr\r\n"
                                   "Mode   1 * : Resolution 800x600-bgr\r\n"
                                   "Mode   2   : Resolution 1024x768-16\r\n"
                                   "Mode   3   : Resolution 1024x768-bgr\r\n"
                                   "Mode   4  -: Resolution 1280x1024-blt\r\n"
                                   "Mode   5   : Resolution 320x200-24\r\n"
                                   "Mode   6  -: Resolution 1x1-xxx\r\n"
                                   "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    // Listing only informs: no mode is set, and the current one, 800 wide, is described as usual.
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(screen.fb_width, 800);
    // 10 s in 100 ns units, relative; the trigger time in two halves on 32-bit firmware.
    if (GetParam()) {
        // 10 s / 100 ns = 100000000, which fits the low half and leaves the high half 0.
        EXPECT_EQ(wait.set_args, (std::vector<uint64_t>{timer_event, TimerRelative, 100000000, 0}));
    } else {
        EXPECT_EQ(std::vector<uint64_t>(wait.set_args.begin(), wait.set_args.begin() + 3),
                  (std::vector<uint64_t>{timer_event, TimerRelative, 100000000}));
    }
    // The key comes first, so index 0 means a key and index 1 the timer; answer_index relies on
    // this order.
    EXPECT_EQ(wait.wait_events, (std::vector<uint64_t>{key_event, timer_event}));
    EXPECT_EQ(wait.closed, 1);
    // Running into the timer is a normal end of the wait, so no further delay is added.
    EXPECT_EQ(wait.stall, 0u);
}

TEST_P(graphics_test, ListGoesOnAfterAFailedKeyRead)
{
    single_instance();
    key_wait wait;
    // A wait that fails returns at once, which would leave the user no time to read the list.
    // Stall then provides the 10 seconds, counted in microseconds as 10000000.
    wait.wait = EFI_DEVICE_ERROR;
    install_key_wait(wait);
    EXPECT_EQ(setup("list"), EFI_SUCCESS);
    std::string console = fake_console_text();
    EXPECT_NE(console.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"), std::string::npos);
    EXPECT_EQ(wait.stall, 10000000u);
    EXPECT_EQ(screen.fb_width, 640);
}

TEST_P(graphics_test, WaitForKey)
{
    struct wait_case {
        const char *name;
        int index;
        efi_status create, set, wait, read, result;
        int closed;
    };
    // The event is closed once on each path that created it, including a failed SetTimer; only a
    // failed creation leaves nothing to close. The timer's index 1 turns a successful wait into
    // EFI_TIMEOUT, and other failures come back with their own status.
    const wait_case cases[] = {
        {"key", 0, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1},
        {"key read fails", 0, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY, 1},
        {"timer", 1, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_TIMEOUT, 1},
        {"wait fails", 0, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_INVALID_PARAMETER, 1},
        {"set fails", 0, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, 1},
        {"create fails", 0, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_reset(GetParam());
        key_wait wait;
        wait.answer_index = c.index;
        wait.create = c.create;
        wait.set = c.set;
        wait.wait = c.wait;
        wait.read = c.read;
        install_key_wait(wait);
        // The key lives inside the body, on the stack run() chose, so its character is copied out
        // for the check afterwards.
        uint16_t unicode = 0;
        run([&] {
            efi_input_key key{};  // on the low stack, as the firmware needs
            EXPECT_EQ(wait_for_key(5, &key), c.result);
            unicode = key.unicode_char;
        });
        EXPECT_EQ(wait.closed, c.closed);
        if (c.index == 0 && c.result == EFI_SUCCESS) {
            EXPECT_EQ(unicode, 'y');
        }
    }
    fake_firmware_reset(GetParam());
    run([&] {
        efi_input_key key{};
        // After the reset no input device is installed. The call must notice this before creating
        // the event, as the empty call list below confirms.
        EXPECT_EQ(wait_for_key(5, &key), EFI_UNSUPPORTED);  // no ConIn
    });
    EXPECT_TRUE(firmware.calls.empty());
}

EFI_BOTH_LAYOUTS(graphics_test);

}  // namespace
