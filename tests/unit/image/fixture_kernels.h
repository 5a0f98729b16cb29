#pragma once
// The kernel fixtures built from fixtures/*.S, and byte-level edits of them.

#include <cstdint>
#include <string>
#include <vector>

#include "image/mkimage/elf_file.h"

// The fixture NAME.elf from the build's fixture directory; fails the test when missing.
std::vector<uint8_t> fixture_kernel(const std::string &name);

// Reads and writes the file header and program header `index` of an ELF64 byte image.
elf64_file_header file_header_of(const std::vector<uint8_t> &bytes);
void set_file_header(std::vector<uint8_t> *bytes, const elf64_file_header &header);
elf64_program_header program_header_of(const std::vector<uint8_t> &bytes, unsigned index);
void set_program_header(std::vector<uint8_t> *bytes, unsigned index, const elf64_program_header &p);

// Places segment `index` at another physical address, with the virtual address and the
// entry point (when it lies in that segment) following, so only the placement changes.
void move_segment_physical(std::vector<uint8_t> *bytes, unsigned index, uint64_t paddr);
