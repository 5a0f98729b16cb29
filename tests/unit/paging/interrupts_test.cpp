/*
 * Checks the interrupt tables by reading image_idt and the descriptors that the fake records at
 * each load, then calls the C handlers directly with made-up frames. Loading the early table comes
 * before loading the runtime one, as it does when both are in use. The report tests share
 * exception_report_started, which lets only the first exception print, and the serial transmit
 * buffer, which is cleared between reports.
 */
#include "paging/interrupts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "guest/sev.h"
#include "image/image_layout.h"
#include "tests/fakes/arch_fake.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

class Interrupts : public PagingTest {
  protected:
    static uint64_t handler_of(const idt_gate &g)
    {
        // The casts come before the shifts: a 16-bit field would be shifted as a signed int, and
        // shifting a 32-bit one by 32 is undefined.
        return g.offset_low | (uint64_t)g.offset_mid << 16 | (uint64_t)g.offset_high << 32;
    }
    static bool gate_is_zero(const idt_gate &g)
    {
        static const idt_gate zero{};
        return std::memcmp(&g, &zero, sizeof g) == 0;
    }
    // Selector 0x10 is the code segment. 0x8f is a present 64-bit trap gate for ring 0, which
    // leaves the interrupt flag alone, and ist 0 means that the handler stays on the current
    // stack.
    void expect_gate(uint32_t vector, uint64_t handler)
    {
        const idt_gate &g = image_idt[vector];
        EXPECT_EQ(handler_of(g), handler) << "vector " << vector;
        EXPECT_EQ(g.selector, 0x10);
        EXPECT_EQ(g.ist, 0);
        EXPECT_EQ(g.type_attributes, 0x8f);
        EXPECT_EQ(g.reserved, 0u);
    }
    static uint64_t stub_of(uint32_t vector)
    {
        // The stubs are found by arithmetic, so each must take exactly
        // UNEXPECTED_EXCEPTION_STUB_SIZE bytes, in vector order.
        return reinterpret_cast<uint64_t>(unexpected_exception_stubs) + vector * UNEXPECTED_EXCEPTION_STUB_SIZE;
    }
    // Every vector not listed leads to its unexpected-exception stub: no gate is left not
    // present, which would turn a fault into a reset.
    void expect_unexpected_gates_except(std::initializer_list<uint32_t> vectors)
    {
        for (uint32_t v = 0; v < IDT_GATES; v++) {
            if (std::find(vectors.begin(), vectors.end(), v) == vectors.end())
                expect_gate(v, stub_of(v));
        }
    }
    void expect_table_loaded()
    {
        // The limit is the offset of the last byte: 32 gates of 16 bytes give 512 - 1.
        EXPECT_EQ(fake.idt.limit, 0x1ff);
        EXPECT_EQ(fake.idt.base, reinterpret_cast<uint64_t>(image_idt));
    }
};

TEST_F(Interrupts, AGateSplitsTheHandlerOverItsThreeFields)
{
    idt_gate table[IDT_GATES] = {};
    idt_write_gate(table, 5, 0x123456789abcdef0ull);
    // Little-endian: 0xdef0, selector 0x0010, ist 0, type 0x8f, then 0x9abc, 0x12345678 and four
    // reserved zero bytes.
    const uint8_t expected[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                                  0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(&table[5], expected, 16));
    EXPECT_TRUE(gate_is_zero(table[4]) && gate_is_zero(table[6]));
}

TEST_F(Interrupts, TheEarlyTableHandlesVcAndNmiAndReportsEveryOtherVector)
{
    load_early_idt();
    expect_table_loaded();
    expect_unexpected_gates_except({2, 29});
    expect_gate(29, reinterpret_cast<uint64_t>(vc_exception_early_entry));
    expect_gate(2, reinterpret_cast<uint64_t>(nmi_early_entry));
}

TEST_F(Interrupts, TheRuntimeTableWithoutSevEsHasAnEmptyButPresentVcGate)
{
    load_early_idt();
    load_runtime_idt();
    expect_table_loaded();
    expect_unexpected_gates_except({2, 14, 29});
    expect_gate(14, reinterpret_cast<uint64_t>(page_fault_entry));
    expect_gate(2, reinterpret_cast<uint64_t>(nmi_entry));
    // The handler address is 0, yet selector and type are those of any other gate.
    expect_gate(29, 0);
}

