// The main sequence: the header copy, the old command-line protocol, the serial console
// options, the heap's end, the messages, and a whole run to the jump.
#include <cstring>
#include <string>
#include <vector>

#include "bios_setup/bios_queries.h"
#include "bios_setup/rm_arch.h"
#include "image/setup_header.h"
#include "tests/unit/bios_setup/setup_fixture.h"

namespace {

const uint32_t required_word0 = 0x07008169;

// Registers are given in the order EAX, EBX, ECX, EDX. The vendor's text runs EBX, EDX, ECX, which
// is why its middle part stands last.
void install_long_mode_processor()
{
    fake_cpuid_set(0, 0, {1, 0x756e6547, 0x6c65746e, 0x49656e69});  // GenuineIntel
    // Bits 8 to 11 of 0x306a9 give family 6. The "i686" in the refusal message and the extra BIOS
    // call for levels above 5 follow from it.
    fake_cpuid_set(1, 0, {0x306a9, 0, 0, required_word0});
    // The highest extended leaf has to reach 0x80000001, or the long mode bit there would not be
    // looked at.
    fake_cpuid_set(0x80000000, 0, {0x80000008, 0, 0, 0});
    // Bit 29 of EDX is long mode.
    fake_cpuid_set(0x80000001, 0, {0, 0, 0, 1u << 29});
}

class SetupMain : public SetupTest {
  protected:
    // The header where the loader leaves it, in the setup's own segment. Tests fill this one
    // before run(), which copies it to setup_zero_page.hdr; a value written straight to the copy
    // would be overwritten.
    setup_header *header_in_segment() { return (setup_header *)rm_arch_segment_pointer(SETUP_HEADER_OFFSET); }

