#pragma once
// The road on 32-bit firmware: the .compat and 32-bit handover entries save the
// firmware's processor state, clear firmware_is_64bit and run head_entry32 to reach long
// mode; call_32bit_firmware drops back into the firmware's 32-bit environment for each
// call. The state lives in mixed_mode_saved_state, which the entries write and the
// thunk reads.

// mixed_mode_saved_state, in the image's initialised data, all zero at first. The 10-byte
// register images are loaded in long mode, which reads 8-byte bases: SGDT and SIDT in
// 32-bit mode write only 4, so the upper halves must stay the zero they start as.
#define MIXED_FW_GDTR 0x00
#define MIXED_FW_IDTR 0x0a
#define MIXED_FW_CS 0x14
#define MIXED_FW_DS 0x16
#define MIXED_FW_ESP 0x18
#define MIXED_SAVED_IMAGE_HANDLE 0x1c
#define MIXED_SAVED_SYSTEM_TABLE 0x20
#define MIXED_SAVED_BOOT_PARAMS 0x24  // the loader's block; 0 on the .compat road
#define MIXED_SAVED_STATE_SIZE 0x28

// The block carved from the firmware's stack for head_entry32: only its kernel_alignment
// and init_size are written, so the entry computes no move and builds its identity map
// in the image's own page-table area.
#define SCRATCH_BOOT_PARAMS_SIZE 4096
#define SCRATCH_KERNEL_ALIGNMENT 0x1000

// What the .compat entry returns when the processor cannot run the kernel.
#define COMPAT_ENTRY_UNSUPPORTED 0x80000003

// call_32bit_firmware's reserved area: eight u32 arguments, the image's GDTR at 0x20 and
// its IDTR at 0x30.
#define THUNK_AREA_SIZE 0x40
#define THUNK_OWN_GDTR 0x20
#define THUNK_OWN_IDTR 0x30

#ifndef __ASSEMBLER__

#include "arch/compiler.h"

struct mixed_mode_state {
    uint8_t fw_gdtr[10];  // u16 limit, u64 base
    uint8_t fw_idtr[10];
    uint16_t fw_cs;
    uint16_t fw_ds;
    uint32_t fw_esp;
    uint32_t saved_image_handle;
    uint32_t saved_system_table;
    uint32_t saved_boot_params;
} __attribute__((packed));
CHECK_OFFSET(mixed_mode_state, fw_idtr, MIXED_FW_IDTR);
CHECK_OFFSET(mixed_mode_state, fw_cs, MIXED_FW_CS);
CHECK_OFFSET(mixed_mode_state, fw_ds, MIXED_FW_DS);
CHECK_OFFSET(mixed_mode_state, fw_esp, MIXED_FW_ESP);
CHECK_OFFSET(mixed_mode_state, saved_image_handle, MIXED_SAVED_IMAGE_HANDLE);
CHECK_OFFSET(mixed_mode_state, saved_system_table, MIXED_SAVED_SYSTEM_TABLE);
CHECK_OFFSET(mixed_mode_state, saved_boot_params, MIXED_SAVED_BOOT_PARAMS);
CHECK_SIZE(mixed_mode_state, MIXED_SAVED_STATE_SIZE);

extern "C" {
// Written by the 32-bit entries (efi/boot/mixed_mode.S), read by the thunk.
extern mixed_mode_state mixed_mode_saved_state;
}

#endif
