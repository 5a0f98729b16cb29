/*
 * Gives ELF64 constants and structs whose fields sit at the offsets of the file format, so that
 * bytes copied from a file can be read as records. The size and offset checks pin that layout: a
 * member added, moved or resized would shift the fields after it. The constants stand outside the
 * assembler guard, the structs inside it.
 */
#pragma once
// Published ELF64 layouts (little-endian, x86-64): the unpacker reads the kernel's file
// header and program headers; mkimage and the tests also read sections, symbols and
// relocations.

#define ELF_MAGIC 0x464c457fu  // 0x7f 'E' 'L' 'F', read as a little-endian u32
#define ELF_CLASS_64 2
#define ELF_DATA_LITTLE_ENDIAN 1
#define ELF_TYPE_EXEC 2
#define ELF_MACHINE_X86_64 62

#define ELF_PT_LOAD 1
#define ELF_PF_X 0x1  // p_flags: executable
#define ELF_SHT_SYMTAB 2
#define ELF_SHT_RELA 4
// Such a section takes no bytes in the file, so its sh_offset and sh_size must not be used to read
// contents.
#define ELF_SHT_NOBITS 8
#define ELF_SHT_REL 9
#define ELF_SHF_ALLOC 0x2
#define ELF_SHN_UNDEF 0
// Section indices from here up are reserved and do not directly name a section header; SHN_XINDEX
// means the real index is stored elsewhere.
#define ELF_SHN_LORESERVE 0xff00
#define ELF_SHN_ABS 0xfff1
#define ELF_SHN_XINDEX 0xffff

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

struct elf64_file_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
CHECK_SIZE(elf64_file_header, 64);
CHECK_OFFSET(elf64_file_header, e_entry, 0x18);
CHECK_OFFSET(elf64_file_header, e_phoff, 0x20);
CHECK_OFFSET(elf64_file_header, e_phnum, 0x38);

struct elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    // May exceed p_filesz; the bytes beyond the file's part are to be zero.
    uint64_t p_memsz;
    uint64_t p_align;
};
CHECK_SIZE(elf64_program_header, 56);
CHECK_OFFSET(elf64_program_header, p_type, 0x00);
CHECK_OFFSET(elf64_program_header, p_offset, 0x08);
CHECK_OFFSET(elf64_program_header, p_paddr, 0x18);
CHECK_OFFSET(elf64_program_header, p_filesz, 0x20);
CHECK_OFFSET(elf64_program_header, p_align, 0x30);

struct elf64_section_header {
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};
CHECK_SIZE(elf64_section_header, 64);

struct elf64_symbol {
    uint32_t st_name;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
CHECK_SIZE(elf64_symbol, 24);

// Symbol 5 with type 1 gives r_info 0x500000001.
struct elf64_rela {
    uint64_t r_offset;
    uint64_t r_info;  // symbol index << 32 | type
    int64_t r_addend;
};
CHECK_SIZE(elf64_rela, 24);

#endif
