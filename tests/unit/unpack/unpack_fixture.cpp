/*
 * Builds what the unpacker's tests feed in and reads back what came out. A typical test chains
 * make_elf, writes into the body, append_relocation_lists and make_payload in that order, because
 * the lists are found from the end of the unpacked data and the frame holds only what was there
 * when it was compressed. Failures come back through record_error, which adds to the shared
 * reported_errors, or as text on the fake serial port when the code halts.
 */
#include "tests/unit/unpack/unpack_fixture.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "arch/compiler.h"
#include "runtime/heap.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"

static size_t page_size()
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

guarded_buffer::guarded_buffer(size_t bytes) : size(bytes)
{
    // With 4 KiB pages, 0x400c bytes round up to 0x5000 and the mapping takes 0x7000. The data
    // then starts 0xff4 into the first writable page, so data + 0x400c is exactly the upper guard
    // page.
    size_t page = page_size();
    size_t rounded = align_up(bytes, page);
    mapped = rounded + 2 * page;
    // The whole range starts inaccessible and only the middle is opened below, which leaves the
    // outer pages as guards. Fresh anonymous memory reads as zero, so a test can tell that nothing
    // was written.
    void *m = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    mapping = (uint8_t *)m;
    // The buffer ends right at the upper guard page.
    data = mapping + page + (rounded - bytes);
    if (mprotect(mapping + page, rounded, PROT_READ | PROT_WRITE) != 0)
        throw std::runtime_error("mprotect failed");
}

guarded_buffer::~guarded_buffer()
{
    if (mapping)
        munmap(mapping, mapped);
}

std::vector<uint8_t> make_payload(const std::vector<uint8_t> &unpacked, int level)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    // Without a content size the frame header is 4 bytes of magic, one descriptor byte and one
    // window byte. The first block header is then at byte 6, where a test patches it.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
    std::vector<uint8_t> payload(ZSTD_compressBound(unpacked.size()) + 4);
    size_t length = ZSTD_compress2(context, payload.data(), payload.size(), unpacked.data(), unpacked.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(length))
        throw std::runtime_error("compression failed");
    payload.resize(length);
    // Appended after the cut to the real frame length, so the trailer is always the last four
    // bytes; payload_frame_length depends on that.
    append_s32(payload, (int32_t)(uint32_t)unpacked.size());
    return payload;
}

size_t payload_frame_length(const std::vector<uint8_t> &payload)
{
    return payload.size() - 4;
}

std::vector<uint8_t> make_elf(uint64_t entry, const std::vector<segment_spec> &segments, size_t file_size)
{
    std::vector<uint8_t> file(file_size);
    elf64_file_header header{};
    header.e_ident[0] = 0x7f;
    header.e_ident[1] = 'E';
    header.e_ident[2] = 'L';
    header.e_ident[3] = 'F';
    header.e_ident[4] = 2;  // 64-bit
    header.e_ident[5] = 1;  // little-endian
    header.e_ident[6] = 1;
    header.e_type = 2;
    header.e_machine = 62;
    header.e_version = 1;
    header.e_entry = entry;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(elf64_program_header);
    header.e_phnum = (uint16_t)segments.size();
    // file_size has to cover 64 bytes plus 56 per segment, since both copies write into the vector
    // as sized above.
    std::memcpy(file.data(), &header, sizeof header);
    for (size_t i = 0; i < segments.size(); ++i) {
        elf64_program_header ph{};
        ph.p_type = segments[i].type;
        ph.p_flags = 5;
        ph.p_offset = segments[i].offset;
        ph.p_vaddr = segments[i].paddr + 0xffffffff80000000ull;
        ph.p_paddr = segments[i].paddr;
        ph.p_filesz = segments[i].filesz;
        ph.p_memsz = segments[i].filesz;
        ph.p_align = segments[i].align;
        std::memcpy(file.data() + sizeof header + i * sizeof ph, &ph, sizeof ph);
    }
    return file;
}

void fill_pattern(uint8_t *bytes, size_t length, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (uint8_t)(state >> 16);
    }
}

bool matches_pattern(const uint8_t *bytes, size_t length, uint32_t seed)
{
    // The expected bytes are generated from position 0, so the pointer must be at the pattern's
    // first byte; a shorter length than was filled still matches.
    std::vector<uint8_t> expected(length);
    fill_pattern(expected.data(), length, seed);
    return std::memcmp(bytes, expected.data(), length) == 0;
}

int32_t relocation_entry_for(int64_t offset)
{
    // Adding the bias to the entry gives the offset back. An offset equal to the bias would become
    // 0, which ends a list.
    return (int32_t)(uint32_t)(uint64_t)(offset - (int64_t)RELOC_ENTRY_BIAS);
}

void append_s32(std::vector<uint8_t> &bytes, int32_t value)
{
    uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
}

void append_relocation_lists(std::vector<uint8_t> &unpacked, const std::vector<int32_t> &add32,
                             const std::vector<int32_t> &subtract32, const std::vector<int32_t> &add64)
{
    std::vector<int32_t> backward;
    for (const auto *list : {&add32, &subtract32, &add64}) {
        // For add32 {a, b} and two empty lists this collects a, b, 0, 0, 0, and the bytes end up
        // as 0, 0, 0, b, a. Nothing may be appended afterwards, or the reader would start on it.
        backward.insert(backward.end(), list->begin(), list->end());
        backward.push_back(0);
    }
    for (auto it = backward.rbegin(); it != backward.rend(); ++it)
        append_s32(unpacked, *it);
}

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load_u64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void store_u32(uint8_t *p, uint32_t value)
{
    std::memcpy(p, &value, 4);
}

void store_u64(uint8_t *p, uint64_t value)
{
    std::memcpy(p, &value, 8);
}

std::vector<reported_error> reported_errors;

static void reported_errors_reset()
{
    reported_errors.clear();
}
static test_state_reset_registration reported_errors_registration(reported_errors_reset);

void record_error(const char *message)
{
    // Returns to its caller, unlike fatal_error, so the code under test has to leave by its own
    // -1. The heap values are copied now because the workspace is released later.
    reported_errors.push_back({message, heap_cursor, heap_live_count});
}

void reset_heap()
{
    boot_heap_init();
    // Set directly, so blocks that a halted run still held are forgotten.
    heap_cursor = heap_start;
    heap_live_count = 0;
}

std::string serial_text()
{
    std::string text;
    for (char c : fake_uart_at(0x3f8)->transmitted)
        if (c != '\r')
            text.push_back(c);
    return text;
}

std::string halt_text(const std::string &message)
{
    return "\n\n" + message + "\n\n -- System halted";
}
