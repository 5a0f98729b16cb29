#pragma once
// The kernel-information block that boot loaders find at _head + kernel_info_offset.

#define KERNEL_INFO_MAGIC "QKIB"
#define KERNEL_INFO_SIZE 16
// The indirect setup_data flag combined with the largest direct type understood (9).
#define KERNEL_INFO_SETUP_TYPE_MAX 0x80000009u

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

struct kernel_info_block {
    char header[4];  // KERNEL_INFO_MAGIC, no terminating NUL
    uint32_t size;
    uint32_t size_total;
    uint32_t setup_type_max;
};
CHECK_SIZE(kernel_info_block, KERNEL_INFO_SIZE);
CHECK_OFFSET(kernel_info_block, size, 4);
CHECK_OFFSET(kernel_info_block, size_total, 8);
CHECK_OFFSET(kernel_info_block, setup_type_max, 12);

// In the read-only data; mkimage points kernel_info_offset at it.
extern "C" __attribute__((visibility("hidden"))) const kernel_info_block kernel_info;

#endif
