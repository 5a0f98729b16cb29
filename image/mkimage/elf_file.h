#pragma once
// ELF64 little-endian files as mkimage reads them: the kernel it packs and the image it
// links; every table is bounds-checked on load.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/elf_layout.h"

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
bool elf_section_contents(const elf_file &file, const elf64_section_header &section, const uint8_t **data,
                          size_t *size);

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
