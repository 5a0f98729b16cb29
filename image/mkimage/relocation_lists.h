#pragma once
// The three relocation lists the unpacker applies when the kernel runs at another virtual
// base, derived from the kernel's --emit-relocs sections. Entries are the low 32 bits of
// the link-time virtual address of each field to patch.

#include <cstdint>
#include <string>
#include <vector>

#include "image/mkimage/elf_file.h"
#include "image/mkimage/kernel_check.h"

#define R_X86_64_NONE 0
#define R_X86_64_64 1
#define R_X86_64_PC32 2
#define R_X86_64_PLT32 4
#define R_X86_64_32 10
#define R_X86_64_32S 11

struct relocation_lists {
    std::vector<int32_t> add64;      // 64-bit fields: add the virtual delta
    std::vector<int32_t> inverse32;  // 32-bit fields: subtract its low 32 bits
    std::vector<int32_t> add32;      // 32-bit fields: add its low 32 bits
};

// Walks the RELA sections of the kernel's allocated sections:
//   R_X86_64_64 against a kernel symbol                        -> add64
//   R_X86_64_32 / R_X86_64_32S against a kernel symbol          -> add32
//   R_X86_64_PC32 / R_X86_64_PLT32 to an absolute symbol        -> inverse32
//   the same types between kernel places, absolute 64/32/32S    -> nothing
// A kernel symbol is one defined in an allocated section; an absolute one is SHN_ABS (or
// no symbol). Relocations of non-allocated sections are ignored. Any other type, a
// relocation against an undefined symbol, a field outside the segments' file data or
// beyond layout.reloc_end, and a kernel without relocation sections are refused with a
// one-line reason. Each list comes out sorted.
bool derive_relocation_lists(const elf_file &kernel, const kernel_layout &layout, relocation_lists *lists,
                             std::string *error);

// The unpacked-data form, read backward from its end by the unpacker; in memory order:
// 0, add64..., 0, inverse32..., 0, add32..., as little-endian s32.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists);

// "R_X86_64_GOTPCREL" and the like; "type N" for numbers without a name here.
std::string relocation_type_name(uint32_t type);
