/*
 * Puts the paging globals, the fake processor state and a junk-filled page area into a known state
 * before each test, and releases the area afterwards. SetUp leaves no map behind: a test calls
 * fresh_map to get a page pool and an empty top table, after it has set the paging depth and the
 * encryption mask it wants. The map code and these helpers share the same globals, so the order of
 * those calls matters.
 */
#include "tests/unit/paging/paging_fixture.h"

#include <cstdlib>
#include <cstring>

#include "guest/sev.h"
#include "paging/interrupts.h"
#include "paging/paging_depth.h"
#include "runtime/console.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/runtime_state.h"
#include "tests/unit/paging/page_walker.h"

// What the image's linker script and assembly give the code under test.
extern "C" {
uint8_t _head[0x100];
void page_fault_entry() {}
void nmi_entry() {}
void nmi_early_entry() {}
void unexpected_exception_stubs() {}
void vc_exception_early_entry() {}
void vc_exception_entry() {}
}

std::string halted_with(const std::string &text)
{
    // "Stopping.\n" becomes "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted": the text's own
    // newline adds to the two of the frame.
    std::string framed = "\n\n" + text + "\n\n -- System halted";
    std::string out;
    for (char c : framed) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

void PagingTest::SetUp()
{
    fake_machine_reset();
    runtime_state_reset();
    port_access_set_defaults();
    serial_base = 0x3f8;
    area = static_cast<uint8_t *>(std::aligned_alloc(kib4, area_pages * kib4));
    std::memset(area, junk, area_pages * kib4);
    boot_identity_map = identity_map_info{};
    boot_table_pool = table_page_pool{};
    identity_top_table = 0;
    physical_address_mask = 0x000fffffffffffffull;
    allowed_pte_bits = ~0ull;
    memory_encryption_mask = 0;
    walker_encryption_bit = 0;
    sev_status_copy = 0;
    set_five_level(false);
    std::memset(image_idt, 0, sizeof image_idt);
    image_idt_descriptor = {IDT_LIMIT, 0};
    ignored_nmi_count = 0;
    exception_report_started = 0;
}

void PagingTest::TearDown()
{
    std::free(area);
    // The globals outlive the fixture and would still point into the freed area.
    runtime_state_reset();
    set_five_level(false);
}

void PagingTest::set_five_level(bool five)
{
    // The depth in force as well: the reach of an address depends on it.
    fake.cr4 = five ? fake.cr4 | CR4_LA57 : fake.cr4 & ~CR4_LA57;
    five_level_paging = five;
    top_level_shift = five ? 48 : 39;
    pml4_entries = five ? 512 : 1;
}

bool PagingTest::five_level() const
{
    return five_level_paging != 0;
}

void PagingTest::fresh_map(uint64_t pages)
{
    boot_identity_map = identity_map_info{};
    boot_identity_map.take_page = take_table_page;
    boot_identity_map.page_source = &boot_table_pool;
    // The mask is copied into the flags here, so changing it later does not affect this map.
    boot_identity_map.table_flags = memory_encryption_mask | 0x63;
    boot_identity_map.leaf_flags = memory_encryption_mask | 0x1e3;
    // Only the pool's pages are zeroed; the rest of the area keeps its junk. pages must not exceed
    // area_pages.
    std::memset(area, 0, pages * kib4);
    boot_table_pool = {reinterpret_cast<uint64_t>(area), pages * kib4, 0};
    // The top table uses up one page: fresh_map(3) leaves two for lower tables.
    identity_top_table = take_table_page(&boot_table_pool);
    fake.cr3 = identity_top_table;
}

std::string PagingTest::serial() const
{
    return fake_uart_at(0x3f8)->transmitted;
}
