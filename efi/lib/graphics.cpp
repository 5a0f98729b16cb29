#include "efi/lib/graphics.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "runtime/string_routines.h"

// Zeroed at start, which is GOP_REQUEST_NONE: choose_mode then keeps the mode the firmware set.
gop_request_record gop_request;

#define LIST_WAIT_MICROSECONDS 10000000ull

bool string_starts_with(const char *text, const char *prefix)
{
    // The comparison ends at text's terminator, so a text shorter than the prefix just fails to
    // match.
    return boot::strncmp(text, prefix, boot::strlen(prefix)) == 0;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool item_ends_at(const char *p)
{
    return *p == ',' || *p == '\0';
}

// WIDTHxHEIGHT[-rgb|-bgr|-DEPTH]; the request changes only when the whole item is valid.
static void parse_resolution_item(const char *item)
{
    const char *p;
    uint64_t width = boot::parse_u64(item, &p, 10);
    // p[1] is read only when *p is 'x', so it lies at most on the terminator. An item such as
    // "1024x" or "1024x-rgb" is refused here.
    if (*p != 'x' || !is_digit(p[1]))
        return;
    uint64_t height = boot::parse_u64(p + 1, &p, 10);
    // A format of -1 and a depth of 0 match anything. "1024x768-32" leaves the format at -1 and
    // sets the depth to 32; "1024x768-bgr" does the reverse.
    int32_t format = -1;
    uint64_t depth = 0;
    if (*p == '-') {
        ++p;
        if (string_starts_with(p, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            p += 3;
        } else if (string_starts_with(p, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            p += 3;
        } else if (is_digit(*p)) {
            depth = boot::parse_u64(p, &p, 10);
        } else {
            return;
        }
    }
    // Catches trailing characters, as in "1024x768-rgbx", before any field of the request is
    // written.
    if (!item_ends_at(p))
        return;
    gop_request.kind = GOP_REQUEST_RESOLUTION;
    gop_request.mode_or_width = (uint32_t)width;
    gop_request.height = (uint32_t)height;
    gop_request.pixel_format = format;
    gop_request.depth = (uint8_t)depth;
}

void parse_efifb_options(const char *list)
{
    // Each item is tried in turn and a valid one overwrites the kind, so "mode=3,auto" ends as
    // GOP_REQUEST_AUTO. An empty list or a trailing comma ends the loop through the *item test.
    for (const char *item = list; *item;) {
        if (string_starts_with(item, "mode=")) {
            const char *end;
            uint64_t mode = boot::parse_u64(item + 5, &end, 0);
            if (item_ends_at(end)) {
                gop_request.kind = GOP_REQUEST_MODE;
                gop_request.mode_or_width = (uint32_t)mode;
            }
        } else if (is_digit(*item)) {
            parse_resolution_item(item);
        } else if (string_starts_with(item, "auto") && item_ends_at(item + 4)) {
            gop_request.kind = GOP_REQUEST_AUTO;
        } else if (string_starts_with(item, "list") && item_ends_at(item + 4)) {
            gop_request.kind = GOP_REQUEST_LIST;
        }
        const char *comma = boot::strchr(item, ',');
        if (!comma)
            break;
        item = comma + 1;
    }
}

static uint32_t highest_bit(uint32_t value)
{
    // __builtin_clz is undefined for 0, so callers must rule out an empty mask first.
    return 31 - (uint32_t)__builtin_clz(value);
}

uint8_t gop_bits_per_pixel(uint32_t pixel_format, efi_pixel_bitmask masks)
{
    if (pixel_format != PixelBitMask)
        return 32;
    // The span runs over the union of the masks, gaps included. Masks 0xf800, 0x7e0, 0x1f and 0
    // join to 0xffff, giving 15 + 1 - 0 = 16 bits.
    uint32_t all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
    if (!all)
        return 0;
    return (uint8_t)(highest_bit(all) + 1 - (uint32_t)__builtin_ctz(all));
}

void mask_shift_and_width(uint32_t mask, uint8_t *shift, uint8_t *width)
{
    // An empty mask is legal, for instance for the reserved bits, and must not reach the bit-scan
    // builtins. For a mask of 0x7e0 the code below gives shift 5 and width 10 + 1 - 5 = 6.
    if (!mask) {
        *shift = 0;
        *width = 0;
        return;
    }
    *shift = (uint8_t)__builtin_ctz(mask);
    *width = (uint8_t)(highest_bit(mask) + 1 - *shift);
}

// ---- Reads of the firmware's records in either layout ----

static uint64_t gop_mode_record(uint64_t gop)
{
    return efi_read_pointer(gop + offsetof(efi_graphics_output_protocol, mode),
                            gop + offsetof(efi_graphics_output_protocol32, mode));
}

static uint32_t mode_max(uint64_t mode)
{
    // max_mode and mode are 32-bit fields at offsets 0 and 4 in both layouts, so one structure
    // serves for reading either.
    return ((const efi_graphics_output_protocol_mode32 *)(uintptr_t)mode)->max_mode;
}

static uint32_t mode_current(uint64_t mode)
{
    return ((const efi_graphics_output_protocol_mode32 *)(uintptr_t)mode)->mode;
}

static const efi_graphics_output_mode_information *mode_info(uint64_t mode)
{
    return (const efi_graphics_output_mode_information *)(uintptr_t)efi_read_pointer(
        mode + offsetof(efi_graphics_output_protocol_mode, info),
        mode + offsetof(efi_graphics_output_protocol_mode32, info));
}

static uint64_t mode_frame_buffer_base(uint64_t mode)
{
    uint64_t offset = firmware_is_64bit ? offsetof(efi_graphics_output_protocol_mode, frame_buffer_base)
                                        : offsetof(efi_graphics_output_protocol_mode32, frame_buffer_base);
    uint64_t base;
    boot::memcpy(&base, (const void *)(uintptr_t)(mode + offset), sizeof base);
    return base;
}

static void free_pool(void *buffer)
{
    EFI_BOOT_CALL(free_pool, buffer);
}

// QueryMode into a copy; the firmware's buffer is released.
static efi_status query_mode(uint64_t gop, uint32_t number, efi_graphics_output_mode_information *out)
{
    uint64_t size = 0;
    efi_graphics_output_mode_information *info = nullptr;
    efi_status status = EFI_CALL(efi_graphics_output_protocol, query_mode, gop, gop, number, &size, &info);
    if (status != EFI_SUCCESS)
        return status;
    *out = *info;
    free_pool(info);
    return EFI_SUCCESS;
}

static bool resolution_matches(const efi_graphics_output_mode_information &info)
{
    // Width and height must match exactly; format and depth are checked only when the request
    // names them.
    return info.horizontal_resolution == gop_request.mode_or_width && info.vertical_resolution == gop_request.height &&
           (gop_request.pixel_format == -1 || (uint32_t)gop_request.pixel_format == info.pixel_format) &&
           (gop_request.depth == 0 ||
            gop_request.depth == gop_bits_per_pixel(info.pixel_format, info.pixel_information));
}

static uint32_t choose_requested_mode(uint64_t gop, uint32_t current, uint32_t max)
{
    uint32_t wanted = gop_request.mode_or_width;
    if (wanted == current)
        return current;
    if (wanted >= max) {
        stub_log(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    efi_graphics_output_mode_information info;
    if (query_mode(gop, wanted, &info) != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (info.pixel_format > PixelBitMask) {
        stub_log(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

static uint32_t choose_resolution_mode(uint64_t gop, uint64_t mode, uint32_t current, uint32_t max)
{
    if (resolution_matches(*mode_info(mode)))
        return current;
    for (uint32_t number = 0; number < max; number++) {
        efi_graphics_output_mode_information info;
        if (number == current || query_mode(gop, number, &info) != EFI_SUCCESS || info.pixel_format > PixelBitMask)
            continue;
        if (resolution_matches(info))
            return number;
    }
    stub_log(STUB_LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

static uint32_t choose_largest_mode(uint64_t gop, uint64_t mode, uint32_t current, uint32_t max)
{
    const efi_graphics_output_mode_information *now = mode_info(mode);
    uint32_t best = current;
    uint32_t best_area = now->horizontal_resolution * now->vertical_resolution;
    uint32_t best_depth = gop_bits_per_pixel(now->pixel_format, now->pixel_information);
    for (uint32_t number = 0; number < max; number++) {
        efi_graphics_output_mode_information info;
        if (number == current || query_mode(gop, number, &info) != EFI_SUCCESS || info.pixel_format > PixelBitMask)
            continue;
        uint32_t area = info.horizontal_resolution * info.vertical_resolution;
        uint32_t depth = gop_bits_per_pixel(info.pixel_format, info.pixel_information);
        // Area decides and depth breaks ties. From 1024x768 (786432 pixels), a 1280x1024 mode
        // (1310720) takes over; a later one of equal size replaces it only with a greater depth,
        // so full ties keep the earlier choice and the current mode beats its equals.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = number;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

static void list_modes(uint64_t gop, uint32_t current, uint32_t max)
{
    stub_log("Available graphics modes are 0-%u\n", max - 1);
    console_write_utf8("  * = current mode\n"
                       "  - = unusable mode\n");
    for (uint32_t number = 0; number < max; number++) {
        efi_graphics_output_mode_information info;
        if (query_mode(gop, number, &info) != EFI_SUCCESS)
            continue;
        const char *format = "xxx";
        char usable = '-';
        uint8_t depth = 0;
        switch (info.pixel_format) {
        case PixelRedGreenBlueReserved8BitPerColor:
            format = "rgb";
            usable = ' ';
            break;
        case PixelBlueGreenRedReserved8BitPerColor:
            format = "bgr";
            usable = ' ';
            break;
        case PixelBitMask:
            format = "";
            usable = ' ';
            depth = gop_bits_per_pixel(info.pixel_format, info.pixel_information);
            break;
        case PixelBltOnly:
            format = "blt";
            break;
        }
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ', usable,
                 info.horizontal_resolution, info.vertical_resolution, format, depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status status = wait_for_key(LIST_WAIT_MICROSECONDS, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        EFI_BOOT_CALL(stall, LIST_WAIT_MICROSECONDS);
    }
}

// Returns a mode number only; the switch itself is left to setup_gop_framebuffer. Current and
// maximum are read once, before any chooser queries the firmware.
static uint32_t choose_mode(uint64_t gop)
{
    uint64_t mode = gop_mode_record(gop);
    uint32_t current = mode_current(mode);
    uint32_t max = mode_max(mode);
    switch (gop_request.kind) {
    case GOP_REQUEST_MODE:
        return choose_requested_mode(gop, current, max);
    case GOP_REQUEST_RESOLUTION:
        return choose_resolution_mode(gop, mode, current, max);
    case GOP_REQUEST_AUTO:
        return choose_largest_mode(gop, mode, current, max);
    case GOP_REQUEST_LIST:
        list_modes(gop, current, max);
        return current;
    default:
        return current;
    }
}

// Must run after any mode switch, since it describes whatever mode the record holds at that
// moment. Capability bits are added with OR, so bits already set in screen stay.
static void describe_frame_buffer(screen_info *screen, uint64_t mode)
{
    const efi_graphics_output_mode_information *info = mode_info(mode);
    uint64_t base = mode_frame_buffer_base(mode);
    screen->display_type = SCREEN_DISPLAY_TYPE_EFI;
    screen->fb_width = (uint16_t)info->horizontal_resolution;
    screen->fb_height = (uint16_t)info->vertical_resolution;
    screen->fb_base = (uint32_t)base;
    screen->fb_base_high = (uint32_t)(base >> 32);
    // The base is split into two 32-bit halves; the flag tells the reader that the upper one
    // counts. A base of 0x4000000000 gives fb_base 0 and fb_base_high 0x40.
    if (screen->fb_base_high)
        screen->fb_capabilities |= SCREEN_CAPABILITY_64BIT_BASE;
    screen->fb_pages = 1;
    uint32_t line_length;
    if (info->pixel_format == PixelBitMask) {
        const efi_pixel_bitmask &masks = info->pixel_information;
        mask_shift_and_width(masks.red_mask, &screen->red_shift, &screen->red_bits);
        mask_shift_and_width(masks.green_mask, &screen->green_shift, &screen->green_bits);
        mask_shift_and_width(masks.blue_mask, &screen->blue_shift, &screen->blue_bits);
        mask_shift_and_width(masks.reserved_mask, &screen->reserved_shift, &screen->reserved_bits);
        // The depth here is the sum of the mask widths, unlike the span in gop_bits_per_pixel, so
        // gaps between masks are not counted. Widths 5, 6, 5 and 0 give 16, and with 1024 pixels
        // per scan line the line is 16 * 1024 / 8 = 2048 bytes.
        screen->fb_depth =
            (uint16_t)(screen->red_bits + screen->green_bits + screen->blue_bits + screen->reserved_bits);
        line_length = (screen->fb_depth * info->pixels_per_scan_line) >> 3;
    } else {
        // Both fixed formats use four 8-bit fields, with green at bit 8 and the reserved byte at
        // bit 24; only red and blue trade places between bits 0 and 16.
        screen->red_bits = screen->green_bits = screen->blue_bits = screen->reserved_bits = 8;
        screen->green_shift = 8;
        screen->reserved_shift = 24;
        bool rgb = info->pixel_format == PixelRedGreenBlueReserved8BitPerColor;
        screen->red_shift = rgb ? 0 : 16;
        screen->blue_shift = rgb ? 16 : 0;
        screen->fb_depth = 32;
        // Uses the scan line's pixel count, not the visible width, because lines may carry
        // padding.
        line_length = 4 * info->pixels_per_scan_line;
    }
    screen->fb_line_length = (uint16_t)line_length;
    screen->fb_size = (uint32_t)screen->fb_height * screen->fb_line_length;
    screen->fb_capabilities |= SCREEN_CAPABILITY_SKIP_QUIRKS;
}

// The first usable instance that drives a console, else the first usable one; 0 for none.
static uint64_t choose_instance(const void *handles, uint64_t handle_bytes, const efi_guid *gop_guid)
{
    uint64_t base = (uint64_t)(uintptr_t)handles;
    uint64_t width = firmware_is_64bit ? 8 : 4;
    efi_guid console_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    uint64_t first = 0;
    for (uint64_t i = 0; i < handle_bytes / width; i++) {
        uint64_t handle = efi_read_pointer(base + i * 8, base + i * 4);
        uint64_t gop = 0;
        if (EFI_BOOT_CALL(handle_protocol, handle, gop_guid, &gop) != EFI_SUCCESS)
            continue;
        if (mode_info(gop_mode_record(gop))->pixel_format > PixelBitMask)
            continue;
        uint64_t console = 0;
        if (EFI_BOOT_CALL(handle_protocol, handle, &console_guid, &console) == EFI_SUCCESS)
            return gop;
        if (!first)
            first = gop;
    }
    return first;
}

efi_status setup_gop_framebuffer(screen_info *screen, const efi_guid *gop_guid, uint64_t handle_bytes)
{
    void *handles = nullptr;
    efi_status status = EFI_BOOT_CALL(allocate_pool, EfiLoaderData, handle_bytes, &handles);
    if (status != EFI_SUCCESS)
        return status;
    uint64_t size = handle_bytes;
    status = EFI_BOOT_CALL(locate_handle, ByProtocol, gop_guid, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        free_pool(handles);
        return status;
    }
    uint64_t gop = choose_instance(handles, size, gop_guid);
    if (!gop) {
        free_pool(handles);
        return EFI_NOT_FOUND;
    }
    uint32_t chosen = choose_mode(gop);
    uint64_t mode = gop_mode_record(gop);
    if (chosen != mode_current(mode) &&
        EFI_CALL(efi_graphics_output_protocol, set_mode, gop, gop, chosen) != EFI_SUCCESS)
        stub_log(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");
    describe_frame_buffer(screen, gop_mode_record(gop));
    free_pool(handles);
    return EFI_SUCCESS;
}

efi_status wait_for_key(uint64_t microseconds, efi_input_key *key)
{
    uint64_t con_in = efi_read_pointer(firmware_system_table + EFI_SYSTEM_TABLE_CON_IN,
                                       firmware_system_table + EFI_SYSTEM_TABLE32_CON_IN);
    if (!con_in)
        return EFI_UNSUPPORTED;
    uint64_t timer = 0;
    efi_status status = EFI_BOOT_CALL(create_event, EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = EFI_BOOT_CALL(set_timer, timer, TimerRelative, efi_u64{microseconds * 10});
    if (status != EFI_SUCCESS) {
        EFI_BOOT_CALL(close_event, timer);
        return status;
    }
    uint64_t key_event = efi_read_pointer(con_in + offsetof(efi_simple_text_input_protocol, wait_for_key),
                                          con_in + offsetof(efi_simple_text_input_protocol32, wait_for_key));
    uint64_t events[2] = {key_event, timer};
    uint32_t events32[2] = {(uint32_t)key_event, (uint32_t)timer};
    void *const *event_array = firmware_is_64bit ? (void *const *)events : (void *const *)events32;
    uint64_t index = 0;
    status = EFI_BOOT_CALL(wait_for_event, 2, event_array, &index);
    if (status == EFI_SUCCESS)
        status =
            index == 0 ? EFI_CALL(efi_simple_text_input_protocol, read_key_stroke, con_in, con_in, key) : EFI_TIMEOUT;
    EFI_BOOT_CALL(close_event, timer);
    return status;
}