    // Runs the whole sequence; true when it reached the jump into the 32-bit entry.
    bool run()
    {
        // Control comes back here after the jump as well as after a refusal, so the jumped flag is
        // what tells the two apart.
        fake_runs_into_halt([] { setup_main_flow(); });
        return fake_bios.jumped;
    }
};

TEST_F(SetupMain, CopiesTheHeaderAndReachesTheJump)
{
    install_long_mode_processor();
    setup_header *h = header_in_segment();
    std::memcpy(h->header, "HdrS", 4);
    h->code32_start = 0x100000;
    h->loadflags = LOADFLAG_HIGH | LOADFLAG_HEAP_OK;
    h->heap_end_ptr = 0xfe00;
    h->type_of_loader = 0xb0;
    h->cmd_line_ptr = 0x20000;
    fake_bios_put_linear(0x20000, "console=ttyS0 quiet");
    ASSERT_TRUE(run());
    // Compared after the whole run, so a later step that altered the copy would show here too.
    EXPECT_EQ(std::memcmp(&setup_zero_page.hdr, h, sizeof *h), 0);
    EXPECT_EQ(fake_bios.jump_entry, 0x100000u);
    EXPECT_EQ(fake_bios.teletype, "");  // quiet, no debug, a heap
    // The call that tells the BIOS which processor mode the system will run in, made once.
    EXPECT_EQ(fake_bios_calls_of(0x15, 0xec00, true).size(), 1u);
    EXPECT_EQ(fake_bios_calls_of(0x15, 0xe980, true).size(), 1u);  // a level above 5
    // Heap end: heap_end_ptr + 0x200 wraps nothing here; the stack is lower.
    EXPECT_EQ(setup_heap_end, fake_bios.sp - SETUP_STACK_SIZE);
}

TEST_F(SetupMain, HeapEndIsTheLowerOfTheLoadersEndAndTheStack)
{
    install_long_mode_processor();
    setup_header *h = header_in_segment();
    h->loadflags = LOADFLAG_HEAP_OK;
    // 0x8e00 + 0x200 gives 0x9000. The stack pointer is placed at 0xa000 so that the stack's own
    // limit is higher and the loader's end decides.
    h->heap_end_ptr = 0x8e00;
    h->cmd_line_ptr = 0x20000;
    fake_bios_put_linear(0x20000, "quiet");
    fake_bios.sp = 0xa000;
    run();
    EXPECT_EQ(setup_heap_end, 0x9000u);
    EXPECT_EQ(fake_bios.teletype, "");
}

TEST_F(SetupMain, AnAncientLoaderIsWarnedAndGetsNoHeap)
{
    install_long_mode_processor();
    // The load flags stay 0, so the loader promises no heap. The warning appears in spite of
    // "quiet", and the heap's end stays at SETUP_END, which leaves no room at all.
    header_in_segment()->cmd_line_ptr = 0x20000;
    fake_bios_put_linear(0x20000, "quiet");
    ASSERT_TRUE(run());
    EXPECT_EQ(fake_bios.teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_end, (uint32_t)SETUP_END);
}

TEST_F(SetupMain, TheDebugMessage)
{
    struct row {
        uint32_t cmdline;
        const char *text;
        bool message;
    } rows[] = {
        {0, nullptr, true},  // no command line: "debug" reads as present
        {0x20000, "debug quiet", true},
        {0x20000, "quiet", false},
        {0x100000, nullptr, true},  // above the first MiB: unreadable, read as present
    };
    for (const row &r : rows) {
        // A run changes the setup's globals and adds to the teletype text, so a row starts from a
        // reset, and all it prepares has to come after that.
        setup_state_reset();
        install_long_mode_processor();
        setup_header *h = header_in_segment();
        h->loadflags = LOADFLAG_HEAP_OK;
        h->cmd_line_ptr = r.cmdline;
        if (r.text)
            fake_bios_put_linear(r.cmdline, r.text);
        ASSERT_TRUE(run());
        // rfind with position 0 asks whether the text starts with the message; what follows it
        // does not matter here.
        EXPECT_EQ(fake_bios.teletype.rfind("early console in setup code\r\n", 0) == 0, r.message) << r.cmdline;
        // The early message needs no serial port, and none of these command lines names one.
        EXPECT_EQ(rm_serial_base, 0u);
    }
}

TEST_F(SetupMain, OldCommandLineProtocol)
{
    // The old protocol gives an offset from the segment the loader used. Below the move size the
    // text is at ds * 16 + offset: 0x10000 + 0x4000 = 0x14000. From the move size on it counts
    // from 0x90000 instead: 0x8000 is not below 0x8000, so the result is 0x98000.
    struct row {
        uint16_t ds, offset, move_size;
        uint32_t expected;
    } rows[] = {
        {0x1000, 0x4000, 0x8000, 0x14000},
        {0x1000, 0x8000, 0x8000, 0x98000},
    };
    for (const row &r : rows) {
        setup_state_reset();
        install_long_mode_processor();
        fake_bios.ds = r.ds;
        uint8_t *segment = (uint8_t *)rm_arch_segment_pointer(0);
        const uint16_t magic = OLD_CMDLINE_MAGIC;
        // The words are copied bytewise because the segment is plain bytes and the offsets promise
        // no alignment.
        std::memcpy(segment + OLD_CMDLINE_MAGIC_OFFSET, &magic, 2);
        std::memcpy(segment + OLD_CMDLINE_OFFSET_OFFSET, &r.offset, 2);
        header_in_segment()->setup_move_size = r.move_size;
        // The pointer is checked whether or not the run reached the jump.
        run();
        EXPECT_EQ(setup_zero_page.hdr.cmd_line_ptr, r.expected) << r.offset;
    }
    // A loader that set cmd_line_ptr wins over the old words.
    setup_state_reset();
    install_long_mode_processor();
    const uint16_t magic = OLD_CMDLINE_MAGIC;
    std::memcpy(rm_arch_segment_pointer(OLD_CMDLINE_MAGIC_OFFSET), &magic, 2);
    // The magic word is present as well, so this shows which of the two is preferred.
    header_in_segment()->cmd_line_ptr = 0x20000;
    run();
    EXPECT_EQ(setup_zero_page.hdr.cmd_line_ptr, 0x20000u);
}

TEST_F(SetupMain, AnUnsuitableProcessorHaltsWithTheMessages)
{
    install_long_mode_processor();
    // Replaces the leaf set just before: the processor is the same except for the long mode bit.
    fake_cpuid_set(0x80000001, 0, {0, 0, 0, 0});
    header_in_segment()->loadflags = LOADFLAG_HEAP_OK;
    header_in_segment()->cmd_line_ptr = 0x20000;
    // A serial console is asked for so that the messages can be checked on both outputs. They can
    // reach it because the console options are read before the processor is checked.
    fake_bios_put_linear(0x20000, "earlyprintk=serial,ttyS0,115200 quiet");
    EXPECT_FALSE(run());
    EXPECT_EQ(fake.halt_count, 1);
    const std::string expected = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                                 "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    EXPECT_EQ(fake_bios.teletype, expected);
    EXPECT_EQ(serial_text(), expected);
    EXPECT_TRUE(fake_bios_calls_of(0x15, 0xe820, true).empty());  // nothing asked after it
}

TEST_F(SetupMain, MissingSignatureRingsAndHalts)
{
    rm_serial_base = 0x3f8;  // whatever the uncleared memory held
    // With a stale port number in rm_serial_base the message must still go to the BIOS alone; the
    // port receives nothing.
    EXPECT_TRUE(fake_runs_into_halt([] { setup_no_signature(); }));
    EXPECT_EQ(fake_bios.teletype, "\aNo setup signature found...\r\n");
    EXPECT_EQ(serial_text(), "");
}

// The moved copy against the memory the BIOS reports: the small probe image's numbers
// (init_size 0x4d3000, 0x99000 bytes in memory) put it at [0x143a000, 0x14d3000) for an
// image loaded at 1 MiB.
class SetupMemoryCheck : public SetupMain {
  protected:
    static constexpr uint32_t MiB = 0x100000;
    static constexpr uint32_t image_mem_size = 0x99000;
    std::vector<e820_record> e820;

