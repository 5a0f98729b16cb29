#pragma once
// The three video drivers of the setup (VGA text modes, VESA BIOS Extensions, the BIOS's
// own modes) and the read of the monitor's EDID block. Each probe lists its modes and
// returns their count; each apply routine sets one mode and returns 0 or -1.

#include "arch/compiler.h"
#include "bios_setup/video.h"

#define VBE_SUCCESS 0x004f
#define VBE_BUFFER_SIZE 256
#define VBE_MODE_LINEAR 0x4000
#define EDID_FILL 0x13

// VbeInfoBlock (function 4F00h): the fields read.
struct vbe_controller_info {
    uint8_t signature[4];  // "VESA"
    uint16_t version;
    uint32_t oem_string;
    uint32_t capabilities;  // bit 0: DAC width switchable
    uint16_t mode_list_offset;
    uint16_t mode_list_segment;
    uint16_t total_memory;  // 64 KiB units
    uint8_t rest[VBE_BUFFER_SIZE - 0x14];
} __attribute__((packed));
CHECK_SIZE(vbe_controller_info, VBE_BUFFER_SIZE);
CHECK_OFFSET(vbe_controller_info, version, 0x04);
CHECK_OFFSET(vbe_controller_info, capabilities, 0x0a);
CHECK_OFFSET(vbe_controller_info, mode_list_offset, 0x0e);
CHECK_OFFSET(vbe_controller_info, mode_list_segment, 0x10);
CHECK_OFFSET(vbe_controller_info, total_memory, 0x12);

// ModeInfoBlock (function 4F01h): the fields read.
struct vbe_mode_info {
    uint16_t attributes;
    uint8_t unused_02[0x0e];
    uint16_t bytes_per_scan_line;
    uint16_t x_resolution;
    uint16_t y_resolution;
    uint8_t unused_16[2];
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t unused_1a;
    uint8_t memory_model;  // 4 packed pixel, 6 direct colour
    uint8_t unused_1c;
    uint8_t image_pages;
    uint8_t unused_1e;
    uint8_t colour_fields[8];  // red size, position, green, blue, reserved
    uint8_t unused_27;
    uint32_t phys_base_ptr;
    uint8_t rest[VBE_BUFFER_SIZE - 0x2c];
} __attribute__((packed));
CHECK_SIZE(vbe_mode_info, VBE_BUFFER_SIZE);
CHECK_OFFSET(vbe_mode_info, bytes_per_scan_line, 0x10);
CHECK_OFFSET(vbe_mode_info, x_resolution, 0x12);
CHECK_OFFSET(vbe_mode_info, y_resolution, 0x14);
CHECK_OFFSET(vbe_mode_info, planes, 0x18);
CHECK_OFFSET(vbe_mode_info, bits_per_pixel, 0x19);
CHECK_OFFSET(vbe_mode_info, memory_model, 0x1b);
CHECK_OFFSET(vbe_mode_info, image_pages, 0x1d);
CHECK_OFFSET(vbe_mode_info, colour_fields, 0x1f);
CHECK_OFFSET(vbe_mode_info, phys_base_ptr, 0x28);

extern vbe_controller_info vbe_controller_info_buffer;
extern vbe_mode_info vbe_mode_info_buffer;

// VGA text modes: the list chosen by the adapter the BIOS reports.
int vga_list_modes();
int vga_apply_mode(const video_mode_info *entry);
// VESA modes: text and linear frame-buffer graphics modes, listed on the setup heap.
int vbe_list_modes();
int vbe_apply_mode(const video_mode_info *entry);
// BIOS modes 0x14-0x7f that set and show text ("scan" only), listed on the setup heap.
int bios_video_probe();
int bios_video_apply_mode(const video_mode_info *entry);
int bios_video_set_mode(uint8_t mode);
// edid_info: the 0x13 fill, then what the BIOS's DDC read leaves there.
void vbe_read_edid();

// 0x3d4 (colour) or 0x3b4 (mono), from the miscellaneous output register.
uint16_t vga_crtc_port();
uint8_t vga_index_read(uint16_t port, uint8_t index);
void vga_index_write(uint8_t value, uint16_t port, uint8_t index);
void vga_load_8x8_font();
void vga_load_8x14_font();
void vga_program_480_lines();
void vga_program_vertical_end(uint32_t lines);