TEST_F(Interrupts, TheRuntimeTableOfAnSevEsGuestLeadsVcToItsHandler)
{
    // Must be set before load_runtime_idt, which chooses gate 29 by it.
    sev_status_copy = 0x3;
    load_early_idt();
    load_runtime_idt();
    expect_gate(29, reinterpret_cast<uint64_t>(vc_exception_entry));
}

// The move leaves the copy's table loaded; an NMI while its gates are rewritten would meet a
// half-written gate. A stand-in serves meanwhile, and leads NMIs to the stub that returns.
TEST_F(Interrupts, TheRuntimeTableIsWrittenWhileAStandInLeadsNmisToTheEarlyStub)
{
    load_early_idt();
    // Forgets the early table's load, so that the two loads counted below both belong to
    // load_runtime_idt.
    fake.idt_loads.clear();
    load_runtime_idt();
    ASSERT_EQ(fake.idt_loads.size(), 2u);
    const std::vector<uint8_t> &stand_in = fake.idt_loads[0];
    // Vector 2 is the highest one served, so three gates, or 48 bytes, are enough.
    ASSERT_EQ(stand_in.size(), 3 * sizeof(idt_gate));
    idt_gate gates[3];
    std::memcpy(gates, stand_in.data(), sizeof gates);
    EXPECT_TRUE(gate_is_zero(gates[0]) && gate_is_zero(gates[1]));
    EXPECT_EQ(handler_of(gates[2]), reinterpret_cast<uint64_t>(nmi_early_entry));
    EXPECT_EQ(gates[2].selector, 0x10);
    EXPECT_EQ(gates[2].type_attributes, 0x8f);
    EXPECT_EQ(fake.idt_loads[1].size(), sizeof image_idt);
    expect_table_loaded();
}

// With limit 0 not even gate 0 lies inside the table, so any exception from here on ends in a
// triple fault.
TEST_F(Interrupts, DroppingTheHandlersLoadsAnEmptyTable)
{
    load_runtime_idt();
    drop_exception_handlers();
    EXPECT_EQ(image_idt_descriptor.limit, 0);
    EXPECT_EQ(image_idt_descriptor.base, 0u);
    EXPECT_EQ(fake.idt.limit, 0);
    EXPECT_EQ(fake.idt.base, 0u);
}

// The report names the vector, the error code and the rip relative to _head, in the page
// fault report's manner, and halts.
TEST_F(Interrupts, AnUnexpectedExceptionIsReportedAndHalts)
{
    struct Case {
        uint64_t vector, error_code, rip_offset;
        const char *report;
    } cases[] = {
        {13, 0x18, 0x1a2b,
         "Unexpected exception: 13\r\nError Code: 0000000000000018\r\nRIP relative to _head: 0x0000000000001a2b\r\n"},
        {6, 0, 0x40,
         "Unexpected exception: 6\r\nError Code: 0000000000000000\r\nRIP relative to _head: 0x0000000000000040\r\n"},
    };
    for (const Case &c : cases) {
        fake_uart_at(0x3f8)->transmitted.clear();
        // on_unexpected_exception prints only while this is 0. Without the reset the second case
        // would halt silently and its report would be missing.
        exception_report_started = 0;
        exception_frame frame{};
        frame.rip = reinterpret_cast<uint64_t>(_head) + c.rip_offset;
        EXPECT_TRUE(fake_runs_into_halt([&] { on_unexpected_exception(&frame, c.error_code, c.vector); }));
        EXPECT_EQ(serial(), c.report + halted_with("Stopping.\n")) << c.vector;
    }
}

// A fault inside the report would nest for ever and overflow the stack: the second one
// halts without a word.
TEST_F(Interrupts, AnExceptionDuringTheReportHaltsAtOnce)
{
    exception_frame frame{};
    frame.rip = reinterpret_cast<uint64_t>(_head);
    EXPECT_TRUE(fake_runs_into_halt([&] { on_unexpected_exception(&frame, 0, 13); }));
    // Drops the first report, so the empty output below speaks for the second exception alone. Not
    // even the halt message may appear.
    fake_uart_at(0x3f8)->transmitted.clear();
    EXPECT_TRUE(fake_runs_into_halt([&] { on_unexpected_exception(&frame, 0, 14); }));
    EXPECT_EQ(serial(), "");
}

TEST_F(Interrupts, EachNmiIsCounted)
{
    exception_frame frame{};
    on_nmi(&frame, 0);
    // The handler must manage without a frame and whatever the error code is; each call adds one
    // to the count.
    on_nmi(nullptr, 0x55);
    EXPECT_EQ(ignored_nmi_count, 2);
}

}  // namespace
