#pragma once
// Helpers for the unpacker's tests: synthetic kernels, frames made with Debian's libzstd,
// guarded output buffers and a recording error routine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unpack/unpacker.h"

// Memory between two PROT_NONE pages: a read or write off either end faults.
struct guarded_buffer {
    uint8_t *mapping = nullptr;
    uint8_t *data = nullptr;
    size_t size = 0;
    size_t mapped = 0;
    explicit guarded_buffer(size_t bytes);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer &) = delete;
    guarded_buffer &operator=(const guarded_buffer &) = delete;
    uint64_t address() const { return (uint64_t)(uintptr_t)data; }
};

// One frame with a content checksum and no content size, then the u32 size trailer.
std::vector<uint8_t> make_payload(const std::vector<uint8_t> &unpacked, int level = 3);

// Length of the zstd frame inside a payload (the trailer excluded).
size_t payload_frame_length(const std::vector<uint8_t> &payload);

struct segment_spec {
    uint32_t type;
    uint64_t offset;  // in the file
    uint64_t paddr;
    uint64_t filesz;
    uint64_t align;
};

// An ELF64 file of file_size bytes: the header, the program headers right after it, zeros.
std::vector<uint8_t> make_elf(uint64_t entry, const std::vector<segment_spec> &segments, size_t file_size);

// Fills bytes with a pattern that differs per seed and per position.
void fill_pattern(uint8_t *bytes, size_t length, uint32_t seed);
bool matches_pattern(const uint8_t *bytes, size_t length, uint32_t seed);

// The entry naming the field at this offset from the output.
int32_t relocation_entry_for(int64_t offset);

// Appends the three lists so that, read backward from the end, they come in the order
// 32-bit, inverse 32-bit, 64-bit, each ended by 0.
void append_relocation_lists(std::vector<uint8_t> &unpacked, const std::vector<int32_t> &add32,
                             const std::vector<int32_t> &subtract32, const std::vector<int32_t> &add64);
void append_s32(std::vector<uint8_t> &bytes, int32_t value);

uint32_t load_u32(const uint8_t *p);
uint64_t load_u64(const uint8_t *p);
void store_u32(uint8_t *p, uint32_t value);
void store_u64(uint8_t *p, uint64_t value);

// What the error routine was given, and the heap as it stood at that moment; empty before
// every test.
struct reported_error {
    std::string message;
    uint8_t *heap_cursor;
    uint32_t heap_live_count;
};
extern std::vector<reported_error> reported_errors;
void record_error(const char *message);

// Puts the heap into its boot-loader-road state: set up, empty.
void reset_heap();
// Everything the console printed on COM1, without the carriage returns.
std::string serial_text();
// fatal_error's framing around a message.
std::string halt_text(const std::string &message);
