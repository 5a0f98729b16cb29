/*
 * Runs run_main_path with fake steps and checks which steps it calls, in what order and with what
 * arguments, and what it leaves in the boot parameters and on the console. A test puts its inputs
 * into the block, the image facts and the global record, then calls run(); the fakes write what
 * they saw into that same record for the assertions. SetUp must renew the record before a test,
 * since the fakes are plain functions that share it. The placement, in-place and overwrite checks
 * are also called directly with tables of edge values, and the halt tests show the path stopping
 * on placement and in-place errors.
 */
#include "unpack/main_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_layout.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/messages.h"
#include "runtime/port_io.h"
#include "runtime/reachable.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/reach_end_memory.h"

namespace {

// This image's sizes: the span is max(0x4388dbc, 0x3830000) rounded up to 2 MiB.
constexpr uint32_t image_output_size = 0x4388dbc;
constexpr uint32_t image_kernel_mem_size = 0x3830000;
constexpr uint64_t image_span = 0x4400000;
constexpr uint64_t low_heap = 0x5400000;  // a running copy well below 2^46
// The running copy after a 1 MiB load with the header's init_size 0x448a000: output 16 MiB,
// moved 0x341a000 above it; payload at +0x2cc, the code after it at +0xfd2c40.
constexpr uint32_t header_init_size = 0x448a000;
// The running copy fills the rest of init_size: 0x448a000 - 0x341a000 = 0x1070000. The test with a
// lowered init_size relies on this, as its 0x1071000 is that size plus one page.
constexpr uint64_t header_distance = 0x341a000;
constexpr uint64_t payload_offset = 0x2cc;
constexpr uint32_t compressed_size = 0xfd296a;
// The payload ends at 0x2cc + 0xfd296a = 0xfd2c36, ten bytes below this offset, so a change to the
// compressed size has to keep the code behind the payload.
constexpr uint64_t code_offset = 0xfd2c40;
constexpr uint32_t margin = 0x20000;

// The image's facts when its running copy lies `distance` above the output.
main_path_image image_moved_by(uint64_t output, uint64_t distance)
{
    uint64_t copy = output + distance;
    // The initialisers are positional and must follow the field order of main_path_image. The heap
    // address stays at low_heap whatever the distance, so moving the copy does not touch the check
    // against 2^46.
    return {copy + payload_offset, compressed_size, image_output_size, image_kernel_mem_size, low_heap,
            copy + code_offset,    margin};
}
constexpr uint64_t mib2 = 0x200000;
constexpr uint64_t map_size = KERNEL_MAP_SIZE;

// --- what the fake steps saw and do ---------------------------------------------------------

struct step_record {
    // Step names in call order. The tests compare the whole list, or its last entry to prove that
    // the path stopped there.
    std::vector<std::string> calls;

    // switch_port_io: the state it found, and whether it installs replacement port writes.
    bool ports_were_defaults = false;
    // Starts at a value no test expects, so that the comparison with 0 fails if the switch never
    // ran.
    uint32_t serial_base_at_switch = 0xffffffff;
    bool replace_port_writes = false;

    uint64_t acpi_result = 0;

    bool heap_set_at_pick = false;
    uint64_t pick_input = 0, pick_input_size = 0, pick_output = 0, pick_span = 0, pick_virtual = 0;
    // Input to the fake: when set, new_output and new_virtual replace what the caller passed in;
    // otherwise the pick leaves both values alone, as if nothing had been randomized.
    bool pick_moves = false;
    uint64_t new_output = 0, new_virtual = 0;

    bool table_present = false;
    uint64_t accept_start = 0, accept_size = 0;

    uint64_t unpack_output = 0, unpack_virtual = 0;
    void (*unpack_error)(const char *) = nullptr;
    // Not zero by default, so that an entry address that forgot the offset differs from the output
    // address.
    int64_t entry_offset = 0x1234;

    // The path reads this through the pointer in fake_steps, so a test sets it before run() and no
    // fake has to touch it.
    int32_t nmi_count = 0;
    uint32_t idt_loads_before_drop = 0;

