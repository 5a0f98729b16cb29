/*
 * Loads an ELF64 file and works out what each relocated field in its loadable data should hold
 * after the kernel moves. elf_read fills the image that the other functions search, so it has to
 * succeed first. elf_relocation_sites turns relocation entries into sites, each with its linked
 * value, its place in the output and a factor for the move. relocation_expected then applies a
 * given delta to one site. Failures in reading or in collecting sites come back as false with a
 * message in *error.
 */
#include "tests/fakes/elf_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using section_header = elf64_section_header;
using symbol = elf64_symbol;
using rela = elf64_rela;

const uint32_t sht_symtab = 2;
const uint32_t sht_rela = 4;
const uint64_t shf_alloc = 2;
const uint16_t shn_undef = 0;
const uint16_t shn_abs = 0xfff1;

const uint32_t r_none = 0, r_64 = 1, r_pc32 = 2, r_plt32 = 4, r_32 = 10, r_32s = 11;

template <typename T>
bool read_at(const std::vector<uint8_t> &bytes, uint64_t offset, T *out)
{
    // Testing the offset first keeps the subtraction from going below zero, and no sum is formed
    // that a huge offset could overflow. The memcpy allows unaligned offsets.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string string_at(const elf_image &elf, const elf_section &table, uint32_t index)
{
    std::string text;
    // Reading stops at a NUL, the end of the table or the end of the file, so a name that starts
    // outside them comes back empty.
    for (uint64_t at = table.offset + index; at < elf.bytes.size() && at < table.offset + table.size; ++at) {
        if (!elf.bytes[at])
            break;
        text.push_back((char)elf.bytes[at]);
    }
    return text;
}

bool symbol_at(const elf_image &elf, const elf_section &table, uint32_t index, symbol *out)
{
    // The entry must lie whole inside the table: with 24-byte symbols, a table of 48 bytes accepts
    // indexes 0 and 1.
    if ((uint64_t)(index + 1) * sizeof(symbol) > table.size)
        return false;
    return read_at(elf.bytes, table.offset + (uint64_t)index * sizeof(symbol), out);
}

}  // namespace

bool elf_read(const std::string &path, elf_image *elf, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    elf->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    uint32_t magic;
    // The comma expression copies the magic only once the header has been read, so a short file
    // fails before it is compared. Class 2 in e_ident[4] means 64-bit.
    if (!read_at(elf->bytes, 0, &elf->header) || (std::memcpy(&magic, elf->header.e_ident, 4), magic != ELF_MAGIC) ||
        elf->header.e_ident[4] != 2) {
        *error = path + " is not an ELF64 file";
        return false;
    }
    elf->segments.resize(elf->header.e_phnum);
    for (uint32_t i = 0; i < elf->header.e_phnum; ++i)
        if (!read_at(elf->bytes, elf->header.e_phoff + (uint64_t)i * sizeof(elf64_program_header), &elf->segments[i])) {
            *error = "program header outside the file";
            return false;
        }
    std::vector<section_header> raw(elf->header.e_shnum);
    for (uint32_t i = 0; i < elf->header.e_shnum; ++i)
        if (!read_at(elf->bytes, elf->header.e_shoff + (uint64_t)i * sizeof(section_header), &raw[i])) {
            *error = "section header outside the file";
            return false;
        }
    // Names need a second pass, because the string table that holds them is itself one of these
    // sections. Until then each name is empty, and it stays so if e_shstrndx is out of range.
    elf->sections.clear();
    for (const section_header &s : raw)
        elf->sections.push_back(
            {"", s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link, s.sh_info, s.sh_entsize});
    if (elf->header.e_shstrndx < elf->sections.size())
        for (size_t i = 0; i < raw.size(); ++i)
            elf->sections[i].name = string_at(*elf, elf->sections[elf->header.e_shstrndx], raw[i].sh_name);
    return true;
}

bool elf_symbol_value(const elf_image &elf, const std::string &name, uint64_t *value)
{
    for (const elf_section &table : elf.sections) {
        if (table.type != sht_symtab || table.link >= elf.sections.size())
            continue;
        // Index 0 is the reserved null symbol. The first symbol with a matching name wins,
        // whatever its binding, and *value is untouched when none matches.
        for (uint32_t i = 1; (uint64_t)(i + 1) * sizeof(symbol) <= table.size; ++i) {
            symbol s;
            if (!symbol_at(elf, table, i, &s))
                break;
            if (string_at(elf, elf.sections[table.link], s.st_name) == name) {
                *value = s.st_value;
                return true;
            }
        }
    }
    return false;
}

