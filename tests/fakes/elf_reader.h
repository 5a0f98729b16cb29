#pragma once
// A small ELF64 reader for the tests, independent of mkimage's: program headers, section
// headers, symbols by name, and what each relocation of the kernel's loaded sections
// expects to find at run time.

#include <cstdint>
#include <string>
#include <vector>

#include "image/elf_layout.h"
#include "image/image_layout.h"

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t entsize;
};

struct elf_image {
    std::vector<uint8_t> bytes;
    elf64_file_header header;
    std::vector<elf64_program_header> segments;
    std::vector<elf_section> sections;
};

// False with a reason when the file is not a readable ELF64 file.
bool elf_read(const std::string &path, elf_image *elf, std::string *error);

// The value of a symbol of the static symbol table; false when absent.
bool elf_symbol_value(const elf_image &elf, const std::string &name, uint64_t *value);

// One relocated field of the kernel: where it lies once the segments are placed and what
// it must hold when the kernel runs at a virtual base delta away from its link-time one.
struct kernel_relocation {
    uint32_t type;
    uint64_t place;          // link-time virtual address of the field
    uint64_t output_offset;  // offset from the output buffer after placement
    unsigned width;          // 4 or 8
    bool moves;              // whether its value depends on the virtual base
    uint64_t link_value;     // value at delta 0
    int64_t delta_factor;    // +1: value grows with the delta, -1: shrinks
};

// Every relocation of the allocated sections, from --emit-relocs; false with a reason for a
// type or place the reader does not understand.
bool elf_relocation_sites(const elf_image &elf, std::vector<kernel_relocation> *sites, std::string *error);

// What the field must hold at run time for this delta.
uint64_t relocation_expected(const kernel_relocation &site, uint64_t delta);