    std::vector<std::pair<uint64_t, uint64_t>> mapped;  // identity_map_range calls
};

// Global because the steps take no context argument. It is reset by assignment, which keeps its
// address, so the pointer to nmi_count in fake_steps stays valid from test to test.
step_record record;
std::vector<std::string> replaced_port_writes;

// Records the write and does not pass it on to the fake UART, so bytes that turn up in the UART
// would have bypassed the table. Numbers are decimal: port 0x3fb with value 3 becomes "1019=3".
void replaced_write8(uint8_t value, uint16_t port)
{
    replaced_port_writes.push_back(std::to_string(port) + "=" + std::to_string(value));
}

void fake_map_range(uint64_t start, uint64_t end)
{
    record.calls.push_back("identity_map_range");
    record.mapped.push_back({start, end});
}

void fake_switch_port_io()
{
    record.calls.push_back("switch_port_io");
    // Looked at before the table is changed below, so it shows the state the path itself set up:
    // the default port routines have to be in place when this step starts.
    record.ports_were_defaults = port_access_table.read8 == port_in8 && port_access_table.write8 == port_out8 &&
                                 port_access_table.write16 == port_out16;
    record.serial_base_at_switch = serial_base;
    if (record.replace_port_writes)
        port_access_table.write8 = replaced_write8;
}

uint64_t fake_find_acpi_rsdp()
{
    record.calls.push_back("find_acpi_rsdp");
    return record.acpi_result;
}

// output and virtual_base are both input and output. The values on entry are recorded first, since
// the move at the end overwrites them.
void fake_pick(uint64_t input, uint64_t input_size, uint64_t *output, uint64_t span, uint64_t *virtual_base)
{
    record.calls.push_back("pick_load_address");
    record.heap_set_at_pick = heap_start == boot_heap_area && heap_limit == boot_heap_area + BOOT_HEAP_SIZE;
    record.pick_input = input;
    record.pick_input_size = input_size;
    record.pick_output = *output;
    record.pick_span = span;
    record.pick_virtual = *virtual_base;
    if (record.pick_moves) {
        *output = record.new_output;
        *virtual_base = record.new_virtual;
    }
}

bool fake_find_table()
{
    record.calls.push_back("find_unaccepted_memory_table");
    return record.table_present;
}

void fake_accept(uint64_t start, uint64_t size)
{
    record.calls.push_back("accept_pending_memory");
    record.accept_start = start;
    record.accept_size = size;
}

int64_t fake_unpack(uint64_t output, uint64_t virtual_base, void (*error_routine)(const char *))
{
    record.calls.push_back("unpack_kernel_image");
    record.unpack_output = output;
    record.unpack_virtual = virtual_base;
    record.unpack_error = error_routine;
    // The path adds this to the physical output to get the entry address; the virtual base has no
    // part in it.
    return record.entry_offset;
}

void fake_drop()
{
    record.calls.push_back("drop_exception_handlers");
}

// Positional, in the order of main_path_steps. Two pairs share a signature (map_range with accept,
// switch_port_io with drop), so swapping the members of a pair would still compile and show up
// just as wrong names in the call order.
const main_path_steps fake_steps = {
    fake_map_range, fake_switch_port_io, fake_find_acpi_rsdp, fake_pick,         fake_find_table,
    fake_accept,    fake_unpack,         fake_drop,           &record.nmi_count,
};

class MainPath : public ::testing::Test {
  protected:
    zero_page block{};
    std::string command_line;
    // Fits the default output of run(), 16 MiB. A test that changes the distance to the output has
    // to rebuild it, because it holds absolute addresses.
    main_path_image image = image_moved_by(0x1000000, header_distance);

    void SetUp() override
    {
        // Has to come before the test body, which sets the inputs of the fakes in this record.
        record = step_record{};
        replaced_port_writes.clear();
        // A 1 MiB load with the header's values, as head_entry64 leaves it.
        block.hdr.loadflags = LOADFLAG_HIGH;
        // Bit 7, the one the memory-encryption request sets, is clear here.
        block.hdr.xloadflags = 0x7f;
        block.hdr.init_size = header_init_size;
    }

