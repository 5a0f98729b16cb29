// The probe kernel as the image carries it: the payload taken out of a built image, unpacked
// at several virtual bases and in place, every relocated field checked against a value
// computed from the kernel ELF's own relocation entries.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/heap.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/elf_reader.h"
#include "tests/unit/unpack/unpack_fixture.h"
#include "unpack/unpacker.h"

namespace {

struct built_image {
    std::vector<uint8_t> file;
    std::vector<uint8_t> payload;
    uint32_t output_size;  // the payload's size trailer
    uint32_t reloc_end;    // the image's kernel_reloc_end
    uint32_t mem_size;     // the image's kernel_mem_size
    uint64_t margin;       // as mkimage printed it
};

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the payload out of the file through the setup header, and the values the image's
// read-only data holds through the symbols of its linked protected-mode part (whose
// addresses are file offsets).
void load_image(const std::string &image_path, const std::string &elf_path, const std::string &margin_path,
                built_image *image)
{
    image->file = read_file(image_path);
    ASSERT_GT(image->file.size(), 0x1000u) << image_path;
    uint32_t pm_start = (image->file[0x1f1] + 1u) * 512u;
    uint32_t payload_offset = load_u32(&image->file[0x248]);
    uint32_t payload_length = load_u32(&image->file[0x24c]);
    ASSERT_LE((uint64_t)pm_start + payload_offset + payload_length, image->file.size());
    const uint8_t *payload = &image->file[pm_start + payload_offset];
    image->payload.assign(payload, payload + payload_length);
    image->output_size = load_u32(payload + payload_length - 4);

    elf_image elf;
    std::string error;
    ASSERT_TRUE(elf_read(elf_path, &elf, &error)) << error;
    struct {
        const char *name;
        uint32_t *value;
    } symbols[] = {{"kernel_reloc_end", &image->reloc_end}, {"kernel_mem_size", &image->mem_size}};
    for (const auto &symbol : symbols) {
        uint64_t address;
        ASSERT_TRUE(elf_symbol_value(elf, symbol.name, &address)) << symbol.name;
        ASSERT_LE(address + 4, image->file.size());
        *symbol.value = load_u32(&image->file[address]);
    }
    uint64_t address;
    ASSERT_TRUE(elf_symbol_value(elf, "payload_output_size", &address));
    EXPECT_EQ(load_u32(&image->file[address]), image->output_size);
    ASSERT_TRUE(elf_symbol_value(elf, "payload_compressed_size", &address));
    EXPECT_EQ(load_u32(&image->file[address]), payload_length);

    std::ifstream margin_text(margin_path);
    std::string word;
    margin_text >> word >> image->margin;
    ASSERT_EQ(word, "margin:") << margin_path;
}

// Every byte of every loadable segment's file data, at its place after unpacking: the
// file's own bytes, with each relocated field holding its run-time value.
void expect_placed_kernel(const elf_image &kernel, const std::vector<kernel_relocation> &sites, const uint8_t *output,
                          uint64_t delta)
{
    std::vector<uint8_t> expected;
    for (const elf64_program_header &segment : kernel.segments) {
        if (segment.p_type != ELF_PT_LOAD)
            continue;
        uint64_t place = segment.p_paddr - KERNEL_PHYS_START;
        expected.assign(kernel.bytes.begin() + segment.p_offset,
                        kernel.bytes.begin() + segment.p_offset + segment.p_filesz);
        for (const kernel_relocation &site : sites) {
            if (site.output_offset < place || site.output_offset + site.width > place + segment.p_filesz)
                continue;
            uint64_t value = relocation_expected(site, delta);
            std::memcpy(&expected[site.output_offset - place], &value, site.width);
        }
        const uint8_t *actual = output + place;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(actual[i], expected[i]) << "segment at 0x" << std::hex << place << ", offset 0x" << i;
    }
}

class ProbeKernel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        serial_base = 0x3f8;
        reset_heap();
    }

    void load(const char *kernel_path, const char *image_path, const char *image_elf, const char *margin)
    {
        std::string error;
        ASSERT_TRUE(elf_read(kernel_path, &kernel, &error)) << error;
        ASSERT_TRUE(elf_relocation_sites(kernel, &sites, &error)) << error;
        ASSERT_NO_FATAL_FAILURE(load_image(image_path, image_elf, margin, &image));
    }

    // Unpacks from the given frame into output and checks the result.
    void unpack_and_check(const uint8_t *frame, uint8_t *output, uint64_t virtual_base)
    {
        SCOPED_TRACE(virtual_base);
        kernel_payload input{frame, (uint32_t)image.payload.size(), image.output_size, image.reloc_end};
        int64_t entry = -2;
        bool halted = fake_runs_into_halt(
            [&] { entry = unpack_kernel_payload(&input, (uint64_t)(uintptr_t)output, virtual_base, record_error); });
        ASSERT_FALSE(halted) << serial_text();
        ASSERT_TRUE(reported_errors.empty()) << reported_errors[0].message;
        EXPECT_EQ(entry, (int64_t)(kernel.header.e_entry - KERNEL_PHYS_START));
        EXPECT_EQ(heap_cursor, heap_start);
        EXPECT_EQ(heap_live_count, 0u);
        expect_placed_kernel(kernel, sites, output, virtual_base - KERNEL_PHYS_START);
    }

    uint64_t output_span() const { return image_output_span(image.output_size, image.mem_size); }

    // Unpacks at each virtual base into a fresh buffer.
    void unpack_at_bases(std::initializer_list<uint64_t> bases)
    {
        for (uint64_t base : bases) {
            reset_heap();
            guarded_buffer output(output_span());
            ASSERT_NO_FATAL_FAILURE(unpack_and_check(image.payload.data(), output.data, base));
        }
    }

    elf_image kernel;
    std::vector<kernel_relocation> sites;
    built_image image;
};

