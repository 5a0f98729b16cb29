/*
 * Reads an ELF64 file held in memory. elf_parse must succeed first: it checks the header, the
 * tables and the section contents against the buffer's size and copies the header tables, and the
 * other functions build on that. Section contents and symbol tables are pointers into the caller's
 * buffer, which therefore has to outlive them and the elf_file. A symbol lookup goes from a
 * section to its symbol table and on to the string table linked to it.
 */
#include "image/mkimage/elf_file.h"

#include <cstring>

namespace {

// Copies instead of casting the pointer, since offsets in a file need not be aligned for T. It
// checks no bounds: callers do so first.
template <typename T>
T read_at(const uint8_t *bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// [offset, offset + length) inside [0, size), without overflow.
bool range_inside(uint64_t offset, uint64_t length, uint64_t size)
{
    // Comparing with size - offset avoids the sum, which could wrap. For size 100 and offset 90, a
    // length of 10 passes and 11 fails.
    return offset <= size && length <= size - offset;
}

}  // namespace

// A failure after the header is copied leaves *file partly filled, so its contents may be used
// only when the result is true.
bool elf_parse(const uint8_t *bytes, size_t size, elf_file *file, std::string *error)
{
    static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    if (size < 4 || std::memcmp(bytes, magic, 4) != 0) {
        *error = "not an ELF file";
        return false;
    }
    if (size < sizeof(elf64_file_header)) {
        *error = "truncated ELF header";
        return false;
    }
    file->bytes = bytes;
    file->size = size;
    file->header = read_at<elf64_file_header>(bytes, 0);
    const elf64_file_header &h = file->header;
    if (h.e_ident[4] != ELF_CLASS_64) {
        *error = "not a 64-bit ELF file (class " + std::to_string(h.e_ident[4]) + ")";
        return false;
    }
    if (h.e_ident[5] != ELF_DATA_LITTLE_ENDIAN) {
        *error = "not a little-endian ELF file";
        return false;
    }
    if (h.e_ident[6] != 1) {
        *error = "unknown ELF version " + std::to_string(h.e_ident[6]);
        return false;
    }
    if (h.e_phnum != 0 && h.e_phentsize != sizeof(elf64_program_header)) {
        *error = "program header entries of " + std::to_string(h.e_phentsize) + " bytes";
        return false;
    }
    if (h.e_shnum != 0 && h.e_shentsize != sizeof(elf64_section_header)) {
        *error = "section header entries of " + std::to_string(h.e_shentsize) + " bytes";
        return false;
    }
    if (!range_inside(h.e_phoff, uint64_t(h.e_phnum) * sizeof(elf64_program_header), size)) {
        *error = "program header table outside the file";
        return false;
    }
    // ELF puts a section count too large for e_shnum into section header 0 and leaves e_shnum 0;
    // without this check such a file would seem to have no sections.
    if (h.e_shoff != 0 && h.e_shnum == 0) {
        *error = "extended section numbering is not supported";
        return false;
    }
    if (!range_inside(h.e_shoff, uint64_t(h.e_shnum) * sizeof(elf64_section_header), size)) {
        *error = "section header table outside the file";
        return false;
    }
    // elf_section_name indexes the sections with e_shstrndx unchecked and relies on this test.
    if (h.e_shnum != 0 && h.e_shstrndx >= h.e_shnum) {
        *error = "section name table index out of range";
        return false;
    }
    file->segments.clear();
    for (unsigned i = 0; i < h.e_phnum; i++)
        file->segments.push_back(read_at<elf64_program_header>(bytes, h.e_phoff + i * sizeof(elf64_program_header)));
    file->sections.clear();
    for (unsigned i = 0; i < h.e_shnum; i++)
        file->sections.push_back(read_at<elf64_section_header>(bytes, h.e_shoff + i * sizeof(elf64_section_header)));
    // NOBITS sections such as .bss occupy no file bytes, and their size may well exceed the file.
    for (const elf64_section_header &s : file->sections) {
        if (s.sh_type != ELF_SHT_NOBITS && !range_inside(s.sh_offset, s.sh_size, size)) {
            *error = "section contents outside the file";
            return false;
        }
    }
    return true;
}

std::string elf_section_name(const elf_file &file, const elf64_section_header &section)
{
    if (file.sections.empty())
        return "";
    const elf64_section_header &names = file.sections[file.header.e_shstrndx];
    if (names.sh_type == ELF_SHT_NOBITS || section.sh_name >= names.sh_size)
        return "";
    const char *start = reinterpret_cast<const char *>(file.bytes + names.sh_offset + section.sh_name);
    // strnlen stops at the table's end, so a name without its NUL is cut there instead of being
    // read past it.
    return std::string(start, strnlen(start, names.sh_size - section.sh_name));
}

bool elf_section_contents(const elf_file &file, const elf64_section_header &section, const uint8_t **data, size_t *size)
{
    if (section.sh_type == ELF_SHT_NOBITS) {
        *data = nullptr;
        *size = 0;
        return true;
    }
    if (!range_inside(section.sh_offset, section.sh_size, file.size))
        return false;
    *data = file.bytes + section.sh_offset;
    *size = section.sh_size;
    return true;
}

bool elf_symbol_table_open(const elf_file &file, uint32_t section_index, elf_symbol_table *table)
{
    if (section_index >= file.sections.size())
        return false;
    const elf64_section_header &symtab = file.sections[section_index];
    if (symtab.sh_type != ELF_SHT_SYMTAB || symtab.sh_link >= file.sections.size())
        return false;
    const elf64_section_header &strtab = file.sections[symtab.sh_link];
    const uint8_t *symbols, *strings;
    size_t symbols_size, strings_size;
    if (!elf_section_contents(file, symtab, &symbols, &symbols_size) ||
        !elf_section_contents(file, strtab, &strings, &strings_size))
        return false;
    table->symbols = symbols;
    // A trailing partial entry is dropped: 50 bytes of 24-byte symbols give a count of 2.
    table->count = symbols_size / sizeof(elf64_symbol);
    table->strings = reinterpret_cast<const char *>(strings);
    table->strings_size = strings_size;
    return true;
}

// The index is not checked here; it must be below table.count.
elf64_symbol elf_symbol_at(const elf_symbol_table &table, size_t index)
{
    return read_at<elf64_symbol>(table.symbols, index * sizeof(elf64_symbol));
}

std::string elf_symbol_name(const elf_symbol_table &table, const elf64_symbol &symbol)
{
    if (symbol.st_name >= table.strings_size)
        return "";
    const char *start = table.strings + symbol.st_name;
    return std::string(start, strnlen(start, table.strings_size - symbol.st_name));
}

// The search ends with the first symbol table, whether or not it holds the name. *value is written
// only on a match, so a caller must not read it after false.
bool elf_find_symbol(const elf_file &file, const std::string &name, uint64_t *value)
{
    for (uint32_t i = 0; i < file.sections.size(); i++) {
        if (file.sections[i].sh_type != ELF_SHT_SYMTAB)
            continue;
        elf_symbol_table table;
        if (!elf_symbol_table_open(file, i, &table))
            return false;
        // Entry 0 is ELF's reserved null symbol. Undefined symbols are passed over because their
        // st_value is no address in this file; absolute ones do match.
        for (size_t s = 1; s < table.count; s++) {
            elf64_symbol symbol = elf_symbol_at(table, s);
            if (symbol.st_shndx != ELF_SHN_UNDEF && elf_symbol_name(table, symbol) == name) {
                *value = symbol.st_value;
                return true;
            }
        }
        return false;
    }
    return false;
}
