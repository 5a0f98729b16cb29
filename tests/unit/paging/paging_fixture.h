#pragma once
// The paging suite's fixture: a page-table area in host memory, the paging globals back
// in their image values, the serial console on so that messages can be read.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "paging/identity_map.h"

constexpr uint64_t kib4 = 0x1000;
constexpr uint64_t mib2 = 0x200000;
constexpr uint64_t gib1 = 0x40000000;
constexpr uint64_t gib512 = 512 * gib1;
constexpr uint64_t tib256 = 1ull << 48;
constexpr uint64_t area_pages = 33;
constexpr uint8_t junk = 0xcc;  // what the area holds before the set-up zeroes its pool

// The fatal-error framing of the early console, with the serial port's CR before each LF.
std::string halted_with(const std::string &text);

class PagingTest : public ::testing::Test {
  protected:
    uint8_t *area = nullptr;  // 33 pages, page-aligned, full of junk

    void SetUp() override;
    void TearDown() override;

    void set_five_level(bool five);
    bool five_level() const;
    // boot_identity_map and a pool of `pages` area pages, as the set-up leaves them with
    // the starter's tables dropped: the pool's first page is the (empty) top table.
    void fresh_map(uint64_t pages);
    uint64_t area_page(uint64_t n) const { return reinterpret_cast<uint64_t>(area) + n * kib4; }
    uint64_t *table(uint64_t address) const { return reinterpret_cast<uint64_t *>(address); }
    std::string serial() const;
};
