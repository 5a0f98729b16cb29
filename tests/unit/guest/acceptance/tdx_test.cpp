// TDX guests: detection, port I/O through hypercalls, page acceptance.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "guest/tdx.h"
#include "runtime/console.h"
#include "runtime/messages.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"
#include "tests/fakes/tdx_module.h"

namespace {

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30;

// The serial output without the CR the console puts before each LF.
std::string serial()
{
    std::string text = fake_uart_at(0x3f8)->transmitted;
    std::erase(text, '\r');
    return text;
}

// Walks 13 consecutive 64-bit fields starting at rcx, so it depends on rcx being the first of them
// in tdx_call_args. Exceptions are matched by address, not by value: the pointers must point into
// the very block passed as a, since those into a copy would exempt nothing.
bool all_zero_but(const tdx_call_args &a, std::vector<const uint64_t *> except)
{
    const uint64_t *field = &a.rcx;
    for (int i = 0; i < 13; i++) {
        bool skipped = false;
        for (const uint64_t *e : except)
            skipped |= e == &field[i];
        if (!skipped && field[i] != 0)
            return false;
    }
    return true;
}

// --- detection --------------------------------------------------------------------------

TEST(TdxDetection, OnlyTheExactSignatureSwitchesThePorts)
{
    // The near misses matter: the right values with two registers exchanged, and a signature whose
    // top blank is a zero byte. A check of one register, or one that ignores their order, would
    // pass the true row and fail these.
    struct row {
        const char *what;
        cpuid_result leaf_21;
        bool tdx;
    } rows[] = {
        {"TDX guest", {0, 0x65746e49, 0x20202020, 0x5844546c}, true},
        {"nothing at leaf 0x21", {0, 0, 0, 0}, false},
        {"registers in another order", {0, 0x65746e49, 0x5844546c, 0x20202020}, false},
        {"a blank missing", {0, 0x65746e49, 0x00202020, 0x5844546c}, false},
        {"another vendor's leaf", {0x21, 0x756e6547, 0x6c65746e, 0x49656e69}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The port table is a global, so a row that switched it would otherwise leave the
        // hypercall routines in place for the next one.
        fake_machine_reset();
        test_state_reset_all();
        fake_cpuid_set(0, 0, {0x20, 0, 0, 0});  // maximum leaf below 0x21: not consulted
        fake_cpuid_set(0x21, 0, r.leaf_21);
        port_access_set_defaults();
        tdx_detect_switch_port_io();
        EXPECT_EQ(port_access_table.read8, r.tdx ? tdx_port_in8 : port_in8);
        EXPECT_EQ(port_access_table.write8, r.tdx ? tdx_port_out8 : port_out8);
        EXPECT_EQ(port_access_table.write16, r.tdx ? tdx_port_out16 : port_out16);
        EXPECT_EQ(fake.cpuid_reads[0], 0);
        EXPECT_TRUE(tdx_module.calls.empty());
    }
}

// --- port I/O ---------------------------------------------------------------------------

TEST(TdxPorts, HypercallRegisters)
{
    tdx_port_out8(0xab, 0x3fb);
    tdx_port_out16(0xbeef, 0x3d4);
    fake.port_input[0x71] = 0x5a;
    EXPECT_EQ(tdx_port_in8(0x71), 0x5a);
    ASSERT_EQ(tdx_module.calls.size(), 3u);
    // What varies between the calls: width in bytes, 1 for a write, the port and the value. A read
    // sends 0 as its value, and its result comes back from the call.
    struct expected {
        uint64_t size, write, port, value;
    } rows[] = {{1, 1, 0x3fb, 0xab}, {2, 1, 0x3d4, 0xbeef}, {1, 0, 0x71, 0}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const fake_tdx_call &c = tdx_module.calls[i];
        EXPECT_EQ(c.entry, "all");
        EXPECT_EQ(c.leaf, 0u);
        EXPECT_EQ(c.in.rcx, 0xffccu);
        EXPECT_EQ(c.in.r11, 30u);
        EXPECT_EQ(c.in.r12, rows[i].size);
        EXPECT_EQ(c.in.r13, rows[i].write);
        EXPECT_EQ(c.in.r14, rows[i].port);
        EXPECT_EQ(c.in.r15, rows[i].value);
        // The remaining registers must be zero, so nothing left over from earlier work travels
        // with the request.
        EXPECT_TRUE(all_zero_but(c.in, {&c.in.rcx, &c.in.r11, &c.in.r12, &c.in.r13, &c.in.r14, &c.in.r15}));
    }
    // The writes reached the machine as the processor's instructions would have.
    ASSERT_GE(fake.port_writes.size(), 2u);
    // Entry 1 is the 16-bit write. The fake records widths in bits, whereas r12 above counts
    // bytes.
    EXPECT_EQ(fake.port_writes[1].port, 0x3d4);
    EXPECT_EQ(fake.port_writes[1].value, 0xbeefu);
    EXPECT_EQ(fake.port_writes[1].width, 16);
}

TEST(TdxPorts, RefusedPortsReadAllOnesAndDropWrites)
{
    tdx_module.refused_ports = {0x80};
    // The port does have a value to give; reading 0xff instead shows that the refusal, not the
    // device, decided the result.
    fake.port_input[0x80] = 0x12;
    EXPECT_EQ(tdx_port_in8(0x80), 0xff);
    tdx_port_out8(1, 0x80);
    tdx_port_out16(1, 0x80);
    EXPECT_TRUE(fake.port_writes.empty());
    // The refused accesses were really attempted: one read and two writes.
    EXPECT_EQ(tdx_module.io_hypercalls, 3u);
}

TEST(TdxPorts, TheEarlyConsoleWritesThroughHypercalls)
{
    fake_tdx_guest_cpuid();
    port_access_set_defaults();
    tdx_detect_switch_port_io();
    serial_base = 0x3f8;
    early_console_write("hello\n");
    EXPECT_EQ(fake_uart_at(0x3f8)->transmitted, "hello\r\n");
    // The text leaves as "hello\r\n", seven bytes with one write each, so seven is the lower
    // bound.
    EXPECT_GE(tdx_module.io_hypercalls, 7u);  // each byte, and the line-status reads
}

// The module refusing a hypercall is a bug on its side: a clear message, then the halt.
TEST(TdxPorts, ARefusedHypercallHaltsWithItsMessage)
{
    fake_tdx_guest_cpuid();
    port_access_set_defaults();
    tdx_detect_switch_port_io();
    serial_base = 0x3f8;
    // One failure only: the port write fails, and the hypercalls that carry the message succeed
    // again.
    tdx_module.vmcall_failures = 1;
    EXPECT_TRUE(fake_runs_into_halt([] { tdx_port_out8(0, 0x80); }));
    EXPECT_NE(serial().find("\n\nTDVMCALL failed. TDX module bug?\n\n -- System halted"), std::string::npos)
        << serial();
    EXPECT_EQ(fake.halt_count, 1);
}

// The message goes out through the failing hypercalls: the second failure halts at once
// instead of calling the failure routine again and again.
TEST(TdxPorts, AFailureWhilePrintingTheFailureHaltsAtOnce)
{
    fake_tdx_guest_cpuid();
    port_access_set_defaults();
    tdx_detect_switch_port_io();
    serial_base = 0x3f8;
    tdx_module.vmcall_fails_always = true;
    EXPECT_TRUE(fake_runs_into_halt([] { tdx_port_in8(0x3fd); }));
    EXPECT_EQ(fake.halt_count, 1);
    EXPECT_EQ(tdx_module.calls.size(), 2u);  // the read, then the message's first port access
    EXPECT_EQ(serial(), "");
}

// --- page acceptance --------------------------------------------------------------------

// Runs of acceptances: level, number of pages, first address, whether they were accepted.
struct accept_run {
    // Level 0 is a 4 KiB page, level 1 is 2 MiB and level 2 is 1 GiB.
    int level;
    uint64_t count;
    uint64_t first;
    bool accepted;
    bool operator==(const accept_run &) const = default;
};

// Lets GoogleTest print readable runs when a comparison fails. The address is written in hex, and
// the stream is put back to decimal afterwards.
std::ostream &operator<<(std::ostream &out, const accept_run &r)
{
    return out << "{L" << r.level << " x" << r.count << " at 0x" << std::hex << r.first << std::dec
               << (r.accepted ? "" : " refused") << "}";
}

// Condenses the record of acceptances so that a row can state 512 pages as one entry. Pages merge
// when they have the same level, follow on directly and were both accepted; a refused attempt
// stays a run of its own, so its place in the order remains visible.
std::vector<accept_run> accept_runs()
{
    std::vector<accept_run> runs;
    for (const fake_tdx_accept &a : tdx_module.accepts) {
        if (!runs.empty()) {
            accept_run &last = runs.back();
            // Each level is 512 times the one below: 0x1000 << 9 is 2 MiB and 0x1000 << 18 is 1
            // GiB.
            uint64_t size = 0x1000ull << (9 * last.level);
            if (last.level == a.level && last.accepted && a.accepted && last.first + last.count * size == a.address) {
                last.count++;
                continue;
            }
        }
        runs.push_back({a.level, 1, a.address, a.accepted});
    }
    return runs;
}

TEST(TdxAccept, LargestPagesFirstSmallerWhereRefused)
{
    struct row {
        const char *what;
        uint64_t start, end;
        // Page addresses have their low 12 bits free, so the level fits there: 16 MiB | 1 refuses
        // the 2 MiB page at 16 MiB but not the 4 KiB page at the same address.
        std::set<uint64_t> refused;  // address | level
        bool result;
        // The expected attempts in order. After a refusal the next smaller size is tried at the
        // same address, and the largest size that fits is used again as soon as the address
        // allows: a refused first GiB becomes 512 pages of 2 MiB, then one of 1 GiB. A failure
        // does not undo earlier work, so a range ending 2 KiB past a page still has its two whole
        // pages accepted.
        std::vector<accept_run> runs;
    } rows[] = {
        {"empty range", 4 * GiB, 4 * GiB, {}, true, {}},
        {"start above end", 4 * GiB + 4 * KiB, 4 * GiB, {}, true, {}},
        {"1 GiB + 4 KiB", GiB, 2 * GiB + 4 * KiB, {}, true, {{2, 1, GiB, true}, {0, 1, 2 * GiB, true}}},
        {"3 MiB from a 1 GiB boundary",
         GiB,
         GiB + 3 * MiB,
         {},
         true,
         {{1, 1, GiB, true}, {0, 256, GiB + 2 * MiB, true}}},
        {"2 GiB, first 1 GiB refused",
         GiB,
         3 * GiB,
         {GiB | 2},
         true,
         {{2, 1, GiB, false}, {1, 512, GiB, true}, {2, 1, 2 * GiB, true}}},
        {"a refused 2 MiB page becomes 512 small ones",
         16 * MiB,
         20 * MiB,
         {16 * MiB | 1},
         true,
         {{1, 1, 16 * MiB, false}, {0, 512, 16 * MiB, true}, {1, 1, 18 * MiB, true}}},
        {"4 KiB to a 2 MiB boundary, then 2 MiB",
         2 * MiB - 8 * KiB,
         4 * MiB,
         {},
         true,
         {{0, 2, 2 * MiB - 8 * KiB, true}, {1, 1, 2 * MiB, true}}},
        {"ends 2 KiB past a page", 16 * MiB, 16 * MiB + 8 * KiB + 2 * KiB, {}, false, {{0, 2, 16 * MiB, true}}},
        {"start not page-aligned", 16 * MiB + 0x800, 18 * MiB, {}, false, {}},
        {"a refused small page ends it",
         16 * MiB,
         16 * MiB + 16 * KiB,
         {16 * MiB + 8 * KiB},
         false,
         {{0, 2, 16 * MiB, true}, {0, 1, 16 * MiB + 8 * KiB, false}}},
        {"all levels refused",
         GiB,
         2 * GiB,
         {GiB | 2, GiB | 1, GiB},
         false,
         {{2, 1, GiB, false}, {1, 1, GiB, false}, {0, 1, GiB, false}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_machine_reset();
        test_state_reset_all();
        // Set after the resets, which would otherwise clear it.
        tdx_module.refused_accepts = r.refused;
        EXPECT_EQ(tdx_accept_pages(r.start, r.end), r.result);
        EXPECT_EQ(accept_runs(), r.runs);
        for (const fake_tdx_call &c : tdx_module.calls) {
            EXPECT_EQ(c.entry, "six");
            EXPECT_EQ(c.leaf, 6u);
            EXPECT_TRUE(all_zero_but(c.in, {&c.in.rcx})) << "a fresh block for each call";
        }
    }
}

TEST(TdxAccept, MemoryAcceptedAlreadyIsAFailure)
{
    // Takes the range as a single 2 MiB page. The calls after it then ask for a small page inside
    // that range and for the whole of it again; neither may report success.
    ASSERT_TRUE(tdx_accept_pages(16 * MiB, 18 * MiB));
    EXPECT_FALSE(tdx_accept_pages(16 * MiB + 4 * KiB, 16 * MiB + 8 * KiB));
    EXPECT_FALSE(tdx_accept_pages(16 * MiB, 18 * MiB));
}

}  // namespace
