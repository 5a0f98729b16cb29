/*
 * Turns the relocations kept in a linked kernel into three sorted lists of fields to patch, and
 * serializes those lists. Each relocation section that applies to an allocated section is read
 * record by record; the symbol's kind and the relocation type together choose a list or none, and
 * a field is recorded only after it is found inside a segment's file data and within the
 * relocation limit. Whatever the lists cannot express stops the derivation with an error, so no
 * field is dropped silently. Encoding is a separate step that takes the finished lists.
 */
#include "image/mkimage/relocation_lists.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/image_layout.h"
#include "image/mkimage/tool_support.h"

namespace {

enum class symbol_kind { kernel, absolute, undefined, unloaded };

// The order of the tests matters. Index 0 has no symbol behind it and would otherwise be taken for
// undefined, and SHN_ABS itself lies in the reserved range that is rejected further down. The
// range check also guards the section lookup that follows it.
symbol_kind classify_symbol(const elf_file &kernel, uint32_t index, const elf64_symbol &symbol)
{
    if (index == 0 || symbol.st_shndx == ELF_SHN_ABS)
        return symbol_kind::absolute;
    if (symbol.st_shndx == ELF_SHN_UNDEF)
        return symbol_kind::undefined;
    if (symbol.st_shndx >= ELF_SHN_LORESERVE || symbol.st_shndx >= kernel.sections.size())
        return symbol_kind::unloaded;
    if (!(kernel.sections[symbol.st_shndx].sh_flags & ELF_SHF_ALLOC))
        return symbol_kind::unloaded;
    return symbol_kind::kernel;
}

// The field's offset from the output buffer once the segments are placed, or false when
// it does not lie wholly inside one segment's file data.
bool placed_offset(const kernel_layout &layout, uint64_t vaddr, uint64_t width, uint64_t *offset)
{
    for (const kernel_segment &s : layout.loads) {
        // Written with subtractions so that no sum can wrap around. With filesz 0x100, a field
        // 0xfc bytes into the segment has 4 bytes left: width 4 fits, width 8 does not. Memory
        // beyond filesz has no file bytes to patch.
        if (vaddr >= s.vaddr && vaddr - s.vaddr <= s.filesz && s.filesz - (vaddr - s.vaddr) >= width) {
            *offset = s.paddr - KERNEL_PHYS_START + (vaddr - s.vaddr);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string relocation_type_name(uint32_t type)
{
    // Indexed by type number, so the two unnamed entries must stay to keep 41 and 42 in their
    // places.
    static const char *const names[] = {
        "R_X86_64_NONE",
        "R_X86_64_64",
        "R_X86_64_PC32",
        "R_X86_64_GOT32",
        "R_X86_64_PLT32",
        "R_X86_64_COPY",
        "R_X86_64_GLOB_DAT",
        "R_X86_64_JUMP_SLOT",
        "R_X86_64_RELATIVE",
        "R_X86_64_GOTPCREL",
        "R_X86_64_32",
        "R_X86_64_32S",
        "R_X86_64_16",
        "R_X86_64_PC16",
        "R_X86_64_8",
        "R_X86_64_PC8",
        "R_X86_64_DTPMOD64",
        "R_X86_64_DTPOFF64",
        "R_X86_64_TPOFF64",
        "R_X86_64_TLSGD",
        "R_X86_64_TLSLD",
        "R_X86_64_DTPOFF32",
        "R_X86_64_GOTTPOFF",
        "R_X86_64_TPOFF32",
        "R_X86_64_PC64",
        "R_X86_64_GOTOFF64",
        "R_X86_64_GOTPC32",
        "R_X86_64_GOT64",
        "R_X86_64_GOTPCREL64",
        "R_X86_64_GOTPC64",
        "R_X86_64_GOTPLT64",
        "R_X86_64_PLTOFF64",
        "R_X86_64_SIZE32",
        "R_X86_64_SIZE64",
        "R_X86_64_GOTPC32_TLSDESC",
        "R_X86_64_TLSDESC_CALL",
        "R_X86_64_TLSDESC",
        "R_X86_64_IRELATIVE",
        "R_X86_64_RELATIVE64",
        "type 39",
        "type 40",
        "R_X86_64_GOTPCRELX",
        "R_X86_64_REX_GOTPCRELX",
    };
    if (type < sizeof names / sizeof names[0])
        return names[type];
    return "type " + std::to_string(type);
}

// Entries are appended as they are found, so after a false return *lists may hold a partial
// result.
bool derive_relocation_lists(const elf_file &kernel, const kernel_layout &layout, relocation_lists *lists,
                             std::string *error)
{
    *lists = relocation_lists{};
    unsigned sections_used = 0;
    for (const elf64_section_header &section : kernel.sections) {
        if (section.sh_type != ELF_SHT_RELA && section.sh_type != ELF_SHT_REL)
            continue;
        std::string name = elf_section_name(kernel, section);
        if ((section.sh_flags & ELF_SHF_ALLOC) || section.sh_info == 0) {
            *error = "dynamic relocation section " + name + " is not supported (link a static executable)";
            return false;
        }
        if (section.sh_info >= kernel.sections.size()) {
            *error = "relocation section " + name + " applies to a section that does not exist";
            return false;
        }
        const elf64_section_header &target = kernel.sections[section.sh_info];
        // Comes before the SHT_REL test, so sections without addends are refused only when they
        // apply to loaded data.
        if (!(target.sh_flags & ELF_SHF_ALLOC))
            continue;
        if (section.sh_type == ELF_SHT_REL) {
            *error = "relocation section " + name + " has no addends (SHT_REL is not used on x86-64)";
            return false;
        }
        std::string target_name = elf_section_name(kernel, target);
        elf_symbol_table symbols;
        const uint8_t *data;
        size_t size;
        if (!elf_symbol_table_open(kernel, section.sh_link, &symbols) ||
            !elf_section_contents(kernel, section, &data, &size)) {
            *error = "relocation section " + name + " has no usable symbol table";
            return false;
        }
        // Counts sections, not entries: a kernel whose relocations all need no patching still
        // passes the check at the end.
        sections_used++;
        for (size_t at = 0; at + sizeof(elf64_rela) <= size; at += sizeof(elf64_rela)) {
            elf64_rela rela;
            std::memcpy(&rela, data + at, sizeof rela);
            // The low half of r_info is the type and the high half the symbol: 0x0000000500000002
            // is type 2 (PC32) against symbol 5.
            uint32_t type = uint32_t(rela.r_info);
            uint32_t symbol_index = uint32_t(rela.r_info >> 32);
            std::string place = hex(rela.r_offset) + " in " + target_name;
            if (type == R_X86_64_NONE)
                continue;
            if (type != R_X86_64_64 && type != R_X86_64_32 && type != R_X86_64_32S && type != R_X86_64_PC32 &&
                type != R_X86_64_PLT32) {
                *error = "relocation " + relocation_type_name(type) + " at " + place +
                         " cannot be expressed in the relocation lists";
                return false;
            }
            if (symbol_index >= symbols.count) {
                *error = "relocation at " + place + " names symbol " + std::to_string(symbol_index) +
                         ", which does not exist";
                return false;
            }
            elf64_symbol symbol = elf_symbol_at(symbols, symbol_index);
            symbol_kind kind = classify_symbol(kernel, symbol_index, symbol);
            if (kind == symbol_kind::undefined || kind == symbol_kind::unloaded) {
                *error = "relocation " + relocation_type_name(type) + " at " + place + " against " +
                         (kind == symbol_kind::undefined ? "undefined symbol " : "non-loaded symbol ") +
                         elf_symbol_name(symbols, symbol);
                return false;
            }
            // A stored address of a kernel symbol moves with the kernel, so the delta is added; an
            // absolute target stays put and needs nothing. For PC-relative fields it is the
            // reverse: two kernel places keep their distance, but a fixed target does not. With
            // the place at 0x1000 and the target at 0x5000 the distance is 0x4000; moving the
            // kernel up by 0x200 makes it 0x3e00, hence the subtraction.
            std::vector<int32_t> *list = nullptr;
            if (type == R_X86_64_64)
                list = kind == symbol_kind::kernel ? &lists->add64 : nullptr;
            else if (type == R_X86_64_32 || type == R_X86_64_32S)
                list = kind == symbol_kind::kernel ? &lists->add32 : nullptr;
            else
                list = kind == symbol_kind::absolute ? &lists->inverse32 : nullptr;
            if (!list)
                continue;
            uint64_t width = type == R_X86_64_64 ? 8 : 4;
            uint64_t offset;
            if (!placed_offset(layout, rela.r_offset, width, &offset)) {
                *error = "relocation " + relocation_type_name(type) + " at " + place +
                         " patches a field outside the loadable segments' file data";
                return false;
            }
            if (offset > layout.reloc_end) {
                *error = "relocation " + relocation_type_name(type) + " at " + place +
                         " lies beyond KERNEL_RELOC_END " + hex(layout.reloc_end);
                return false;
            }
            // Keeps the low 32 bits: 0xffffffff81000010 becomes 0x81000010, a negative int32_t.
            // Sign extension restores the full address for kernels linked in the top 2 GiB.
            list->push_back(int32_t(uint32_t(rela.r_offset)));
        }
    }
    // Without this check, a kernel linked without relocations would yield empty lists that look
    // like a valid result.
    if (sections_used == 0) {
        *error = "no relocation sections (link the kernel with --emit-relocs)";
        return false;
    }
    std::sort(lists->add64.begin(), lists->add64.end());
    std::sort(lists->inverse32.begin(), lists->inverse32.end());
    std::sort(lists->add32.begin(), lists->add32.end());
    return true;
}

// Read backward, each zero ends the list that was just read, so no entry may itself be 0. An empty
// list leaves only its zero: two add64 entries and nothing else give the words 0, a, b, 0, 0, or
// 20 bytes, and three empty lists give 12.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists)
{
    std::vector<int32_t> words;
    words.push_back(0);
    words.insert(words.end(), lists.add64.begin(), lists.add64.end());
    words.push_back(0);
    words.insert(words.end(), lists.inverse32.begin(), lists.inverse32.end());
    words.push_back(0);
    words.insert(words.end(), lists.add32.begin(), lists.add32.end());
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); i++) {
        uint32_t w = uint32_t(words[i]);
        for (int b = 0; b < 4; b++)
            bytes[i * 4 + b] = uint8_t(w >> (8 * b));
    }
    return bytes;
}
