#pragma once
// ELF64 little-endian files as mkimage reads them: the kernel it packs and the image it
// links. Published ELF layouts, written out here; every table is bounds-checked on load.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define ELF_CLASS_64 2
#define ELF_DATA_LITTLE_ENDIAN 1
#define ELF_TYPE_EXEC 2
#define ELF_MACHINE_X86_64 62

#define ELF_PT_LOAD 1
#define ELF_SHT_SYMTAB 2
#define ELF_SHT_RELA 4
#define ELF_SHT_NOBITS 8
#define ELF_SHT_REL 9
#define ELF_SHF_ALLOC 0x2
#define ELF_SHN_UNDEF 0
#define ELF_SHN_LORESERVE 0xff00
#define ELF_SHN_ABS 0xfff1
#define ELF_SHN_XINDEX 0xffff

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
static_assert(sizeof(elf64_file_header) == 64);

struct elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(sizeof(elf64_program_header) == 56);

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
static_assert(sizeof(elf64_section_header) == 64);

struct elf64_symbol {
    uint32_t st_name;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
static_assert(sizeof(elf64_symbol) == 24);

struct elf64_rela {
    uint64_t r_offset;
    uint64_t r_info;  // symbol index << 32 | type
    int64_t r_addend;
};
static_assert(sizeof(elf64_rela) == 24);

// A parsed file. The tables are copies; names and contents are read from bytes.
struct elf_file {
    const uint8_t *bytes;
    size_t size;
    elf64_file_header header;
    std::vector<elf64_program_header> segments;
    std::vector<elf64_section_header> sections;
};

// Checks the identification (ELF64, little-endian, current version) and that the program
// and section header tables and the section name table lie inside the file. Machine and
// type are left to the caller. On failure returns false with a one-line reason.
bool elf_parse(const uint8_t *bytes, size_t size, elf_file *file, std::string *error);

// The section's name ("" when it has none or the name lies outside the table).
std::string elf_section_name(const elf_file &file, const elf64_section_header &section);

// The section's contents, false when they lie outside the file (NOBITS sections: empty).
bool elf_section_contents(const elf_file &file, const elf64_section_header &section,
                          const uint8_t **data, size_t *size);

// Symbol table access for one SHT_SYMTAB section: false when the table or its string
// table lies outside the file.
struct elf_symbol_table {
    const uint8_t *symbols;
    size_t count;
    const char *strings;
    size_t strings_size;
};
bool elf_symbol_table_open(const elf_file &file, uint32_t section_index, elf_symbol_table *table);
elf64_symbol elf_symbol_at(const elf_symbol_table &table, size_t index);
std::string elf_symbol_name(const elf_symbol_table &table, const elf64_symbol &symbol);

// Looks up a defined symbol by name in the file's first symbol table.
bool elf_find_symbol(const elf_file &file, const std::string &name, uint64_t *value);
