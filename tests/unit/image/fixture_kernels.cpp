/*
 * Loads a linked ELF kernel as raw bytes and edits its headers by copying whole structs out and
 * back. Program headers are located through the e_phoff currently in the bytes, so a relocated
 * table needs its file header written first.
 */
#include "fixture_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

std::vector<uint8_t> fixture_kernel(const std::string &name)
{
    std::string path = std::string(IMAGE_FIXTURE_DIR) + "/" + name + ".elf";
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE needs a void function, so a missing file is recorded as a failure and reading
    // continues, giving an empty vector.
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

elf64_file_header file_header_of(const std::vector<uint8_t> &bytes)
{
    elf64_file_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

void set_file_header(std::vector<uint8_t> *bytes, const elf64_file_header &header)
{
    std::memcpy(bytes->data(), &header, sizeof header);
}

elf64_program_header program_header_of(const std::vector<uint8_t> &bytes, unsigned index)
{
    elf64_program_header p;
    std::memcpy(&p, bytes.data() + file_header_of(bytes).e_phoff + index * sizeof p, sizeof p);
    return p;
}

void set_program_header(std::vector<uint8_t> *bytes, unsigned index, const elf64_program_header &p)
{
    std::memcpy(bytes->data() + file_header_of(*bytes).e_phoff + index * sizeof p, &p, sizeof p);
}

void move_segment_physical(std::vector<uint8_t> *bytes, unsigned index, uint64_t paddr)
{
    elf64_program_header p = program_header_of(*bytes, index);
    elf64_file_header h = file_header_of(*bytes);
    // Tested against the old range: moving 0x1000000 to 0xe00000 takes entry 0x1000040 to
    // 0xe00040.
    if (h.e_entry >= p.p_paddr && h.e_entry < p.p_paddr + p.p_memsz)
        h.e_entry += paddr - p.p_paddr;
    // Must precede the p_paddr update; a downward move relies on unsigned wraparound.
    p.p_vaddr += paddr - p.p_paddr;
    p.p_paddr = paddr;
    set_program_header(bytes, index, p);
    set_file_header(bytes, h);
}