    void SetUp() override
    {
        SetupMain::SetUp();
        install_long_mode_processor();
        const uint32_t size_of_image = REALMODE_PART_SIZE + image_mem_size;
        std::memcpy(rm_arch_segment_pointer(0x90), &size_of_image, 4);  // the PE header's SizeOfImage
        setup_header *h = header_in_segment();
        h->code32_start = 0x100000;
        h->kernel_alignment = 0x200000;
        h->init_size = 0x4d3000;
        h->loadflags = LOADFLAG_HIGH | LOADFLAG_HEAP_OK;
        h->cmd_line_ptr = 0x20000;
        fake_bios_put_linear(0x20000, "earlyprintk=serial,ttyS0,115200 quiet");
        // Continuation value = index of the next entry.
        fake_bios.bios = [this](uint8_t n, bios_reg_image &r) {
            if (n != 0x15 || (uint16_t)r.eax != 0xe820 || r.ebx >= e820.size())
                return;
            std::memcpy(fake_bios_pointer((uint16_t)r.es, r.edi), &e820[r.ebx], sizeof(e820_record));
            r.eax = E820_SMAP;
            r.ebx = r.ebx + 1 == e820.size() ? 0 : r.ebx + 1;
            r.eflags &= ~EFLAGS_CARRY;
        };
    }