// Every list must get at least `least` fields to patch, or the checks below prove little.
void expect_every_list_used(const std::vector<kernel_relocation> &sites, int least)
{
    int add64 = 0, add32 = 0, inverse32 = 0;
    for (const kernel_relocation &site : sites) {
        add64 += site.moves && site.width == 8;
        add32 += site.moves && site.width == 4 && site.delta_factor > 0;
        inverse32 += site.moves && site.delta_factor < 0;
    }
    EXPECT_GE(add64, least);
    EXPECT_GE(add32, least);
    EXPECT_GE(inverse32, least);
}

TEST_F(ProbeKernel, UnpacksAtSeveralVirtualBasesWithEverySiteRelocated)
{
    ASSERT_NO_FATAL_FAILURE(load(BOOT_PROBE_KERNEL_ELF, BOOT_PROBE_IMAGE, BOOT_PROBE_IMAGE_ELF, BOOT_PROBE_MARGIN));
    expect_every_list_used(sites, 1);
    // The link-time base (nothing relocated), a nearby one and one near the top of the
    // kernel's 1 GiB virtual window.
    ASSERT_NO_FATAL_FAILURE(unpack_at_bases({KERNEL_PHYS_START, KERNEL_PHYS_START + 0x1a00000, 0x3c000000}));
}

// A kernel of tens of MiB carries tens of thousands of relocated fields; every one of them,
// in both segments and every list, must hold its run-time value.
TEST_F(ProbeKernel, RelocationHeavyKernelHasEveryFieldRelocated)
{
    ASSERT_NO_FATAL_FAILURE(load(BOOT_PROBE_RELOCS_KERNEL_ELF, BOOT_PROBE_RELOCS_IMAGE, BOOT_PROBE_RELOCS_IMAGE_ELF,
                                 BOOT_PROBE_RELOCS_MARGIN));
    expect_every_list_used(sites, 20000);
    ASSERT_NO_FATAL_FAILURE(unpack_at_bases({KERNEL_PHYS_START + 0x200000, 0x3c000000}));
}

// The boot-loader road without randomization decompresses the moved image's frame into
// the memory below and over it; mkimage leaves exactly this margin between the end of the
// unpacked data and the end of the frame. Generated bulk data and real compiled code
// compress differently, so both large variants are unpacked at their margins.
struct in_place_case {
    const char *name, *kernel_elf, *image, *image_elf, *margin;
};

class ProbeKernelInPlace : public ProbeKernel, public ::testing::WithParamInterface<in_place_case> {};

TEST_P(ProbeKernelInPlace, UnpacksInPlaceAtTheMargin)
{
    const in_place_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(load(c.kernel_elf, c.image, c.image_elf, c.margin));
    size_t frame_length = image.payload.size() - 4;
    uint64_t frame_end = image.output_size + image.margin;
    ASSERT_GE(frame_end, frame_length);
    guarded_buffer buffer(std::max<uint64_t>(output_span(), frame_end + 4));
    uint8_t *frame = buffer.data + (frame_end - frame_length);
    std::memcpy(frame, image.payload.data(), image.payload.size());
    // The frame overlaps the unpacked data: its start lies far below the data's end.
    ASSERT_LT(frame_end - frame_length, (uint64_t)image.output_size);

    ASSERT_NO_FATAL_FAILURE(unpack_and_check(frame, buffer.data, KERNEL_PHYS_START + 0x2e00000));
}

INSTANTIATE_TEST_SUITE_P(
    LargeVariants, ProbeKernelInPlace,
    ::testing::Values(in_place_case{"generated_data", BOOT_PROBE_LARGE_KERNEL_ELF, BOOT_PROBE_LARGE_IMAGE,
                                    BOOT_PROBE_LARGE_IMAGE_ELF, BOOT_PROBE_LARGE_MARGIN},
                      in_place_case{"compiled_code", BOOT_PROBE_CODE_HEAVY_KERNEL_ELF, BOOT_PROBE_CODE_HEAVY_IMAGE,
                                    BOOT_PROBE_CODE_HEAVY_IMAGE_ELF, BOOT_PROBE_CODE_HEAVY_MARGIN}),
    [](const ::testing::TestParamInfo<in_place_case> &info) { return std::string(info.param.name); });

}  // namespace
