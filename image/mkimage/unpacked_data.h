#pragma once
// The unpacked data that the payload carries: the kernel's ELF file unchanged, followed by
// its relocation lists, after every check that the kernel can be unpacked and placed.

#include <cstdint>
#include <string>
#include <vector>

#include "image/mkimage/kernel_check.h"
#include "image/mkimage/relocation_lists.h"

struct unpacked_kernel {
    kernel_layout layout;
    relocation_lists lists;
    std::vector<uint8_t> data;
};

// Parses and checks the kernel, derives its lists, checks the segment moves against the
// lists' place and the sizes against the output span. False with a one-line reason about
// the kernel.
bool prepare_unpacked_data(const std::vector<uint8_t> &kernel_bytes, unpacked_kernel *unpacked, std::string *error);
