// The kernels mkimage must refuse, each with its one-line reason, and the layout facts it
// derives from a good one. Bad kernels are edits of the linked fixture, so each row
// differs from a kernel that packs in exactly one fault.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixture_kernels.h"
#include "image/mkimage/unpacked_data.h"

namespace {

// The fixture: segment 0 (text) at file offset 0x200000 for physical 0x1000000, 0xb2
// bytes; segment 1 (data, bss) at 0x400000 for 0x1200000, 0x2c bytes in the file and
// 0x102c in memory; entry at physical 0x1000040.
using edit = std::function<void(std::vector<uint8_t> *)>;

struct bad_kernel {
    const char *name;
    const char *fixture;
    edit change;
    const char *message;
};

void set_symbol_section(std::vector<uint8_t> *bytes, const std::string &name, uint16_t shndx)
{
    elf_file file;
    std::string error;
    ASSERT_TRUE(elf_parse(bytes->data(), bytes->size(), &file, &error)) << error;
    for (uint32_t i = 0; i < file.sections.size(); i++) {
        elf_symbol_table table;
        if (file.sections[i].sh_type != ELF_SHT_SYMTAB || !elf_symbol_table_open(file, i, &table))
            continue;
        for (size_t s = 0; s < table.count; s++) {
            elf64_symbol symbol = elf_symbol_at(table, s);
            if (elf_symbol_name(table, symbol) == name) {
                size_t at = file.sections[i].sh_offset + s * sizeof symbol + offsetof(elf64_symbol, st_shndx);
                std::memcpy(bytes->data() + at, &shndx, sizeof shndx);
                return;
            }
        }
    }
    FAIL() << "no symbol " << name;
}

edit header_edit(std::function<void(elf64_file_header *)> change)
{
    return [change](std::vector<uint8_t> *bytes) {
        elf64_file_header h = file_header_of(*bytes);
        change(&h);
        set_file_header(bytes, h);
    };
}

edit segment_edit(unsigned index, std::function<void(elf64_program_header *)> change)
{
    return [index, change](std::vector<uint8_t> *bytes) {
        elf64_program_header p = program_header_of(*bytes, index);
        change(&p);
        set_program_header(bytes, index, p);
    };
}

// The table moved to the end of the file and grown to `count` entries, the new ones unused
// (PT_NULL), so the kernel is otherwise the same.
edit program_header_count(uint32_t count)
{
    return [count](std::vector<uint8_t> *bytes) {
        elf64_file_header h = file_header_of(*bytes);
        std::vector<elf64_program_header> table(count, elf64_program_header{});
        for (uint32_t i = 0; i < h.e_phnum; i++)
            table[i] = program_header_of(*bytes, i);
        bytes->resize((bytes->size() + 7) & ~size_t(7));
        h.e_phoff = bytes->size();
        h.e_phnum = uint16_t(count);
        bytes->resize(bytes->size() + count * sizeof(elf64_program_header));
        set_file_header(bytes, h);
        for (uint32_t i = 0; i < count; i++)
            set_program_header(bytes, i, table[i]);
    };
}

// The unpacker copies the table into the 192 KiB boot heap: 3510 headers of 56 bytes fit.
constexpr uint32_t phdr_max = 3510;

const bad_kernel bad_kernels[] = {
    {"NotElf", "kernel",
     [](std::vector<uint8_t> *b) {
         *b = {'h', 'e', 'l', 'l', 'o'};
     },
     "not an ELF file"},
    {"TruncatedHeader", "kernel", [](std::vector<uint8_t> *b) { b->resize(20); }, "truncated ELF header"},
    {"Elf32", "kernel", [](std::vector<uint8_t> *b) { (*b)[4] = 1; }, "not a 64-bit ELF file (class 1)"},
    {"BigEndian", "kernel", [](std::vector<uint8_t> *b) { (*b)[5] = 2; }, "not a little-endian ELF file"},
    {"OtherMachine", "kernel", header_edit([](elf64_file_header *h) { h->e_machine = 3; }),
     "not an x86-64 ELF file (machine 3)"},
    {"SharedObject", "kernel", header_edit([](elf64_file_header *h) { h->e_type = 3; }),
     "not an executable ELF file (type 3)"},
    {"ProgramHeadersOutside", "kernel", header_edit([](elf64_file_header *h) { h->e_phoff = 0x7fffffff; }),
     "program header table outside the file"},
    {"MisalignedSegment", "kernel", segment_edit(0, [](elf64_program_header *p) { p->p_align = 0x1000; }),
     "segment 0: p_align 0x1000 is not a multiple of 2 MiB"},
    {"UnalignedSegment", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_align = 0; }),
     "segment 1: p_align 0x0 is not a multiple of 2 MiB"},
    {"BelowPhysicalStart", "kernel", [](std::vector<uint8_t> *b) { move_segment_physical(b, 0, 0xe00000); },
     "segment 0: physical address 0xe00000 is below 0x1000000"},
    {"FileSizeAboveMemorySize", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_filesz = 0x2000; }),
     "segment 1: file size exceeds memory size"},
    {"SegmentBeyondFile", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_offset = 0x7fff0000; }),
     "segment 1: file data beyond the end of the file"},
    {"VirtualAddressMismatch", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_vaddr += 0x1000; }),
     "segment 1: virtual address 0xffffffff81201000 does not match physical address 0x1200000 (its low 32 bits must be "
     "0x81200000)"},
    {"SegmentsOverlap", "kernel", [](std::vector<uint8_t> *b) { move_segment_physical(b, 1, 0x1000080); },
     "segment 0 and segment 1 overlap in memory"},
    {"MoreProgramHeadersThanTheBootHeapHolds", "kernel", program_header_count(phdr_max + 1),
     "3511 program headers: the image's boot heap holds at most 3510"},
    {"NoLoadableSegment", "kernel",
     [](std::vector<uint8_t> *b) {
         segment_edit(0, [](elf64_program_header *p) { p->p_type = 4; })(b);
         segment_edit(1, [](elf64_program_header *p) { p->p_type = 4; })(b);
     },
     "no loadable segment"},
    // A virtual entry address is the mistake this catches: e_entry must be physical.
    {"EntryVirtual", "kernel", header_edit([](elf64_file_header *h) { h->e_entry = 0xffffffff81000040; }),
     "entry point 0xffffffff81000040 is not inside a loadable segment's file data (e_entry must be a physical "
     "address)"},
    {"EntryInBss", "kernel", header_edit([](elf64_file_header *h) { h->e_entry = 0x1200100; }),
     "entry point 0x1200100 is not inside a loadable segment's file data (e_entry must be a physical address)"},
    {"GotRelative", "kernel_got", nullptr,
     "relocation R_X86_64_GOTPCREL at 0xffffffff81000003 in .text cannot be expressed in the relocation lists"},
    {"NoRelocationSections", "kernel_no_relocs", nullptr,
     "no relocation sections (link the kernel with --emit-relocs)"},
    {"UndefinedSymbol", "kernel", [](std::vector<uint8_t> *b) { set_symbol_section(b, "text_start", ELF_SHN_UNDEF); },
     "relocation R_X86_64_64 at 0xffffffff81200000 in .data against undefined symbol text_start"},
    {"FieldOutsideFileData", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_filesz = 0x10; }),
     "relocation R_X86_64_32 at 0xffffffff81200010 in .data patches a field outside the loadable segments' file data"},
    {"FieldBeyondRelocEnd", "kernel_tail32", nullptr,
     "relocation R_X86_64_32 at 0xffffffff81200010 in .data lies beyond KERNEL_RELOC_END 0x20000c"},
    // The data's file bytes said to lie at offset 0x80: the text's move down to offset 0
    // overwrites them before the data's own move reads them.
    {"MoveClobbersLaterSource", "kernel", segment_edit(1, [](elf64_program_header *p) { p->p_offset = 0x80; }),
     "segment 1: its file data is overwritten by the move of segment 0 before it is moved"},
};

