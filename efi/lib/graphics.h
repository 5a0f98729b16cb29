#pragma once
// Graphics output of the UEFI road: the choice of a graphics output protocol instance, the
// "video=efifb:" requests (a mode number, a resolution, "auto", "list"), the mode switch
// and the frame buffer described to the kernel in screen_info.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"

#define SCREEN_DISPLAY_TYPE_EFI 0x70
#define SCREEN_CAPABILITY_SKIP_QUIRKS 0x1u
#define SCREEN_CAPABILITY_64BIT_BASE 0x2u

#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)
#define EFI_CONSOLE_OUT_DEVICE_GUID \
    EFI_GUID_VALUE(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)

// EFI_GRAPHICS_PIXEL_FORMAT; above PixelBitMask there is no usable frame buffer.
#define PixelRedGreenBlueReserved8BitPerColor 0
#define PixelBlueGreenRedReserved8BitPerColor 1
#define PixelBitMask 2
#define PixelBltOnly 3

struct efi_pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};
CHECK_SIZE(efi_pixel_bitmask, 16);

// The same in both layouts.
struct efi_graphics_output_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    efi_pixel_bitmask pixel_information;
    uint32_t pixels_per_scan_line;
};
CHECK_SIZE(efi_graphics_output_mode_information, 36);
CHECK_OFFSET(efi_graphics_output_mode_information, pixel_format, 12);
CHECK_OFFSET(efi_graphics_output_mode_information, pixel_information, 16);
CHECK_OFFSET(efi_graphics_output_mode_information, pixels_per_scan_line, 32);

struct efi_graphics_output_protocol_mode {
    uint32_t max_mode;
    uint32_t mode;
    efi_graphics_output_mode_information *info;
    uint64_t size_of_info;
    uint64_t frame_buffer_base;
    uint64_t frame_buffer_size;
};
CHECK_OFFSET(efi_graphics_output_protocol_mode, mode, 4);
CHECK_OFFSET(efi_graphics_output_protocol_mode, info, 8);
CHECK_OFFSET(efi_graphics_output_protocol_mode, frame_buffer_base, 24);
CHECK_SIZE(efi_graphics_output_protocol_mode, 40);

struct efi_graphics_output_protocol_mode32 {
    uint32_t max_mode;
    uint32_t mode;
    uint32_t info;
    uint32_t size_of_info;
    uint64_t frame_buffer_base;  // 64 bits even here
    uint32_t frame_buffer_size;
    uint32_t pad;
} __attribute__((packed));
CHECK_OFFSET(efi_graphics_output_protocol_mode32, info, 8);
CHECK_OFFSET(efi_graphics_output_protocol_mode32, frame_buffer_base, 0x10);
CHECK_OFFSET(efi_graphics_output_protocol_mode32, frame_buffer_size, 0x18);

struct efi_graphics_output_protocol {
    efi_status(EFIAPI *query_mode)(efi_graphics_output_protocol *self, uint32_t mode, uint64_t *size_of_info,
                                   efi_graphics_output_mode_information **info);
    efi_status(EFIAPI *set_mode)(efi_graphics_output_protocol *self, uint32_t mode);
    void *blt;
    efi_graphics_output_protocol_mode *mode;
};
CHECK_OFFSET(efi_graphics_output_protocol, set_mode, 8);
CHECK_OFFSET(efi_graphics_output_protocol, mode, 24);

struct efi_graphics_output_protocol32 {
    uint32_t query_mode;
    uint32_t set_mode;
    uint32_t blt;
    uint32_t mode;
};
CHECK_OFFSET(efi_graphics_output_protocol32, set_mode, 4);
CHECK_OFFSET(efi_graphics_output_protocol32, mode, 0xc);

// ---- Keyboard input and timers ----
struct efi_input_key {
    uint16_t scan_code;
    uint16_t unicode_char;
};
CHECK_SIZE(efi_input_key, 4);

struct efi_simple_text_input_protocol {
    void *reset;
    efi_status(EFIAPI *read_key_stroke)(efi_simple_text_input_protocol *self, efi_input_key *key);
    void *wait_for_key;  // an event
};
CHECK_OFFSET(efi_simple_text_input_protocol, read_key_stroke, 8);
CHECK_OFFSET(efi_simple_text_input_protocol, wait_for_key, 16);

struct efi_simple_text_input_protocol32 {
    uint32_t reset;
    uint32_t read_key_stroke;
    uint32_t wait_for_key;
};
CHECK_OFFSET(efi_simple_text_input_protocol32, read_key_stroke, 4);
CHECK_OFFSET(efi_simple_text_input_protocol32, wait_for_key, 8);

#define EFI_SYSTEM_TABLE_CON_IN 0x30
#define EFI_SYSTEM_TABLE32_CON_IN 0x24
static_assert(offsetof(efi_system_table, con_in) == EFI_SYSTEM_TABLE_CON_IN);
static_assert(offsetof(efi_system_table32, con_in) == EFI_SYSTEM_TABLE32_CON_IN);

#define EVT_TIMER 0x80000000u
inline constexpr uint32_t TimerRelative = 2;  // SetTimer's type
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)

// ---- The request ----
#define GOP_REQUEST_NONE 0
#define GOP_REQUEST_MODE 1
#define GOP_REQUEST_RESOLUTION 2
#define GOP_REQUEST_AUTO 3
#define GOP_REQUEST_LIST 4

struct gop_request_record {
    uint32_t kind;
    uint32_t mode_or_width;  // mode number (kind 1) or width (kind 2)
    uint32_t height;
    int32_t pixel_format;  // -1 any, else the format asked for
    uint8_t depth;         // bits per pixel asked for, 0 any
};

// Written only by parse_efifb_options, read by setup_gop_framebuffer.
extern gop_request_record gop_request;

// Called by parse_stub_options with the value of "video" after "efifb:"; the last valid
// comma-separated item wins, malformed ones are skipped.
void parse_efifb_options(const char *list);

// Picks an instance among the handles of gop_guid (handle_bytes as the caller's LocateHandle
// probe reported), applies gop_request and fills screen_info. EFI_SUCCESS, the status of a
// failed AllocatePool or LocateHandle, or EFI_NOT_FOUND without a usable instance; mode
// problems are printed, never returned.
efi_status setup_gop_framebuffer(screen_info *screen, const efi_guid *gop_guid, uint64_t handle_bytes);

// Waits for a key or for microseconds to pass: EFI_SUCCESS with *key, EFI_TIMEOUT,
// EFI_UNSUPPORTED without ConIn, or a failed call's status.
efi_status wait_for_key(uint64_t microseconds, efi_input_key *key);

bool string_starts_with(const char *text, const char *prefix);

// 32 for any format but PixelBitMask; there the span of the masks' set bits.
uint8_t gop_bits_per_pixel(uint32_t pixel_format, efi_pixel_bitmask masks);

// The index of mask's lowest set bit and the count up to its highest; both 0 when empty.
void mask_shift_and_width(uint32_t mask, uint8_t *shift, uint8_t *width);