bool elf_relocation_sites(const elf_image &elf, std::vector<kernel_relocation> *sites, std::string *error)
{
    // After a failure the list still holds the sites collected before it, so callers should use it
    // only on true.
    sites->clear();
    for (const elf_section &section : elf.sections) {
        // info is the section the entries patch. Sections without the alloc flag, such as debug
        // data, are not part of the loaded image, so their relocations are passed over.
        if (section.type != sht_rela || section.info >= elf.sections.size() ||
            !(elf.sections[section.info].flags & shf_alloc))
            continue;
        if (section.link >= elf.sections.size()) {
            *error = section.name + " names no symbol table";
            return false;
        }
        const elf_section &symbols = elf.sections[section.link];
        for (uint64_t at = 0; at + sizeof(rela) <= section.size; at += sizeof(rela)) {
            rela r;
            if (!read_at(elf.bytes, section.offset + at, &r)) {
                *error = section.name + " runs past the file";
                return false;
            }
            // The low half is the type and the high half the symbol index: 0x500000002 is type 2,
            // r_pc32, against symbol 5.
            uint32_t type = (uint32_t)r.r_info, index = (uint32_t)(r.r_info >> 32);
            if (type == r_none)
                continue;
            // Index 0 means no symbol; the zeroed value then makes the addend alone the target.
            symbol s{};
            if (index != 0 && !symbol_at(elf, symbols, index, &s)) {
                *error = "relocation names a missing symbol";
                return false;
            }
            if (index != 0 && s.st_shndx == shn_undef) {
                *error = "relocation against an undefined symbol";
                return false;
            }
            bool absolute = index == 0 || s.st_shndx == shn_abs;
            // A negative addend wraps in unsigned arithmetic, so -4 subtracts 4 as intended.
            uint64_t target = s.st_value + (uint64_t)r.r_addend;

            kernel_relocation site{};
            site.type = type;
            site.place = r.r_offset;
            switch (type) {
            case r_64:
                site.width = 8;
                site.link_value = target;
                site.delta_factor = absolute ? 0 : 1;
                break;
            case r_32:
            case r_32s:
                site.width = 4;
                // Both types store the same low 32 bits; they differ only in how the processor
                // extends them.
                site.link_value = (uint32_t)target;
                site.delta_factor = absolute ? 0 : 1;
                break;
            case r_pc32:
            case r_plt32:
                // The field holds target - place: a kernel target moves with the place, an
                // absolute one does not, so the distance shrinks by the delta.
                site.width = 4;
                // A target of 0x1000 at place 0x1800 is stored as 0xfffff800, the 32-bit form of
                // -0x800.
                site.link_value = (uint32_t)(target - r.r_offset);
                site.delta_factor = absolute ? -1 : 0;
                break;
            default:
                *error = "relocation type " + std::to_string(type) + " in " + section.name;
                return false;
            }
            site.moves = site.delta_factor != 0;
            bool placed = false;
            for (const elf64_program_header &segment : elf.segments) {
                // The whole field must lie within p_filesz, not just the memory size, because
                // zero-filled memory has no bytes in the file to compare.
                if (segment.p_type != ELF_PT_LOAD || r.r_offset < segment.p_vaddr ||
                    r.r_offset + site.width > segment.p_vaddr + segment.p_filesz)
                    continue;
                // Offsets count from KERNEL_PHYS_START: a field 0x10 into a segment loaded
                // 0x200000 above it has output offset 0x200010.
                site.output_offset = segment.p_paddr - KERNEL_PHYS_START + (r.r_offset - segment.p_vaddr);
                placed = true;
                break;
            }
            if (!placed) {
                *error = "relocated field outside the loadable segments' file data";
                return false;
            }
            sites->push_back(site);
        }
    }
    return true;
}

uint64_t relocation_expected(const kernel_relocation &site, uint64_t delta)
{
    // A factor of -1 converts to all ones, and multiplying by it subtracts the delta modulo 2^64:
    // link value 0x5000 with delta 0x1000 gives 0x4000. A 4-byte field keeps only the low half, so
    // 0xfffff000 with factor 1 and delta 0x2000 becomes 0x1000.
    uint64_t value = site.link_value + (uint64_t)site.delta_factor * delta;
    return site.width == 4 ? (uint32_t)value : value;
}
