/*
 * Gives each placement test a cleared block at the base of low memory, a bump allocator behind it
 * and an entropy routine that plays back chosen values. SetUp has to run before the helpers,
 * because they write through block and free_area. The placement tables are globals, so SetUp and
 * TearDown both reset them to keep one test's results out of the next.
 */
#include "tests/unit/placement/placement_fixture.h"

#include "placement/acpi.h"
#include "placement/entropy.h"
#include "placement/randomize.h"
#include "placement/slots.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/runtime_state.h"

std::deque<uint64_t> entropy_sequence;
std::string entropy_purposes;

uint64_t boot_entropy_u64(const char *purpose)
{
    // The purpose is noted even when the sequence is used up, so a test can tell a draw that
    // returned 0 from no draw at all.
    entropy_purposes += std::string(entropy_purposes.empty() ? "" : ",") + purpose;
    if (entropy_sequence.empty())
        return 0;
    uint64_t v = entropy_sequence.front();
    entropy_sequence.pop_front();
    return v;
}

void placement_state_reset()
{
    runtime_state_reset();
    memset(avoided_ranges, 0, sizeof(avoided_ranges));
    memset(slot_runs, 0, sizeof(slot_runs));
    slot_run_count = 0;
    slot_total = 0;
    placement_limit = 0;
    pending_gib_pages = 0;
    memset(fixed_memory_ranges, 0, sizeof(fixed_memory_ranges));
    fixed_memory_count = 0;
    memmap_range_count = 0;
    memmap_overflow = 0;
    gib_page_size_set = 0;
    memset(cpu_feature_words, 0, sizeof(cpu_feature_words));
    cpu_feature_words_filled = 0;
    entropy_sequence.clear();
    entropy_purposes.clear();
}

void PlacementTest::SetUp()
{
    ASSERT_NE(memory.base, nullptr);
    fake_machine_reset();
    placement_state_reset();
    memset(memory.base, 0, memory.size);
    block = (zero_page *)memory.base;
    free_area = memory.base + sizeof(zero_page);
    active_boot_params = block;
    serial_base = 0x3f8;
}

void PlacementTest::TearDown()
{
    placement_state_reset();
}

uint8_t *PlacementTest::allocate(size_t n)
{
    uint8_t *p = free_area;
    // Sizes round up to a multiple of 16: 14 bytes take 16, 24 take 32.
    free_area += (n + 15) / 16 * 16;
    EXPECT_LE(free_area, memory.end()) << "fixture memory exhausted";
    return p;
}

void PlacementTest::set_cmdline(const char *text)
{
    char *at = (char *)allocate(strlen(text) + 1);
    strcpy(at, text);
    block->hdr.cmd_line_ptr = address(at);
}

std::string PlacementTest::serial() const
{
    std::string out;
    // Carriage returns are dropped, so the expected texts need only newlines.
    for (char c : fake_uart_at(0x3f8)->transmitted)
        if (c != '\r')
            out += c;
    return out;
}

void PlacementTest::add_e820(uint64_t addr, uint64_t size, uint32_t type)
{
    block->e820_table[block->e820_entries++] = {addr, size, type};
}
