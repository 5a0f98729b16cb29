/*
 * Tests the early console from port access through serial and VGA output to number formatting and
 * the messages built on it. Port traffic goes to a fake machine that records writes and models
 * serial ports, while screen output goes to ordinary memory fenced by inaccessible pages. The
 * fixture makes a zeroed parameter block active, because the VGA code keeps its cursor there; the
 * other console settings are globals that a test sets before it writes. A text goes to the serial
 * port first, then to the screen, and the hardware cursor is programmed last.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_params.h"
#include "runtime/messages.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"

namespace {

const uint32_t text_memory_size = 0x8000;
const size_t page_size = 4096;

// 32 KiB of stand-in text memory between two PROT_NONE pages: a write off either end faults.
struct guarded_text_memory {
    uint8_t *mapping = nullptr;
    uint8_t *text = nullptr;
    guarded_text_memory()
    {
        // Everything is reserved without access and only the middle is opened: 4096 + 32768 + 4096
        // bytes, with text at offset 4096. That keeps text page-aligned, as mprotect requires.
        void *m = mmap(nullptr, text_memory_size + 2 * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        mapping = (uint8_t *)m;
        text = mapping + page_size;
        mprotect(text, text_memory_size, PROT_READ | PROT_WRITE);
    }
    ~guarded_text_memory() { munmap(mapping, text_memory_size + 2 * page_size); }
};

class Console : public ::testing::Test {
  protected:
    guarded_text_memory memory;
    zero_page page{};

    void SetUp() override
    {
        ASSERT_NE(memory.text, nullptr);
        active_boot_params = &page;
    }

    std::string serial() { return fake_uart_at(0x3f8)->transmitted; }

    // A VGA screen of cols x lines over the guarded memory; every attribute byte holds the
    // line number + 1 so that scrolling (which moves attributes too) can be counted.
    void vga(uint32_t cols, uint32_t lines, uint8_t x = 0, uint8_t y = 0)
    {
        vga_text_base = memory.text;
        vga_crt_port = 0x3d4;
        vga_cols = cols;
        vga_lines = lines;
        page.screen.cursor_x = x;
        page.screen.cursor_y = y;
        for (uint32_t row = 0; row < lines; ++row)
            for (uint32_t col = 0; col < cols; ++col) {
                cell(col, row)[0] = '.';
                cell(col, row)[1] = (uint8_t)(row + 1);
            }
    }
    // A cell is two bytes, character then attribute. The row stride is the global vga_cols, so the
    // width has to be set first; with 10 columns, cell (2, 1) starts at byte 24.
    uint8_t *cell(uint32_t x, uint32_t y) { return memory.text + 2 * (y * vga_cols + x); }
    std::string line(uint32_t y)
    {
        std::string s;
        for (uint32_t x = 0; x < vga_cols; ++x)
            s.push_back((char)cell(x, y)[0]);
        return s;
    }
    // Each scroll brings the next line's attribute to the top: after two scrolls it is 3 and the
    // result is 2. The last line keeps its attribute, so the count stops at vga_lines - 1 and
    // stays 0 on a one-line screen.
    int scrolls() { return cell(0, 0)[1] - 1; }
    std::vector<fake_port_write> crt_writes() { return fake_writes_to(0x3d4, 0x3d5); }
};

// --- port access ---------------------------------------------------------------------------

std::vector<std::string> replaced_calls;
// The replacements are plain functions with a shared log, since the table's slots are function
// pointers and carry no state of their own. One log for all three also preserves the order of
// reads and writes. The status returned here lets a serial write go ahead after a single poll.
uint8_t replaced_read8(uint16_t port)
{
    replaced_calls.push_back("read8 " + std::to_string(port));
    return 0x60;  // transmitter empty
}
void replaced_write8(uint8_t value, uint16_t port)
{
    replaced_calls.push_back("write8 " + std::to_string(value) + " " + std::to_string(port));
}
void replaced_write16(uint16_t value, uint16_t port)
{
    replaced_calls.push_back("write16 " + std::to_string(value) + " " + std::to_string(port));
}

TEST_F(Console, PortTableNullSlotsUseTheProcessor)
{
    fake.port_input[0x80] = 0x42;
    EXPECT_EQ(port_read8(0x80), 0x42);
    port_write8(0x12, 0x70);
    port_write16(0x1234, 0x604);
    ASSERT_EQ(fake.port_writes.size(), 2u);
    EXPECT_EQ(fake.port_writes[0].port, 0x70);
    EXPECT_EQ(fake.port_writes[0].value, 0x12u);
    EXPECT_EQ(fake.port_writes[0].width, 8);
    EXPECT_EQ(fake.port_writes[1].port, 0x604);
    EXPECT_EQ(fake.port_writes[1].value, 0x1234u);
    EXPECT_EQ(fake.port_writes[1].width, 16);
}

TEST_F(Console, PortTableDefaultsAndReplacements)
{
    port_access_set_defaults();
    EXPECT_EQ(port_access_table.read8, &port_in8);
    EXPECT_EQ(port_access_table.write8, &port_out8);
    EXPECT_EQ(port_access_table.write16, &port_out16);
    port_write8(1, 0x80);
    EXPECT_EQ(fake.port_writes.size(), 1u);

    replaced_calls.clear();
    port_access_table = {replaced_read8, replaced_write8, replaced_write16};
    EXPECT_EQ(port_read8(0x3fd), 0x60);
    port_write8(7, 0x3f8);
    port_write16(513, 0x604);
    // In hex the ports are 0x3fd, 0x3f8 and 0x604. 513 does not fit in eight bits, so it would be
    // cut if the word write went through the byte slot.
    EXPECT_EQ(replaced_calls, (std::vector<std::string>{"read8 1021", "write8 7 1016", "write16 513 1540"}));
    EXPECT_EQ(fake.port_writes.size(), 1u) << "nothing reached the processor";

    // The console itself goes through the table.
    replaced_calls.clear();
    serial_base = 0x3f8;
    early_console_write("A");
    EXPECT_EQ(replaced_calls, (std::vector<std::string>{"read8 1021", "write8 65 1016"}));
}

// --- serial ----------------------------------------------------------------------------------

TEST_F(Console, SerialSendsCarriageReturnBeforeEachLineFeed)
{
    serial_base = 0x3f8;
    struct row {
        const char *text, *want;
    } rows[] = {
        {"a\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {"\r", "\r"},
        {"", ""},
    };
    // The fake accumulates what was sent, so the transcript is cleared for each row. A lone "\r"
    // passes through unchanged, while two line feeds in a row each get their own carriage return.
    for (const row &r : rows) {
        fake_uart_at(0x3f8)->transmitted.clear();
        early_console_write(r.text);
        EXPECT_EQ(serial(), r.want);
    }
}

TEST_F(Console, SerialPortIsTheLow16BitsOfTheBase)
{
    // The base is wider than a port number: 0x102f8 is cut to 0x2f8, and the port at 0x3f8 sees
    // nothing.
    serial_base = 0x10000 | 0x2f8;
    early_console_write("z");
    EXPECT_EQ(fake_uart_at(0x2f8)->transmitted, "z");
    EXPECT_EQ(serial(), "");
}

TEST_F(Console, SerialWaitsForTheTransmitter)
{
    serial_base = 0x3f8;
    serial_put_byte('r');
    EXPECT_EQ(fake_uart_at(0x3f8)->line_status_reads, 1u);
    EXPECT_EQ(fake.pause_count, 0u);

    // The wait is bounded, so a port that never becomes ready cannot hang the caller: 65535 status
    // reads, then the byte goes out anyway. The read counter is reset because the first byte
    // already used one.
    fake_uart_at(0x3f8)->transmitter_ready = false;
    fake_uart_at(0x3f8)->line_status_reads = 0;
    serial_put_byte('b');
    EXPECT_EQ(fake_uart_at(0x3f8)->line_status_reads, 65535u);
    EXPECT_EQ(fake.pause_count, 65534u) << "one PAUSE between two reads";
    EXPECT_EQ(serial(), "rb") << "a time-out does not drop the byte";
}

TEST_F(Console, OffConsoleTouchesNothing)
{
    early_console_write("lost\n");
    // A complete geometry is not enough to draw, because the cursor lives in the active block. The
    // fresh mapping is zero-filled and vga() is not called here, so a zero first byte shows that
    // nothing was stored.
    vga_cols = 80;
    vga_lines = 25;
    vga_text_base = memory.text;
    active_boot_params = nullptr;  // no block: no cursor to use
    early_console_write("lost\n");
    EXPECT_TRUE(fake.port_writes.empty());
    EXPECT_EQ(memory.text[0], 0);
}

// --- VGA set-up ------------------------------------------------------------------------------

TEST_F(Console, VgaSetUpFromScreenInfo)
{
    struct row {
        uint8_t mode, cols, lines;
        uintptr_t want_base;
        uint32_t want_port, want_cols, want_lines;
    } rows[] = {
        {3, 80, 25, 0xb8000, 0x3d4, 80, 25},
        {7, 80, 25, 0xb0000, 0x3b4, 80, 25},  // monochrome
        {0, 132, 60, 0xb8000, 0x3d4, 132, 60},
        {3, 0, 25, 0xb8000, 0x3d4, 0, 25},  // no columns: VGA stays off
        {3, 80, 0, 0xb8000, 0x3d4, 80, 0},
        {3, 255, 255, 0xb8000, 0x3d4, 255, 64},   // larger than the text memory: shrunk
        {3, 128, 128, 0xb8000, 0x3d4, 128, 128},  // exactly 32 KiB
        {3, 129, 128, 0xb8000, 0x3d4, 129, 127},
    };
    // Lines are cut to 32768 / (2 * columns), rounded down: 255 columns leave 64 lines and 129
    // leave 127, while 128 by 128 fits exactly. The base addresses are only compared here, not
    // written to. The colour row after the monochrome one shows that base and port are set anew by
    // each call.
    for (const row &r : rows) {
        page.screen.video_mode = r.mode;
        page.screen.text_cols = r.cols;
        page.screen.text_lines = r.lines;
        early_console_setup_vga();
        EXPECT_EQ((uintptr_t)vga_text_base, r.want_base) << (int)r.cols << "x" << (int)r.lines;
        EXPECT_EQ(vga_crt_port, r.want_port);
        EXPECT_EQ(vga_cols, r.want_cols);
        EXPECT_EQ(vga_lines, r.want_lines) << (int)r.cols << "x" << (int)r.lines;
        EXPECT_LE(2 * vga_cols * vga_lines, text_memory_size);
    }
}

TEST_F(Console, VgaSetUpWithoutBlockStaysOff)
{
    active_boot_params = nullptr;
    early_console_setup_vga();
    EXPECT_EQ(vga_cols, 0u);
    EXPECT_EQ(vga_lines, 0u);
}

// --- VGA writing -----------------------------------------------------------------------------

TEST_F(Console, VgaStoresCharactersAsGiven)
{
    vga(10, 4, 2, 1);
    early_console_write("ab\tc");
    EXPECT_EQ(line(1), "..ab\tc....");  // control bytes other than "\n" are stored
    EXPECT_EQ(cell(2, 1)[1], 2) << "attributes untouched";
    EXPECT_EQ(page.screen.cursor_x, 6);
    EXPECT_EQ(page.screen.cursor_y, 1);
}

// After every write the hardware cursor is programmed: index 0x0e then the position's high
// byte, index 0x0f then its low byte, through the screen's CRT port pair, byte-wide.
TEST_F(Console, VgaProgramsTheCursorAfterEachWrite)
{
    struct row {
        const char *what;
        uint32_t cols, lines, crt_port;
        uint8_t x, y;
        const char *text;
        uint32_t position;
    } rows[] = {
        {"after three characters", 10, 4, 0x3d4, 2, 1, "ab\tc", 1 * 10 + 6},
        {"a high byte, the monochrome port", 255, 64, 0x3b4, 0, 63, "xyz", 63 * 255 + 3},
        {"empty text writes it back", 10, 4, 0x3d4, 7, 2, "", 2 * 10 + 7},
    };
    for (const row &r : rows) {
        fake_machine_reset();
        vga(r.cols, r.lines, r.x, r.y);
        // Has to follow vga(), which selects 0x3d4 itself.
        vga_crt_port = r.crt_port;
        std::vector<uint8_t> before(memory.text, memory.text + 2 * r.cols * r.lines);
        early_console_write(r.text);
        if (*r.text == 0) {
            EXPECT_EQ(std::vector<uint8_t>(memory.text, memory.text + 2 * r.cols * r.lines), before) << r.what;
        }
        std::vector<fake_port_write> crt = fake_writes_to((uint16_t)r.crt_port, (uint16_t)(r.crt_port + 1));
        ASSERT_EQ(crt.size(), 4u) << r.what;
        const uint32_t ports[] = {r.crt_port, r.crt_port + 1, r.crt_port, r.crt_port + 1};
        // In the second row the position is 63 * 255 + 3 = 16068, or 0x3ec4, so the data bytes are
        // 0x3e and 0xc4. The small screens give a high byte of 0, which is still written.
        const uint32_t values[] = {0x0e, r.position >> 8, 0x0f, r.position & 0xff};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(crt[i].port, ports[i]) << r.what << " write " << i;
            EXPECT_EQ(crt[i].value, values[i]) << r.what << " write " << i;
            EXPECT_EQ(crt[i].width, 8) << r.what << " write " << i;
        }
    }
}

TEST_F(Console, VgaLineBreaksAndScrolling)
{
    struct row {
        const char *what;
        uint32_t cols, lines;
        uint8_t x, y;
        const char *text;
        uint8_t want_x, want_y;
        int want_scrolls;
    } rows[] = {
        {"plain line feed", 8, 4, 3, 1, "\n", 0, 2, 0},
        {"fill the rest of a middle line", 8, 4, 5, 1, "abc", 0, 2, 0},
        {"exact width on the last line", 8, 4, 0, 3, "abcdefgh", 0, 3, 1},
        {"and a line feed after it", 8, 4, 0, 3, "abcdefgh\n", 0, 3, 2},
        {"line feed on the last line", 8, 4, 4, 3, "\n", 0, 3, 1},
        {"several scrolls", 8, 4, 0, 2, "a\nb\nc\nd", 1, 3, 2},
        {"long text wraps twice", 4, 4, 0, 0, "0123456789", 2, 2, 0},
    };
    for (const row &r : rows) {
        fake_machine_reset();
        vga(r.cols, r.lines, r.x, r.y);
        early_console_write(r.text);
        EXPECT_EQ(page.screen.cursor_x, r.want_x) << r.what;
        EXPECT_EQ(page.screen.cursor_y, r.want_y) << r.what;
        EXPECT_EQ(scrolls(), r.want_scrolls) << r.what;
    }
}

TEST_F(Console, VgaScrollMovesLinesAndBlanksTheLast)
{
    vga(6, 3, 0, 0);
    early_console_write("first\nsecond");  // fills line 1 exactly: breaks onto line 2
    early_console_write("third!");         // fills the last line: scrolls
    EXPECT_EQ(line(0), "second");
    EXPECT_EQ(line(1), "third!");
    EXPECT_EQ(line(2), "      ");
    EXPECT_EQ(cell(0, 2)[1], 3) << "last line keeps its attributes";
    EXPECT_EQ(cell(0, 1)[1], 3) << "moved with its line";
    EXPECT_EQ(cell(0, 0)[1], 2);
    EXPECT_EQ(page.screen.cursor_x, 0);
    EXPECT_EQ(page.screen.cursor_y, 2);
}

TEST_F(Console, VgaSingleLineScreen)
{
    vga(5, 1, 0, 0);
    early_console_write("abc\n");
    EXPECT_EQ(line(0), "     ");
    EXPECT_EQ(cell(0, 0)[1], 1);
    EXPECT_EQ(page.screen.cursor_x, 0);
    EXPECT_EQ(page.screen.cursor_y, 0);
    // On a one-line screen each line break scrolls and blanks the line. The first five characters
    // fill it and are scrolled away, so only "fg" remains and the cursor stands at 2.
    early_console_write("abcdefg");
    EXPECT_EQ(line(0), "fg   ");
    EXPECT_EQ(page.screen.cursor_x, 2);
}

TEST_F(Console, VgaCursorOffTheScreenIsBroughtOntoIt)
{
    struct row {
        uint8_t x, y;
        uint8_t want_x, want_y;  // after writing one character
        uint32_t written_x, written_y;
    } rows[] = {
        {200, 1, 0, 2, 9, 1},    // column clamped to the last one, then wraps
        {3, 200, 4, 3, 3, 3},    // line clamped to the last one
        {255, 255, 0, 3, 9, 3},  // last cell: wraps and scrolls
    };
    for (const row &r : rows) {
        fake_machine_reset();
        vga(10, 4, r.x, r.y);
        early_console_write("#");
        EXPECT_EQ(page.screen.cursor_x, r.want_x) << (int)r.x << "," << (int)r.y;
        EXPECT_EQ(page.screen.cursor_y, r.want_y) << (int)r.x << "," << (int)r.y;
        uint32_t scrolled_y = r.written_y - (uint32_t)scrolls();
        EXPECT_EQ(cell(r.written_x, scrolled_y)[0], '#') << (int)r.x << "," << (int)r.y;
    }
}

TEST_F(Console, VgaLargestScreenStaysInsideTextMemory)
{
    page.screen.video_mode = 3;
    page.screen.text_cols = 255;
    page.screen.text_lines = 255;
    page.screen.cursor_x = 255;
    page.screen.cursor_y = 255;
    early_console_setup_vga();
    // Has to follow the set-up, which points the base at the real text memory; the size of 255 by
    // 64 that it worked out is kept.
    vga_text_base = memory.text;  // the guarded stand-in
    // The cursor is clamped to the last cell, so the first character already wraps and scrolls.
    // The other 771 fill three lines and leave 6 over, and the two line feeds then return the
    // column to 0.
    std::string text(255 * 3 + 7, 'w');
    text += "\n\n";
    early_console_write(text.c_str());  // would fault on a guard page if it went too far
    EXPECT_EQ(page.screen.cursor_y, vga_lines - 1);
    EXPECT_EQ(page.screen.cursor_x, 0);
}

TEST_F(Console, SerialPartRunsBeforeVgaPart)
{
    serial_base = 0x3f8;
    vga(10, 4);
    early_console_write("hi");
    std::vector<fake_port_write> all = fake.port_writes;
    // Two data bytes and four cursor writes; status polls are reads and do not appear in this
    // list. Both characters leave through the serial port before the screen part programs
    // anything, so the two outputs are not interleaved per character.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].port, 0x3f8);
    EXPECT_EQ(all[1].port, 0x3f8);
    EXPECT_EQ(all[2].port, 0x3d4);
    EXPECT_EQ(line(0), "hi........");
}

// --- numbers ---------------------------------------------------------------------------------

TEST_F(Console, NumberWriter)
{
    serial_base = 0x3f8;
    struct row {
        uint64_t value;
        uint32_t base;
        int32_t min_digits;
        std::string want;
    } rows[] = {
        {255, 16, 16, "00000000000000ff"},
        {255, 16, 1, "ff"},
        {0, 10, 1, "0"},
        {0, 10, 0, "0"},  // at least one digit
        {16, 16, 1, "10"},
        {15, 16, 1, "f"},
        {7, 10, -5, "7"},
        {UINT64_MAX, 10, 1, "18446744073709551615"},
        {UINT64_MAX, 16, 16, "ffffffffffffffff"},
        {UINT64_MAX, 2, 1, std::string(64, '1')},  // the longest number fits
        {35, 36, 1, "z"},
        {5, 0, 1, "101"},  // base below 2: 2
        {5, 1, 1, "101"},
        {35, 100, 1, "z"},                         // base above 36: 36
        {5, 10, 100, std::string(78, '0') + "5"},  // min_digits clamped to the buffer
        {5, 10, 79, std::string(78, '0') + "5"},
    };
    // The digit count is limited on both sides: a minimum of 0 or -5 still prints one digit, and a
    // request for 100 is cut to 79, giving 78 zeros and the "5". Bases outside 2 to 36 are pulled
    // to the nearer end instead of being refused.
    for (const row &r : rows) {
        fake_uart_at(0x3f8)->transmitted.clear();
        early_console_write_number(r.value, r.base, r.min_digits);
        EXPECT_EQ(serial(), r.want) << r.value << " base " << r.base << " min " << r.min_digits;
    }
    fake_uart_at(0x3f8)->transmitted.clear();
    early_console_write_hex(255);
    early_console_write(" ");
    early_console_write_dec(0);
    early_console_write(" ");
    early_console_write_dec(1234567890);
    EXPECT_EQ(serial(), "00000000000000ff 0 1234567890");
}

// --- messages --------------------------------------------------------------------------------

TEST_F(Console, WarningFraming)
{
    serial_base = 0x3f8;
    warn_message("careful");
    // Two line feeds frame the text on each side, and the serial part turns each into "\r\n".
    // Unlike a fatal error, a warning returns to its caller.
    EXPECT_EQ(serial(), "\r\n\r\ncareful\r\n\r\n");
    EXPECT_EQ(fake.halt_count, 0);
}

TEST_F(Console, FatalErrorPrintsAndHalts)
{
    serial_base = 0x3f8;
    vga(20, 6, 0, 0);
    bool halted = fake_runs_into_halt([] { fatal_error("x"); });
    EXPECT_TRUE(halted);
    EXPECT_EQ(fake.halt_count, 1);
    EXPECT_EQ(serial(), "\r\n\r\nx\r\n\r\n -- System halted");
    EXPECT_EQ(line(2), "x...................");
    EXPECT_EQ(line(4), " -- System halted...");
    EXPECT_EQ(page.screen.cursor_x, 17) << "no line feed after the halt note";
    EXPECT_EQ(page.screen.cursor_y, 4);
}

TEST_F(Console, FatalErrorWithConsoleOffHaltsSilently)
{
    // Neither a serial base nor a screen size is set, so there is nowhere to print; the halt must
    // not depend on having an output.
    bool halted = fake_runs_into_halt([] { fatal_error("nobody hears this"); });
    EXPECT_TRUE(halted);
    EXPECT_TRUE(fake.port_writes.empty());
}

}  // namespace
