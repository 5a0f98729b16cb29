// The kernel-information block; mkimage finds it by its symbol and points
// kernel_info_offset at it.
#include "image/kernel_info.h"

extern "C" __attribute__((used)) const kernel_info_block kernel_info = {
    {'Q', 'K', 'I', 'B'}, KERNEL_INFO_SIZE, KERNEL_INFO_SIZE, KERNEL_INFO_SETUP_TYPE_MAX};