    // A command line anywhere in memory: the block holds its address in two halves.
    void set_command_line(const char *text)
    {
        // The member keeps the text alive while the block holds its address. Assigning to
        // command_line again without this function could leave the block with a stale pointer.
        command_line = text;
        uint64_t address = (uint64_t)command_line.c_str();
        block.hdr.cmd_line_ptr = (uint32_t)address;
        block.ext_cmd_line_ptr = (uint32_t)(address >> 32);
    }
    // Returns the entry address. The block and the image are passed by address, so a test sees
    // what the path changed in the block.
    uint64_t run(uint64_t output = 0x1000000) { return run_main_path(&block, output, &image, &fake_steps); }
    std::string serial() { return fake_uart_at(0x3f8)->transmitted; }
};

// --- the path in order ----------------------------------------------------------------------

TEST_F(MainPath, StepsRunInOrderAndTheEntryIsOutputPlusOffset)
{
    // Without a table the accept step is skipped, and the full order below could not be checked.
    record.table_present = true;
    record.entry_offset = 0x2a0;
    EXPECT_EQ(run(0x1000000), 0x10002a0u);
    EXPECT_EQ(record.calls, (std::vector<std::string>{"switch_port_io", "find_acpi_rsdp", "pick_load_address",
                                                      "find_unaccepted_memory_table", "accept_pending_memory",
                                                      "unpack_kernel_image", "drop_exception_handlers"}));
    EXPECT_EQ(active_boot_params, &block);
    EXPECT_TRUE(record.ports_were_defaults);
    EXPECT_TRUE(record.heap_set_at_pick) << "the heap is set up before the randomizer's first allocation";

    EXPECT_EQ(record.pick_input, image.payload_address);
    EXPECT_EQ(record.pick_input_size, image.payload_compressed_size);
    EXPECT_EQ(record.pick_output, 0x1000000u);
    EXPECT_EQ(record.pick_span, image_span);
    // Output and virtual base have the same value in this run, so a mix-up of the two would go
    // unnoticed here; the test with a moved placement uses different values for them.
    EXPECT_EQ(record.pick_virtual, 0x1000000u) << "the virtual base starts at the link-time start";

    EXPECT_EQ(record.accept_start, 0x1000000u);
    EXPECT_EQ(record.accept_size, image_span);
    EXPECT_EQ(record.unpack_output, 0x1000000u);
    EXPECT_EQ(record.unpack_virtual, 0x1000000u);
    EXPECT_EQ(record.unpack_error, (void (*)(const char *))fatal_error);
}

TEST_F(MainPath, NoUnacceptedTableAcceptsNothing)
{
    // table_present is false in a fresh record, which is the case wanted here.
    run();
    for (const auto &call : record.calls)
        EXPECT_NE(call, "accept_pending_memory");
}

TEST_F(MainPath, ThePlacementChosenByTheRandomizerIsUsedThroughout)
{
    record.pick_moves = true;
    record.new_output = 0x40000000;
    record.new_virtual = 0x3000000;
    record.table_present = true;
    // The entry is the new physical output plus this offset, 0x40000000 + 0x40, and not the
    // virtual base 0x3000000 plus the offset.
    record.entry_offset = 0x40;
    EXPECT_EQ(run(0x1000000), 0x40000040u);
    EXPECT_EQ(record.accept_start, 0x40000000u);
    EXPECT_EQ(record.unpack_output, 0x40000000u);
    EXPECT_EQ(record.unpack_virtual, 0x3000000u);
}

TEST_F(MainPath, RandomizedFlagIsClearedAndOnlyTheRandomizerMaySetIt)
{
    // The flag comes in set, as a loader might leave it. The fake randomizer does not set it
    // again, so it has to be gone afterwards while the two neighbouring flags survive.
    block.hdr.loadflags = LOADFLAG_HIGH | LOADFLAG_RANDOMIZED | LOADFLAG_HEAP_OK;
    run();
    EXPECT_EQ(block.hdr.loadflags, LOADFLAG_HIGH | LOADFLAG_HEAP_OK);
}

TEST_F(MainPath, AcpiRootPointerIsWrittenEvenWhenNoneIsFound)
{
    // A stale nonzero address makes the write visible: had the path skipped it on a result of 0,
    // 0xf0000 would still be there.
    block.acpi_rsdp_addr = 0xf0000;
    record.acpi_result = 0;
    run();
    EXPECT_EQ(block.acpi_rsdp_addr, 0u);

    // Clears the results of the first run. The block is reused, so the second run starts from the
    // 0 the first one wrote.
    record = step_record{};
    record.acpi_result = 0xe0010;
    run();
    EXPECT_EQ(block.acpi_rsdp_addr, 0xe0010u);
}

TEST_F(MainPath, DoesNotSanitiseTheBlockAgain)
{
    // The paging-depth decision has sanitised already; a loader's sentinel left standing
    // must not cost the block its unkept fields here.
    block.sentinel = 1;
    block.kbd_status = 0x5a;
    block.edid_info[0] = 0xa5;
    run();
    EXPECT_EQ(block.sentinel, 1);
    EXPECT_EQ(block.kbd_status, 0x5a);
    EXPECT_EQ(block.edid_info[0], 0xa5);
}

// --- memory-encryption request ----------------------------------------------------------------

struct encrypt_case {
    const char *command_line;  // null: the block has none
    uint16_t loader_xloadflags;
    uint16_t expected_xloadflags;
};

// Takes the block and helpers from MainPath and the row from the parameter interface, so SetUp has
// already run when the test body overwrites xloadflags.
class MainPathEncrypt : public MainPath, public ::testing::WithParamInterface<encrypt_case> {};

TEST_P(MainPathEncrypt, TheLaterWordWinsAndTheBitIsNeverCleared)
{
    const encrypt_case &c = GetParam();
    block.hdr.xloadflags = c.loader_xloadflags;
    if (c.command_line)
        set_command_line(c.command_line);
    run();
    EXPECT_EQ(block.hdr.xloadflags, c.expected_xloadflags) << (c.command_line ? c.command_line : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MainPathEncrypt,
    ::testing::Values(encrypt_case{nullptr, 0x7f, 0x7f},  // no command line: both lookups -1
                      encrypt_case{nullptr, 0xff, 0xff}, encrypt_case{"", 0x7f, 0x7f},
                      encrypt_case{"root=/dev/sda quiet", 0x7f, 0x7f}, encrypt_case{"mem_encrypt=on", 0x7f, 0xff},
                      encrypt_case{"mem_encrypt=on", 0x00, 0x80},  // only bit 7 is added
                      encrypt_case{"mem_encrypt=off", 0x7f, 0x7f},
                      encrypt_case{"mem_encrypt=off", 0xff, 0xff},  // never cleared here
                      encrypt_case{"mem_encrypt=on mem_encrypt=off", 0x7f, 0x7f},
                      encrypt_case{"mem_encrypt=off mem_encrypt=on", 0x7f, 0xff},
                      encrypt_case{"quiet mem_encrypt=off  mem_encrypt=on", 0x7f, 0xff},
                      encrypt_case{"mem_encrypt=onx mem_encrypt=on2", 0x7f, 0x7f}));  // whole words only

// --- console --------------------------------------------------------------------------------

struct video_case {
    // Mode 7 alone selects 0xb0000 and port 0x3b4. The row with 0x87 shows that the whole byte is
    // compared, since its low bits are also 7, and its 200 columns would turn negative if the byte
    // were sign-extended.
    uint8_t video_mode;
    uint8_t text_cols, text_lines;
    uint64_t text_base;
    uint32_t crt_port;
};

class MainPathVideo : public MainPath, public ::testing::WithParamInterface<video_case> {};

TEST_P(MainPathVideo, MonochromeModeSelectsItsTextMemoryAndPort)
{
    const video_case &c = GetParam();
    block.screen.video_mode = c.video_mode;
    block.screen.text_cols = c.text_cols;
    block.screen.text_lines = c.text_lines;
    run();
    EXPECT_EQ((uint64_t)vga_text_base, c.text_base);
    EXPECT_EQ(vga_crt_port, c.crt_port);
    EXPECT_EQ(vga_cols, c.text_cols);
    EXPECT_EQ(vga_lines, c.text_lines);
    // The text memory is mapped before anything can be printed, since a message after the
    // handlers are dropped could not fault it in; without VGA output nothing is mapped.
    if (c.text_cols && c.text_lines) {
        // Exactly one range is mapped, and it comes first in the call list, thus before the port
        // switch.
        ASSERT_EQ(record.mapped.size(), 1u);
        EXPECT_EQ(record.mapped[0].first, c.text_base);
        EXPECT_EQ(record.mapped[0].second, c.text_base + VGA_TEXT_MEMORY_SIZE);
        EXPECT_EQ(record.calls.front(), "identity_map_range");
    } else {
        EXPECT_TRUE(record.mapped.empty());
    }
}

// Nothing is printed in these runs, so no write reaches the (host-absent) text memory.
INSTANTIATE_TEST_SUITE_P(Modes, MainPathVideo,
                         ::testing::Values(video_case{7, 80, 25, 0xb0000, 0x3b4}, video_case{3, 80, 25, 0xb8000, 0x3d4},
                                           video_case{0, 0, 0, 0xb8000, 0x3d4},
                                           video_case{0x87, 200, 0, 0xb8000, 0x3d4}));  // counts zero-extended

TEST_F(MainPath, SerialConsoleComesUpAfterThePortSwitchAndThroughIt)
{
    record.replace_port_writes = true;
    set_command_line("earlyprintk=serial,ttyS0,115200");
    run();
    EXPECT_EQ(record.serial_base_at_switch, 0u) << "the serial port is not set up before the switch";
    EXPECT_EQ(serial_base, 0x3f8u);
    ASSERT_FALSE(replaced_port_writes.empty());
    // 1019 is 0x3fb, the first port 0x3f8 plus the LCR offset 3, and the value 3 is the line
    // setting that serial initialisation writes first.
    EXPECT_EQ(replaced_port_writes.front(), "1019=3") << "the first UART write (LCR) went through the switched table";
    EXPECT_TRUE(fake_uart_at(0x3f8)->transmitted.empty());
}

// --- pointers out of reach ------------------------------------------------------------------

// Refused before the console existed (by the identity map's walk), said once it is up, and
// the boot goes on.
TEST_F(MainPath, ASetupDataChainOutOfReachIsWarnedAboutAndTheBootGoesOn)
{
    set_command_line("earlyprintk=ttyS0");
    // Bit 47 lies above the 2^46 limit used in these tests. The command line set above is within
    // reach, so the serial console can still come up and show the warning.
    block.hdr.setup_data = 1ull << 47;
    EXPECT_EQ(run(), 0x1000000u + record.entry_offset);
    EXPECT_EQ(serial(), "\r\n\r\nsetup_data record out of the processor's reach: chain cut there\r\n\r\n");
}

// Such a command line cannot ask for a serial console; the warning goes to whatever console
// there is (here a serial port the test sets up itself).
TEST_F(MainPath, ACommandLineOutOfReachIsWarnedAboutAndCountsAsNone)
{
    // The two halves join to 0x800000021000, which is 2^47 + 0x21000 and so out of reach.
    block.ext_cmd_line_ptr = 0x8000;
    block.hdr.cmd_line_ptr = 0x21000;
    serial_base = 0x3f8;
    EXPECT_EQ(run(), 0x1000000u + record.entry_offset);
    EXPECT_EQ(serial(), "\r\n\r\nCommand line out of the processor's reach: booting without one\r\n\r\n");
    // With the output at 2^47 and init_size 0x448a000, the buffer would contain the address 2^47 +
    // 0x21000. The result is still null, because an unreachable command line is treated as absent.
    EXPECT_EQ(main_path_overwrite_error(&block, 0x800000000000ull), nullptr) << "its range is never read";
}

// --- NMI report -----------------------------------------------------------------------------

TEST_F(MainPath, SpuriousNmisAreCountedOnTheConsoleAfterTheHandlersAreDropped)
{
    set_command_line("earlyprintk=ttyS0");
    record.nmi_count = 3;
    run();
    EXPECT_EQ(serial(), "Spurious early NMIs ignored: 3\r\n");
    EXPECT_EQ(record.calls.back(), "drop_exception_handlers");
}

TEST_F(MainPath, NoNmiPrintsNothing)
{
    // The console has to be on, or the empty output would prove nothing.
    set_command_line("earlyprintk=ttyS0");
    run();
    EXPECT_EQ(serial(), "");
}

// --- placement checks -------------------------------------------------------------------------

TEST(OutputSpan, LargerOfOutputAndKernelSizeRoundedUpTo2MiB)
{
    // The last row needs 64-bit rounding: 0xffffffff rounded up to 2 MiB is 0x100000000, which
    // would become 0 in 32 bits.
    struct span_case {
        uint32_t output_size, kernel_mem_size;
        uint64_t span;
    } cases[] = {
        {image_output_size, image_kernel_mem_size, image_span},
        {0x100000, 0x3830000, 0x3a00000},  // the kernel's run-time size is larger
        {0x200000, 0, 0x200000},           // already a multiple
        {0x200001, 0x200000, 0x400000},
        {0xffffffff, 0, 0x100000000},  // no 32-bit wrap
    };
    for (const auto &c : cases) {
        EXPECT_EQ(image_output_span(c.output_size, c.kernel_mem_size), c.span)
            << std::hex << c.output_size << " " << c.kernel_mem_size;
    }
}

// The heap field stands for the position of the running copy, the address that the check compares
// with 2^46.
struct placement_case {
    const char *what;
    uint64_t output, virtual_base, heap, span;
    const char *error;  // null: all checks pass
};

const char *const misaligned_physical = "Destination physical address inappropriately aligned";
const char *const misaligned_virtual = "Destination virtual address inappropriately aligned";
const char *const too_large = "Destination address too large";
const char *const beyond_map = "Destination virtual address is beyond the kernel mapping area";

// Edge values for the map: 0x3bc00000 + 0x4400000 = 0x40000000 is still accepted. The wrapping row
// matters because 0xffffffffffe00000 + 0x4400000 would give 0x4200000 in 64 bits and look as if it
// fitted. Rows with several faults fix the order of the checks: physical alignment, virtual
// alignment, the 2^46 limit, the map.
const placement_case placement_cases[] = {
    {"defaults", 0x1000000, 0x1000000, low_heap, image_span, nullptr},
    {"output at 0", 0, 0x1000000, low_heap, image_span, nullptr},
    {"output off 2 MiB by one page", 0x1001000, 0x1000000, low_heap, image_span, misaligned_physical},
    {"output off 2 MiB by one byte", 0x11fffff, 0x1000000, low_heap, image_span, misaligned_physical},
    {"virtual base off 2 MiB", 0x1000000, 0x1100000, low_heap, image_span, misaligned_virtual},
    {"running copy at 2^46", 0x1000000, 0x1000000, 1ull << 46, image_span, too_large},
    {"running copy just below 2^46", 0x1000000, 0x1000000, (1ull << 46) - 1, image_span, nullptr},
    // The test looks at the running copy, not at the chosen output.
    {"output above 2^46", 1ull << 47, 0x1000000, low_heap, image_span, nullptr},
    {"virtual end exactly at the map's end", 0x1000000, map_size - image_span, low_heap, image_span, nullptr},
    {"largest virtual base", 0x1000000, 0x3bc00000, low_heap, image_span, nullptr},
    {"virtual end 2 MiB past the map's end", 0x1000000, map_size - image_span + mib2, low_heap, image_span, beyond_map},
    {"span alone larger than the map", 0x1000000, 0, low_heap, map_size + mib2, beyond_map},
    {"virtual base whose sum would wrap", 0x1000000, 0xffffffffffe00000, low_heap, image_span, beyond_map},
    // The first failing check decides.
    {"physical before virtual", 0x1001000, 0x1100000, low_heap, image_span, misaligned_physical},
    {"virtual before size", 0x1000000, 0x1100000, 1ull << 46, image_span, misaligned_virtual},
    {"size before the map", 0x1000000, map_size, 1ull << 46, image_span, too_large},
    {"everything wrong", 0x1001000, map_size + 0x1000, 1ull << 63, map_size + mib2, misaligned_physical},
};

TEST(MainPathPlacement, FirstFailingCheckGivesItsMessage)
{
    for (const auto &c : placement_cases) {
        const char *error = main_path_placement_error(c.output, c.virtual_base, c.heap, c.span);
        if (c.error)
            EXPECT_STREQ(error, c.error) << c.what;
        else
            EXPECT_EQ(error, nullptr) << c.what << ": " << error;
    }
}

// Inputs for the whole path, not for the check alone: a bad value can come from the entry, from
// the fake randomizer (when pick_moves is set) or from the heap address in the image.
struct failing_placement {
    const char *what;
    uint64_t entry_output;
    bool pick_moves;
    uint64_t new_output, new_virtual;
    uint64_t heap;
    const char *error;
};

class MainPathPlacementHalt : public MainPath, public ::testing::WithParamInterface<failing_placement> {};

TEST_P(MainPathPlacementHalt, HaltsWithTheMessageAndNeverUnpacks)
{
    const failing_placement &c = GetParam();
    set_command_line("earlyprintk=ttyS0");
    // With a table present, a path that ran on past the failed check would leave further names
    // after pick_load_address in the call list.
    record.table_present = true;
    record.pick_moves = c.pick_moves;
    record.new_output = c.new_output;
    record.new_virtual = c.new_virtual;
    image.heap_area_address = c.heap;
    // The halt does not return to its caller, so run() has to go through this helper, which
    // reports whether the halt was reached.
    EXPECT_TRUE(fake_runs_into_halt([&] { run(c.entry_output); })) << c.what;
    EXPECT_EQ(serial(), std::string("\r\n\r\n") + c.error + "\r\n\r\n -- System halted") << c.what;
    EXPECT_EQ(record.calls.back(), "pick_load_address") << c.what << ": nothing is accepted, unpacked or entered";
}

// The last row is one 2 MiB step above the largest accepted base: 0x3be00000 + 0x4400000 =
// 0x40200000. The rows that move the output give a valid new_output, so the virtual base alone is
// at fault.
INSTANTIATE_TEST_SUITE_P(
    Checks, MainPathPlacementHalt,
    ::testing::Values(
        // A loader that lowered kernel_alignment and loaded off a 2 MiB boundary.
        failing_placement{"entry output misaligned", 0x1001000, false, 0, 0, low_heap, misaligned_physical},
        failing_placement{"randomized virtual base misaligned", 0x1000000, true, 0x2000000, 0x1001000, low_heap,
                          misaligned_virtual},
        failing_placement{"running copy too high", 0x1000000, false, 0, 0, 1ull << 46, too_large},
        failing_placement{"virtual base past the map", 0x1000000, true, 0x2000000, 0x3be00000, low_heap, beyond_map}));

// The alignment check must look at the placement after the randomizer has run. Checked on entry,
// 0x1001000 would halt here although it is not used.
TEST_F(MainPath, RandomizerMayRepairAMisalignedEntryOutput)
{
    record.pick_moves = true;
    record.new_output = 0x8000000;
    record.new_virtual = 0x1000000;
    EXPECT_FALSE(fake_runs_into_halt([&] { run(0x1001000); }));
    EXPECT_EQ(record.unpack_output, 0x8000000u);
}

// --- unpacking where the entry put the output -------------------------------------------------

struct in_place_case {
    const char *what;
    int64_t code_shift;   // the running copy's code moved by this many bytes from the header's place
    int64_t frame_shift;  // the frame's end likewise
    uint32_t kernel_mem_size;
    uint32_t init_size;
    bool fits;
};

// Unpacked data ends at 16 MiB + 0x4388dbc; the header's copy has its code 0x63e84 above
// that and its frame end 0x63e76 above it, of which the margin needs 0x20000.
constexpr int64_t code_room = (int64_t)(header_distance + code_offset - image_output_size);
// The frame is taken to end four bytes before the payload does. With the margin taken off, 0x63e76
// - 0x20000 = 0x43e76 bytes are left to give away.
constexpr int64_t frame_room =
    (int64_t)(header_distance + payload_offset + compressed_size - 4 - image_output_size - margin);
// Each relation is tested on both sides of its edge. The code must lie strictly above the unpacked
// end, so equality fails, while a frame end exactly the margin above passes. In the row with the
// large run-time size, init_size is raised to 0x4c00000 so that the code's position alone decides.
// For the last two rows, 0x3830000 rounds up to 0x3a00000, which is the smallest init_size
// accepted.
const in_place_case in_place_cases[] = {
    {"the header's values", 0, 0, image_kernel_mem_size, header_init_size, true},
    {"code one byte above the unpacked end", 1 - code_room, 0, image_kernel_mem_size, header_init_size, true},
    {"code at the unpacked end", -code_room, 0, image_kernel_mem_size, header_init_size, false},
    {"frame end exactly the margin above", 0, -frame_room, image_kernel_mem_size, header_init_size, true},
    {"frame end one byte short of the margin", 0, -frame_room - 1, image_kernel_mem_size, header_init_size, false},
    // A kernel whose run-time size exceeds the unpacked data (a large zero-initialised part).
    {"code inside the kernel's run-time size", 0, 0, image_output_size + (uint32_t)code_room + 0x1000, 0x4c00000,
     false},
    {"init_size one byte below the run-time size in 2 MiB", 0, 0, image_kernel_mem_size, 0x3a00000 - 1, false},
    {"init_size the run-time size in 2 MiB", 0, 0, image_kernel_mem_size, 0x3a00000, true},
};

TEST(MainPathInPlace, RelationsHoldAtTheirEdges)
{
    const uint64_t output = 0x1000000;
    for (const auto &c : in_place_cases) {
        // Built anew for each row, because the shifts below are added to its addresses.
        main_path_image image = image_moved_by(output, header_distance);
        image.code_address += c.code_shift;
        image.payload_address += c.frame_shift;
        image.kernel_mem_size = c.kernel_mem_size;
        const char *error = main_path_in_place_error(output, c.init_size, &image);
        if (c.fits)
            EXPECT_EQ(error, nullptr) << c.what;
        else
            EXPECT_STREQ(error, "init_size too small for in-place unpacking") << c.what;
    }
}

// A loader that copied a lowered init_size: the copy sits just one page above the output.
// Without the check zstd would report corrupt data, or the unpacked kernel overrun the code.
TEST_F(MainPath, LoweredInitSizeHaltsNamingItBeforeUnpacking)
{
    set_command_line("earlyprintk=ttyS0");
    // The copy takes 0x1070000 bytes, so this size leaves one page between it and the output. Its
    // code then starts 0xfd3c40 above the output, far below the unpacked end at 0x4388dbc.
    block.hdr.init_size = 0x1071000;
    image = image_moved_by(0x1000000, 0x1000);
    EXPECT_TRUE(fake_runs_into_halt([&] { run(0x1000000); }));
    EXPECT_EQ(serial(), "\r\n\r\ninit_size too small for in-place unpacking\r\n\r\n -- System halted");
    EXPECT_EQ(record.calls.back(), "pick_load_address") << "nothing is accepted or unpacked";
}

TEST_F(MainPath, AnOutputTheRandomizerChoseIsNotCheckedForInPlaceUnpacking)
{
    // The same init_size and image that halt in the test above. They pass here because the output
    // is no longer the one the entry laid the copy out for.
    block.hdr.init_size = 0x1071000;
    image = image_moved_by(0x1000000, 0x1000);
    record.pick_moves = true;
    record.new_output = 0x8000000;
    record.new_virtual = 0x1000000;
    EXPECT_FALSE(fake_runs_into_halt([&] { run(0x1000000); }));
    EXPECT_EQ(record.unpack_output, 0x8000000u);
}

struct overwrite_case {
    const char *what;
    uint64_t initrd, initrd_size;  // 64-bit, split over the two halves
    // Negative values put the line below the output. As 0 means elsewhere, a line starting exactly
    // at the output cannot be expressed.
    int64_t cmdline_from_output;   // where the command line lies relative to the output; 0: elsewhere
    bool block_inside;
    const char *error;
};

// With the output at 16 MiB the buffer is [0x1000000, 0x548a000), the range the initrd rows are
// measured against.
constexpr uint64_t buffer_size = 0x448a000;  // [output, output + init_size)
const char initrd_error[] = "Kernel unpacking would overwrite the initrd";
const char cmdline_error[] = "Kernel unpacking would overwrite the command line";
const char block_error[] = "Kernel unpacking would overwrite the boot parameters";

class MainPathOverwrite : public ::testing::TestWithParam<overwrite_case> {};

TEST_P(MainPathOverwrite, NamesWhatTheBufferWouldOverwrite)
{
    const overwrite_case &c = GetParam();
    // The block where the case wants it: inside the buffer, or just below it.
    std::vector<uint8_t> memory(0x10000, 0);
    zero_page *block = (zero_page *)(memory.data() + (c.block_inside ? 0x4000 : 0));
    // The command line and the block must be real memory, because the check reads them; those rows
    // use a buffer at offsets 0x1000 to 0x9000 of the vector, and the block at 0x4000 falls inside
    // it. The initrd rows work with plain numbers, since just the range is compared.
    const uint64_t output = c.block_inside || c.cmdline_from_output ? (uint64_t)memory.data() + 0x1000 : 0x1000000;
    block->hdr.init_size = (uint32_t)(c.block_inside || c.cmdline_from_output ? 0x8000 : buffer_size);
    block->hdr.ramdisk_image = (uint32_t)c.initrd;
    block->ext_ramdisk_image = (uint32_t)(c.initrd >> 32);
    block->hdr.ramdisk_size = (uint32_t)c.initrd_size;
    block->ext_ramdisk_size = (uint32_t)(c.initrd_size >> 32);
    static const char elsewhere[] = "nokaslr";
    // A real string, so that the search for the terminator has memory to read in the rows that are
    // not about the command line.
    uint64_t cmdline = (uint64_t)elsewhere;
    if (c.cmdline_from_output) {
        cmdline = output + c.cmdline_from_output;
        // 13 characters and the NUL. At -14 the last byte sits just below the output; at -13 the
        // NUL is the output's first byte and counts as overwritten.
        std::memcpy((void *)cmdline, "console=ttyS0", 14);
    }
    block->hdr.cmd_line_ptr = (uint32_t)cmdline;
    block->ext_cmd_line_ptr = (uint32_t)(cmdline >> 32);
    const char *error = main_path_overwrite_error(block, output);
    if (c.error)
        EXPECT_STREQ(error, c.error) << c.what;
    else
        EXPECT_EQ(error, nullptr) << c.what << ": " << error;
}

// Ranges are half-open, so an initrd ending at 0xf00000 + 0x100000 = 0x1000000 merely touches the
// buffer. In the row above 4 GiB, the low half alone would be 0x2000000 and inside the buffer, so
// ignoring the high half would raise an error. In the wrapping row the end is 2^64, which becomes
// 0 in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Ranges, MainPathOverwrite,
    ::testing::Values(
        overwrite_case{"nothing in the buffer", 0, 0, 0, false, nullptr},
        // GRUB with relocatable_kernel cleared: image at 1 MiB, initrd at 0x10c1000.
        overwrite_case{"initrd inside", 0x10c1000, 0x300000, 0, false, initrd_error},
        overwrite_case{"initrd ending at the output", 0xf00000, 0x100000, 0, false, nullptr},
        overwrite_case{"initrd's last byte at the output", 0xf00001, 0x100000, 0, false, initrd_error},
        overwrite_case{"initrd starting at the buffer's end", 0x1000000 + buffer_size, 0x1000, 0, false, nullptr},
        overwrite_case{"initrd's first byte the buffer's last", 0x1000000 + buffer_size - 1, 0x1000, 0, false,
                       initrd_error},
        overwrite_case{"initrd below spanning the whole buffer", 0x100000, 0x8000000, 0, false, initrd_error},
        overwrite_case{"empty initrd inside", 0x2000000, 0, 0, false, nullptr},
        overwrite_case{"initrd above 4 GiB by its high half", 0x100000000 | 0x2000000, 0x1000, 0, false, nullptr},
        overwrite_case{"initrd whose end wraps", 0xffffffff00000000, 0x100000000, 0, false, nullptr},
        overwrite_case{"command line inside", 0, 0, 0x100, false, cmdline_error},
        overwrite_case{"command line ending just before the output", 0, 0, -14, false, nullptr},
        overwrite_case{"command line's NUL the output's first byte", 0, 0, -13, false, cmdline_error},
        overwrite_case{"block inside", 0, 0, 0, true, block_error}));

// A command line without its NUL in the last 2 KiB below the end of reach extends up to
// that end and no further: read beyond it, the check would fault.
TEST(MainPathOverwriteAtTheEndOfReach, ACommandLineWithoutItsNulEndsThere)
{
    reach_end_memory memory(4096);
    if (!memory.base)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    // Makes the reach that the check computes end where this memory ends; with a wider value the
    // check could read on past the mapping.
    reachable_physical_bits_cache = reach_end_memory::physical_bits;
    // Placed so that its last byte is the last reachable one. Filled with 'x' throughout, it has
    // no NUL to stop the search before the end.
    uint8_t *line = memory.end() - CMDLINE_MAX_SIZE;
    std::memset(line, 'x', CMDLINE_MAX_SIZE);
    static zero_page block{};
    block.hdr.init_size = 0x8000;
    block.hdr.cmd_line_ptr = (uint32_t)reach_end_memory::address(line);
    block.ext_cmd_line_ptr = (uint32_t)(reach_end_memory::address(line) >> 32);
    // The line occupies the bytes up to but not including reach_end, so an output starting there
    // does not overlap it, while one starting a byte lower does.
    EXPECT_EQ(main_path_overwrite_error(&block, reach_end_memory::reach_end), nullptr) << "output right after it";
    EXPECT_STREQ(main_path_overwrite_error(&block, reach_end_memory::reach_end - 1), cmdline_error)
        << "its last byte the output's first";
}

}  // namespace