void PrintTo(const bad_kernel &kernel, std::ostream *out)
{
    *out << kernel.name;
}

class BadKernel : public testing::TestWithParam<bad_kernel> {};

TEST_P(BadKernel, IsRefusedWithItsReason)
{
    std::vector<uint8_t> bytes = fixture_kernel(GetParam().fixture);
    if (GetParam().change)
        GetParam().change(&bytes);
    unpacked_kernel unpacked;
    std::string error;
    EXPECT_FALSE(prepare_unpacked_data(bytes, &unpacked, &error));
    EXPECT_EQ(error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, BadKernel, testing::ValuesIn(bad_kernels),
                         [](const testing::TestParamInfo<bad_kernel> &info) { return info.param.name; });

TEST(GoodKernel, LayoutFactsFollowTheProgramHeaders)
{
    // Its text moves from file offset 0x200000 down over the ELF and program headers:
    // they are copied out before the first move, so that is allowed.
    std::vector<uint8_t> bytes = fixture_kernel("kernel");
    unpacked_kernel unpacked;
    std::string error;
    ASSERT_TRUE(prepare_unpacked_data(bytes, &unpacked, &error)) << error;
    EXPECT_EQ(unpacked.layout.entry_offset, 0x40u);
    EXPECT_EQ(unpacked.layout.mem_size, 0x20102cu);   // data segment end, bss included
    EXPECT_EQ(unpacked.layout.reloc_end, 0x201024u);  // a 64-bit field there ends at mem_size
    ASSERT_EQ(unpacked.layout.loads.size(), 2u);
    // The unpacked data is the unchanged file followed by the lists.
    ASSERT_GT(unpacked.data.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), unpacked.data.begin()));
}

TEST(GoodKernel, AsManyProgramHeadersAsTheBootHeapHoldsAreAccepted)
{
    std::vector<uint8_t> bytes = fixture_kernel("kernel");
    program_header_count(phdr_max)(&bytes);
    unpacked_kernel unpacked;
    std::string error;
    ASSERT_TRUE(prepare_unpacked_data(bytes, &unpacked, &error)) << error;
    EXPECT_EQ(unpacked.layout.loads.size(), 2u);
}

TEST(GoodKernel, FieldEndingAtTheKernelsLastByteIsAccepted)
{
    // A 64-bit field in the last 8 bytes of the kernel's memory lies exactly at
    // KERNEL_RELOC_END.
    unpacked_kernel unpacked;
    std::string error;
    ASSERT_TRUE(prepare_unpacked_data(fixture_kernel("kernel_tail64"), &unpacked, &error)) << error;
    EXPECT_EQ(unpacked.layout.reloc_end, 0x200010u);
    EXPECT_EQ(unpacked.lists.add64, (std::vector<int32_t>{int32_t(0x81200010)}));
}

}  // namespace