    // SeaBIOS's map for `megabytes` of RAM: its last 128 KiB reserved.
    static std::vector<e820_record> seabios_map(uint32_t megabytes)
    {
        const uint64_t top = (uint64_t)megabytes * MiB - 0x20000;
        return {{0, 0x9fc00, E820_TYPE_RAM},
                {0x9fc00, 0x400, E820_TYPE_RESERVED},
                {0xf0000, 0x10000, E820_TYPE_RESERVED},
                {MiB, top - MiB, E820_TYPE_RAM},
                {top, 0x20000, E820_TYPE_RESERVED},
                {0xfffc0000, 0x40000, E820_TYPE_RESERVED}};
    }
};

TEST_F(SetupMemoryCheck, TooLittleRamHaltsWithTheMessage)
{
    e820 = seabios_map(20);
    EXPECT_FALSE(run());
    EXPECT_EQ(fake.halt_count, 1);
    const std::string expected = "Not enough memory to unpack the kernel: needs RAM up to 21 MiB\r\n";
    EXPECT_EQ(fake_bios.teletype, expected);
    EXPECT_EQ(serial_text(), expected);
    EXPECT_TRUE(fake_bios_calls_of(0x16, 0x02, false).empty());  // nothing asked after it
}

TEST_F(SetupMemoryCheck, EnoughRamOrNoMapBoots)
{
    struct row {
        const char *what;
        std::vector<e820_record> table;
    } rows[] = {
        // RAM up to 0x14e0000, 52 KiB above the copy's end.
        {"21 MiB", seabios_map(21)},
        {"24 MiB", seabios_map(24)},
        // No e820 at all: the older counts are no proof, so no refusal on a guess.
        {"no e820 table", {}},
        // Only the copy's range is needed, not the whole buffer from 16 MiB.
        {"a hole below the copy",
         {{MiB, 17 * MiB, E820_TYPE_RAM}, {18 * MiB, MiB, E820_TYPE_RESERVED}, {19 * MiB, 8 * MiB, E820_TYPE_RAM}}},
    };
    for (const row &r : rows) {
        e820 = r.table;
        EXPECT_TRUE(run()) << r.what;
        EXPECT_EQ(fake_bios.teletype, "") << r.what;
        SetUp();
    }
}

TEST_F(SetupMemoryCheck, TheRangeFollowsTheLoadAddressAndAlignment)
{
    // Loaded at 33 MiB + 4 KiB: output 34 MiB, the copy ends at 34 MiB + init_size.
    header_in_segment()->code32_start = 33 * MiB + 0x1000;
    e820 = seabios_map(38);
    EXPECT_FALSE(run());
    EXPECT_EQ(fake_bios.teletype, "Not enough memory to unpack the kernel: needs RAM up to 39 MiB\r\n");

    SetUp();
    header_in_segment()->code32_start = 33 * MiB + 0x1000;
    e820 = seabios_map(39);
    EXPECT_TRUE(run());

    // An output off a page boundary: the entry rounds the copy down to a page, so RAM
    // ending at 0x14d3000 holds a copy computed to end 2 KiB above it.
    SetUp();
    header_in_segment()->code32_start = 16 * MiB + 0x800;
    header_in_segment()->kernel_alignment = 0x800;
    e820 = {{MiB, 0x14d3000 - MiB, E820_TYPE_RAM}};
    EXPECT_TRUE(run());
    EXPECT_EQ(fake_bios.teletype, "");
}

class SetupSerialOptions : public SetupTest {};

TEST_F(SetupSerialOptions, EarlyprintkAndConsoleValues)
{
    struct row {
        const char *cmdline;
        uint16_t port;
        uint32_t divisor;  // 115200 / rate
    } rows[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=ttyS0,115200", 0x3f8, 1},
        {"earlyprintk=,ttyS0,38400", 0x3f8, 3},
        {"earlyprintk=ttyS2", 0x3f8, 12},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
        {"earlyprintk=serial,0x0", 0x3f8, 12},
        {"earlyprintk=serial,0x,115200", 0x3f8, 12},  // the rate is read at the "0x"
        {"earlyprintk=serial,0x2f8,0x1c200", 0x2f8, 1},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"earlyprintk=serial,ttyS1 console=uart8250,io,0x3f8,115200", 0x2f8, 12},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
        {"console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=ttyS0", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=serial,ttyS1,115200,extra_long_text_cut_at_31", 0x2f8, 1},
        // A rate beyond 32 bits is as fast as the UART goes, as on the protected-mode road,
        // not cut to 0 and read as the default.
        {"earlyprintk=serial,ttyS0,0x100000000", 0x3f8, 1},
        {"console=uart,io,0x3f8,4294967296", 0x3f8, 1},
        // Ports beyond 16 bits are refused, not cut to some low port.
        {"earlyprintk=serial,0x10cf9,115200", 0, 0},
        {"console=uart,io,0x100000cf9,115200", 0, 0},
    };
    for (const row &r : rows) {
        setup_state_reset();
        fake_uart third;
        third.base = 0x2e8;
        fake.uarts.push_back(third);
        set_cmdline(r.cmdline);
        rm_console_from_cmdline();
        EXPECT_EQ(rm_serial_base, r.port) << r.cmdline;
        if (r.port) {
            const fake_uart *u = fake_uart_at(r.port);
            EXPECT_EQ((uint32_t)(u->dll | u->dlm << 8), r.divisor) << r.cmdline;
        }
    }
}

TEST_F(SetupSerialOptions, ConsoleWithoutRateKeepsTheUartsRate)
{
    // The rate is taken back from the divisor in the UART: 115200 / 2 = 57600, which programs 2
    // again.
    fake_uart_at(0x2f8)->dll = 2;  // 57600
    set_cmdline("console=uart,io,0x2f8");
    rm_console_from_cmdline();
    EXPECT_EQ(rm_serial_base, 0x2f8u);
    EXPECT_EQ(fake_uart_at(0x2f8)->dll, 2);

    // A divisor of 0 (a UART never programmed) gives the default rate.
    setup_state_reset();
    set_cmdline("console=uart,io,0x3f8");
    rm_console_from_cmdline();
    EXPECT_EQ(fake_uart_at(0x3f8)->dll, 12);
}

TEST_F(SetupSerialOptions, ACommandLineAboveTheFirstMibIsNotRead)
{
    // Set directly, as set_cmdline would also write the text and serves addresses below 1 MiB.
    // 0x100000 is the first address past that limit.
    setup_zero_page.hdr.cmd_line_ptr = 0x100000;
    rm_console_from_cmdline();
    EXPECT_EQ(rm_serial_base, 0u);
}

}  // namespace
