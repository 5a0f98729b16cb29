#pragma once
// A block, a command line and firmware tables in memory below 4 GiB (the block's 32-bit
// fields need it), the randomizer's tables cleared, the serial console captured, and the
// entropy routine replaced by a sequence the test chooses.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>

#include "placement/memory_range.h"
#include "placement/slots.h"
#include "runtime/boot_params.h"
#include "tests/fakes/low_memory.h"

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

inline bool operator==(const memory_range &a, const memory_range &b)
{
    return a.start == b.start && a.size == b.size;
}

inline void PrintTo(const memory_range &r, std::ostream *out)
{
    *out << std::hex << "{0x" << r.start << ", 0x" << r.size << "}";
}

inline bool operator==(const slot_run &a, const slot_run &b)
{
    return a.addr == b.addr && a.num == b.num;
}

inline void PrintTo(const slot_run &r, std::ostream *out)
{
    *out << std::hex << "{0x" << r.addr << ", " << std::dec << r.num << "}";
}

// The values boot_entropy_u64 returns, in order (0 once used up), and the purposes asked.
extern std::deque<uint64_t> entropy_sequence;
extern std::string entropy_purposes;

// Everything the placement tables and the runtime hold, back to the start of a boot.
void placement_state_reset();

class PlacementTest : public ::testing::Test {
  protected:
    low_memory memory{64 * 4096};
    zero_page *block = nullptr;
    uint8_t *free_area = nullptr;  // bump area after the block

    void SetUp() override;
    void TearDown() override;

    // n bytes of zeroed low memory, 16-byte aligned.
    uint8_t *allocate(size_t n);
    uint32_t address(const void *p) const { return (uint32_t)(uintptr_t)p; }
    void set_cmdline(const char *text);
    std::string serial() const;
    void add_e820(uint64_t addr, uint64_t size, uint32_t type = E820_TYPE_RAM);
};
