// The loader's computations on the host: scenario options, the image checks, the block it
// builds from a synthetic image and memory map. A fault here would make a boot test pass
// or fail for the loader's sake rather than the image's.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/probe_loader/boot_block.h"
#include "tests/probe_loader/options.h"

namespace {

// Reports a refused text together with the word at fault, but does not stop the test; the options
// are returned either way.
loader_options parse_ok(const char *text)
{
    loader_options options;
    char bad[32];
    const char *error = parse_loader_options(text, &options, bad, sizeof bad);
    EXPECT_EQ(error, nullptr) << text << ": " << bad;
    return options;
}

// The text holds only the loader's name and a blank, so each value seen here is a default.
TEST(LoaderOptions, DefaultsWithoutOptions)
{
    loader_options o = parse_ok("/build/probe_loader.elf ");
    EXPECT_EQ(o.entry_bits, 32u);
    EXPECT_FALSE(o.load_address_set);
    EXPECT_FALSE(o.kernel_alignment_set);
    EXPECT_FALSE(o.init_size_set);
    EXPECT_FALSE(o.misc_enable_set);
    EXPECT_FALSE(o.poison);
    // Or-ing the two masks checks in one go that neither has a bit set.
    EXPECT_EQ(o.loadflags_set | o.loadflags_clear, 0);
    EXPECT_EQ(o.xloadflags_set | o.xloadflags_clear, 0);
    EXPECT_EQ(o.setup_data_count, 0u);
    EXPECT_EQ(o.kernel_cmdline, nullptr) << "no \"--\" means no command line at all";
}

// An option in first place is skipped like any name, so entry=64 leaves the default of 32.
TEST(LoaderOptions, FirstWordIsTheLoadersNameEvenWhenItLooksLikeAnOption)
{
    loader_options o = parse_ok("entry=64");
    EXPECT_EQ(o.entry_bits, 32u);
}

// One text with nearly all options together, which also shows that they do not disturb each other.
// Numbers appear in decimal, in hex and with a suffix.
TEST(LoaderOptions, EveryOption)
{
    loader_options o =
        parse_ok("loader entry=64 load=16M kernel_alignment=0x1000 init_size=0x5000000 loadflags_set=2 "
                 "loadflags_clear=0x80 xloadflags_set=0x80 xloadflags_clear=0x1 misc_enable=0x400000001 "
                 "poison=0xdeadbeef sentinel=1 setup_data=5:16 setup_data=0x80000000:0 plant=0x5a initrd_at=0x1100000 "
                 "setup_data_loop=1 overlap_ok=1 tight_map=0x1070000 srat=0x140000000:2G five_level=1 "
                 "low_pattern=0xa5a5f00d e820=256M:0x20000000:2 e820=0x100000000:1G:1 "
                 "setup_data_next=0x800000000000 ext_cmd_line_ptr=0x100");
    EXPECT_EQ(o.entry_bits, 64u);
    EXPECT_TRUE(o.load_address_set);
    // 16M is 16 times 2^20.
    EXPECT_EQ(o.load_address, 0x1000000u);
    EXPECT_EQ(o.kernel_alignment, 0x1000u);
    EXPECT_EQ(o.init_size, 0x5000000u);
    EXPECT_EQ(o.loadflags_set, 2);
    EXPECT_EQ(o.loadflags_clear, 0x80);
    EXPECT_EQ(o.xloadflags_set, 0x80);
    EXPECT_EQ(o.xloadflags_clear, 1);
    EXPECT_TRUE(o.misc_enable_set);
    EXPECT_EQ(o.misc_enable, 0x400000001ull);
    EXPECT_TRUE(o.poison);
    EXPECT_EQ(o.poison_pattern, 0xdeadbeefu);
    EXPECT_EQ(o.sentinel, 1);
    EXPECT_EQ(o.tight_map_image_size, 0x1070000u);
    EXPECT_TRUE(o.five_level);
    EXPECT_TRUE(o.low_pattern_set);
    EXPECT_EQ(o.low_pattern, 0xa5a5f00du);
    // A repeated setup_data= appends a record and keeps the order given. The two parts are type
    // and length.
    ASSERT_EQ(o.setup_data_count, 2u);
    EXPECT_EQ(o.setup_data[0].type, 5u);
    EXPECT_EQ(o.setup_data[0].len, 16u);
    EXPECT_EQ(o.setup_data[1].type, 0x80000000u);
    EXPECT_EQ(o.setup_data[1].len, 0u);
    EXPECT_EQ(o.plant, 0x5a);
    EXPECT_TRUE(o.initrd_at_set);
    EXPECT_EQ(o.initrd_at, 0x1100000u);
    EXPECT_TRUE(o.setup_data_loop);
    EXPECT_TRUE(o.overlap_ok);
    EXPECT_TRUE(o.srat_set);
    EXPECT_EQ(o.srat_start, 0x140000000ull);
    // 2G is 2 times 2^30; the suffix works in the second half of a pair too.
    EXPECT_EQ(o.srat_size, 0x80000000ull);
    ASSERT_EQ(o.e820_extra_count, 2u);
    // The parts of e820= are address, size and type: 256M is 0x10000000.
    EXPECT_EQ(o.e820_extra[0].addr, 0x10000000ull);
    EXPECT_EQ(o.e820_extra[0].size, 0x20000000ull);
    EXPECT_EQ(o.e820_extra[0].type, 2u);
    EXPECT_EQ(o.e820_extra[1].addr, 0x100000000ull);
    EXPECT_EQ(o.e820_extra[1].size, 0x40000000ull);
    EXPECT_EQ(o.e820_extra[1].type, 1u);
    EXPECT_TRUE(o.setup_data_next_set);
    EXPECT_EQ(o.setup_data_next, 0x800000000000ull);
    EXPECT_TRUE(o.ext_cmd_line_ptr_set);
    EXPECT_EQ(o.ext_cmd_line_ptr, 0x100u);
}

// The first "--" that stands as a word ends the options. One blank after it is dropped and the
// rest is kept byte for byte.
TEST(LoaderOptions, KernelCommandLineIsTheVerbatimRestAfterTheSeparator)
{
    struct Case {
        const char *text;
        const char *cmdline;
    } cases[] = {
        {"l -- earlyprintk=serial,ttyS0,115200 nokaslr", "earlyprintk=serial,ttyS0,115200 nokaslr"},
        {"l entry=64 -- a  b ", "a  b "},  // inner and trailing blanks kept
        {"l --", ""},                      // present but empty
        {"l -- ", ""},
        {"l --  x", " x"},                        // only one blank is the separator's
        {"l -- entry=64 -- y", "entry=64 -- y"},  // words after it are not options
    };
    for (const Case &c : cases) {
        loader_options o = parse_ok(c.text);
        // A separator with nothing after it gives an empty string, not a null pointer; the null is
        // kept for a missing separator.
        ASSERT_NE(o.kernel_cmdline, nullptr) << c.text;
        EXPECT_STREQ(o.kernel_cmdline, c.cmdline) << c.text;
        // Searches for "l entry=64" with the leading name, so it matches only the case with the
        // option before the separator. In the last case entry=64 is part of the kernel's text and
        // the default of 32 must hold.
        EXPECT_EQ(o.entry_bits, std::strstr(c.text, "l entry=64") ? 64u : 32u) << c.text;
    }
}

// Each text holds one unacceptable word, and the parser must hand back that whole word, not just
// its value. The cases cover values too wide for their field, missing parts, unknown names, and a
// fifth e820= or setup_data= where four fit.
TEST(LoaderOptions, BadWordsAreRefusedAndNamed)
{
    struct Case {
        const char *text;
        const char *word;
    } cases[] = {
        {"l entry=48", "entry=48"},
        {"l load=0x100000000", "load=0x100000000"},  // above 32 bits
        {"l load=4G", "load=4G"},
        {"l load=", "load="},
        {"l load=0x", "load=0x"},
        {"l load=12abc", "load=12abc"},
        {"l load=5T", "load=5T"},
        {"l loadflags_set=0x100", "loadflags_set=0x100"},
        {"l xloadflags_set=0x10000", "xloadflags_set=0x10000"},
        {"l sentinel=256", "sentinel=256"},
        {"l tight_map=0", "tight_map=0"},
        {"l five_level=2", "five_level=2"},
        {"l misc_enable=0x10000000000000000", "misc_enable=0x10000000000000000"},
        {"l misc_enable=18446744073709551616", "misc_enable=18446744073709551616"},
        {"l nokaslr", "nokaslr"},  // kernel words belong after "--"
        {"l frobnicate=1", "frobnicate=1"},
        {"l setup_data=5", "setup_data=5"},
        {"l setup_data=5:", "setup_data=5:"},
        {"l srat=1G", "srat=1G"},
        {"l srat=1G:", "srat=1G:"},
        {"l e820=1G:1G", "e820=1G:1G"},
        {"l e820=1G:1G:", "e820=1G:1G:"},
        {"l e820=1G:1G:0x100000000", "e820=1G:1G:0x100000000"},
        {"l e820=1:1:1 e820=2:2:1 e820=3:3:1 e820=4:4:1 e820=5:5:1", "e820=5:5:1"},
        {"l setup_data=1:1 setup_data=2:2 setup_data=3:3 setup_data=4:4 setup_data=5:5", "setup_data=5:5"},
    };
    for (const Case &c : cases) {
        loader_options o;
        // Large enough for the longest word in the table, so a word cut short cannot explain a
        // mismatch.
        char bad[64];
        EXPECT_NE(parse_loader_options(c.text, &o, bad, sizeof bad), nullptr) << c.text;
        EXPECT_STREQ(bad, c.word) << c.text;
    }
}

// The parser takes a begin and an end pointer and must use up the whole span: a second suffix, or
// a letter that is no hex digit, makes it fail. The pairs around 2^64 pin the overflow check in
// both bases, 18446744073709551615 being the last value accepted.
TEST(LoaderOptions, Numbers)
{
    struct Case {
        const char *text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"0x1f", true, 0x1f},
        {"0XAbC", true, 0xabc},
        {"16M", true, 0x1000000},
        {"1K", true, 0x400},
        {"0x2G", true, 0x80000000},
        {"0xffffffffffffffff", true, ~0ull},
        {"18446744073709551615", true, ~0ull},
        {"18446744073709551616", false, 0},
        {"0x10000000000000000", false, 0},
        {"17179869184G", false, 0},  // 2^34 GiB does not fit
        {"", false, 0},
        {"M", false, 0},
        {"1MM", false, 0},
        {"0x1g", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(parse_loader_number(c.text, c.text + std::strlen(c.text), &v), c.ok) << c.text;
        // After a refusal the output value is left unchecked; only the result counts.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// A file with the fields a loader reads, the rest 0x5a so that a copy of the wrong range
// shows.
std::vector<uint8_t> synthetic_image(uint8_t setup_sects = 0x27, uint32_t size = 0x6000)
{
    // With the defaults the protected part starts at (0x27 + 1) * 512 = 0x5000, and 0x6000 bytes
    // of file leave 0x1000 for it.
    std::vector<uint8_t> image(size, 0x5a);
    image[HDR_SETUP_SECTS] = setup_sects;
    block_write16(image.data(), HDR_BOOT_FLAG, 0xaa55);
    image[HDR_JUMP] = 0xeb;
    // The jump's distance gives the header's end: the two-byte instruction ends at 0x202, and
    // 0x202 + 0x6a = 0x26c.
    image[HDR_JUMP + 1] = 0x6a;
    std::memcpy(&image[HDR_MAGIC], "HdrS", 4);
    block_write16(image.data(), HDR_VERSION, 0x020f);
    // Zero here, so that the 0xff expected in the block can only come from block_start.
    block_write8(image.data(), HDR_TYPE_OF_LOADER, 0);
    block_write8(image.data(), HDR_LOADFLAGS, 0x01);
    block_write32(image.data(), HDR_CODE32_START, 0x100000);
    block_write32(image.data(), HDR_KERNEL_ALIGNMENT, 0x200000);
    block_write16(image.data(), HDR_XLOADFLAGS, 0x7f);
    block_write32(image.data(), HDR_INIT_SIZE, 0x448a000);
    return image;
}

// Checks the numbers derived from the header: one boot sector plus 0x27 setup sectors, what is
// left of the file, and the end given by the jump.
TEST(LoaderImage, GoodHeaderGivesTheProtectedPart)
{
    std::vector<uint8_t> image = synthetic_image();
    loader_image_facts facts;
    ASSERT_EQ(read_image_facts(image.data(), image.size(), &facts), nullptr);
    EXPECT_EQ(facts.setup_sects, 0x27u);
    EXPECT_EQ(facts.protected_offset, 0x5000u);
    EXPECT_EQ(facts.protected_size, 0x1000u);
    EXPECT_EQ(facts.header_end, 0x26cu);
    EXPECT_EQ(facts.version, 0x020f);
}

// A count of 0 stands for 4 in the boot protocol, so the protected part starts at (4 + 1) * 512 =
// 0xa00.
TEST(LoaderImage, ZeroSetupSectorsMeansFour)
{
    std::vector<uint8_t> image = synthetic_image(0);
    loader_image_facts facts;
    ASSERT_EQ(read_image_facts(image.data(), image.size(), &facts), nullptr);
    EXPECT_EQ(facts.protected_offset, 0xa00u);
}

// Each case spoils one thing in an otherwise good image, so a refusal can be put down to that one
// check.
TEST(LoaderImage, BadHeadersAreRefused)
{
    struct Case {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
    } cases[] = {
        {"too small", [](std::vector<uint8_t> &i) { i.resize(0x27f); }},
        {"no magic", [](std::vector<uint8_t> &i) { i[HDR_MAGIC + 3] = 's'; }},
        {"boot flag", [](std::vector<uint8_t> &i) { i[HDR_BOOT_FLAG] = 0; }},
        {"protocol 2.09", [](std::vector<uint8_t> &i) { block_write16(i.data(), HDR_VERSION, 0x0209); }},
        {"no short jump", [](std::vector<uint8_t> &i) { i[HDR_JUMP] = 0xe9; }},
        {"header past 0x280", [](std::vector<uint8_t> &i) { i[HDR_JUMP + 1] = 0x7f; }},
        {"no protected part", [](std::vector<uint8_t> &i) { i.resize(0x5000); }},
    };
    for (const Case &c : cases) {
        // A fresh image for each case, or the damage would add up.
        std::vector<uint8_t> image = synthetic_image();
        c.spoil(image);
        loader_image_facts facts;
        EXPECT_NE(read_image_facts(image.data(), image.size(), &facts), nullptr) << c.what;
    }
}

TEST(LoaderBlock, StartCopiesExactlyTheHeader)
{
    std::vector<uint8_t> image = synthetic_image();
    loader_image_facts facts;
    ASSERT_EQ(read_image_facts(image.data(), image.size(), &facts), nullptr);
    // Filled with a value other than 0, so that bytes block_start fails to clear would show.
    std::vector<uint8_t> block(BLOCK_SIZE, 0xcc);
    block_start(block.data(), image.data(), facts);
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) {
        // Only [HDR_START, 0x26c) may come from the image, and the rest must be 0. The image's
        // 0x5a filling makes a copy that runs too far visible.
        uint8_t expected = i >= HDR_START && i < 0x26c ? image[i] : 0;
        if (i == HDR_TYPE_OF_LOADER) {
            expected = 0xff;
        }
        ASSERT_EQ(block[i], expected) << "offset 0x" << std::hex << i;
    }
}

// Lays out the words in little-endian order, as a multiboot loader leaves them in memory. The size
// in the first word does not count that word itself, so an entry of size 20 takes 24 bytes.
std::vector<uint8_t> multiboot_map(const std::vector<std::vector<uint32_t>> &entries)
{
    std::vector<uint8_t> map;
    for (const auto &e : entries) {  // {size, addr low, addr high, len low, len high, type, padding...}
        for (uint32_t word : e) {
            for (int b = 0; b < 4; ++b) {
                map.push_back(static_cast<uint8_t>(word >> (8 * b)));
            }
        }
    }
    return map;
}

// The walk has to step by the entry's own size plus 4: the padded entry takes 28 bytes, and a
// fixed step of 24 would misread the two after it.
TEST(LoaderBlock, MemoryMapBecomesTheE820Table)
{
    // QEMU's entries carry size 20; another loader's 24 (padding) must be stepped over.
    std::vector<uint8_t> map = multiboot_map({
        {20, 0x0, 0, 0x9fc00, 0, 1},              // RAM [0, 639 KiB)
        {24, 0xf0000, 0, 0x10000, 0, 2, 0xeeee},  // reserved BIOS area, padded entry
        {20, 0x100000, 0, 0x3fee0000, 0, 1},      // RAM [1 MiB, ~1 GiB)
        {20, 0x0, 1, 0x0, 1, 1},                  // RAM [4 GiB, 8 GiB)
    });
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    // The return value and the count byte in the block must agree, since later steps read only the
    // block.
    ASSERT_EQ(block_add_memory_map(block.data(), map.data(), map.size()), 4u);
    EXPECT_EQ(block[BLOCK_E820_ENTRIES], 4);
    struct Record {
        uint64_t addr, size;
        uint32_t type;
    } expected[] = {{0, 0x9fc00, 1}, {0xf0000, 0x10000, 2}, {0x100000, 0x3fee0000, 1}, {0x100000000, 0x100000000, 1}};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t at = BLOCK_E820_TABLE + i * 20;
        EXPECT_EQ(block_read64(block.data(), at), expected[i].addr) << i;
        EXPECT_EQ(block_read64(block.data(), at + 8), expected[i].size) << i;
        EXPECT_EQ(block_read32(block.data(), at + 16), expected[i].type) << i;
    }
    // The slot after the fourth record is still zero, so nothing was written beyond the count.
    EXPECT_EQ(block_read32(block.data(), BLOCK_E820_TABLE + 4 * 20), 0u);
}

// The scenario's entries go after those from the memory map, in the order given. Record 1 starts
// at 20 and record 2 at 40, with the size 8 and the type 16 bytes further on.
TEST(LoaderBlock, ScenarioEntriesFollowTheFirmwaresUpTo128)
{
    std::vector<uint8_t> map = multiboot_map({{20, 0x100000, 0, 0x3fee0000, 0, 1}});
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    ASSERT_EQ(block_add_memory_map(block.data(), map.data(), map.size()), 1u);
    loader_options o = parse_ok("l e820=256M:512M:2 e820=0x100000000:1G:1");
    ASSERT_EQ(block_add_e820_extra(block.data(), o), 3u);
    EXPECT_EQ(block[BLOCK_E820_ENTRIES], 3);
    EXPECT_EQ(block_read64(block.data(), BLOCK_E820_TABLE + 20), 0x10000000ull);
    EXPECT_EQ(block_read64(block.data(), BLOCK_E820_TABLE + 28), 0x20000000ull);
    EXPECT_EQ(block_read32(block.data(), BLOCK_E820_TABLE + 36), 2u);
    EXPECT_EQ(block_read64(block.data(), BLOCK_E820_TABLE + 40), 0x100000000ull);
    EXPECT_EQ(block_read32(block.data(), BLOCK_E820_TABLE + 56), 1u);

    // Pretends that 127 slots are taken. Of the two entries in the options the first fills the
    // last slot and the second is dropped, which gives 128.
    block[BLOCK_E820_ENTRIES] = BLOCK_E820_MAX - 1;
    EXPECT_EQ(block_add_e820_extra(block.data(), o), (uint32_t)BLOCK_E820_MAX) << "a full table takes no more";
}

// A damaged map ends the walk but keeps the entries read before the damage. The return value and
// the block's count must both show it.
TEST(LoaderBlock, MemoryMapWalkStopsAtBrokenEntriesAndAt128)
{
    struct Case {
        const char *what;
        std::vector<std::vector<uint32_t>> entries;
        uint32_t cut;  // bytes removed from the end
        uint32_t count;
    } cases[] = {
        {"size too small to be a record", {{20, 0, 0, 0x1000, 0, 1}, {8, 0, 0, 0x1000, 0, 1}}, 0, 1},
        {"last entry cut short", {{20, 0, 0, 0x1000, 0, 1}, {20, 0, 0, 0x1000, 0, 1}}, 4, 1},
        {"empty map", {}, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> map = multiboot_map(c.entries);
        std::vector<uint8_t> block(BLOCK_SIZE, 0);
        EXPECT_EQ(block_add_memory_map(block.data(), map.data(), map.size() - c.cut), c.count) << c.what;
        EXPECT_EQ(block[BLOCK_E820_ENTRIES], c.count) << c.what;
    }
    std::vector<std::vector<uint32_t>> many;
    // Two more than the table holds. Each has its own address, so the check of slot 127 proves
    // that the first 128 were kept in order.
    for (uint32_t i = 0; i < 130; ++i) {
        many.push_back({20, i << 12, 0, 0x1000, 0, 1});
    }
    std::vector<uint8_t> map = multiboot_map(many);
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    EXPECT_EQ(block_add_memory_map(block.data(), map.data(), map.size()), 128u);
    EXPECT_EQ(block_read64(block.data(), BLOCK_E820_TABLE + 127 * 20), 127u << 12);
    // The byte after the table would be the start of record 128, which must not be written.
    EXPECT_EQ(block_read32(block.data(), BLOCK_E820_TABLE + 128 * 20), 0u) << "eddbuf untouched";
}

// Applies options to the same block several times in a row, first with none given, which must
// leave the copied header as it was.
TEST(LoaderBlock, OptionsOverrideTheHeaderCopy)
{
    std::vector<uint8_t> image = synthetic_image();
    loader_image_facts facts;
    ASSERT_EQ(read_image_facts(image.data(), image.size(), &facts), nullptr);
    std::vector<uint8_t> block(BLOCK_SIZE);
    block_start(block.data(), image.data(), facts);

    block_apply_options(block.data(), parse_ok("l"));
    EXPECT_EQ(block_read32(block.data(), HDR_KERNEL_ALIGNMENT), 0x200000u);
    EXPECT_EQ(block_read32(block.data(), HDR_INIT_SIZE), 0x448a000u);
    EXPECT_EQ(block[HDR_LOADFLAGS], 0x01);
    EXPECT_EQ(block_read16(block.data(), HDR_XLOADFLAGS), 0x7f);
    EXPECT_EQ(block[BLOCK_SENTINEL], 0);

    block_apply_options(block.data(),
                        parse_ok("l kernel_alignment=0x1000 init_size=0x1070000 loadflags_set=0x82 "
                                 "loadflags_clear=0x80 xloadflags_set=0x80 xloadflags_clear=0x41 sentinel=7"));
    EXPECT_EQ(block_read32(block.data(), HDR_KERNEL_ALIGNMENT), 0x1000u);
    EXPECT_EQ(block_read32(block.data(), HDR_INIT_SIZE), 0x1070000u);
    // 0x01 with 0x82 set is 0x83, and clearing 0x80 leaves 0x03; bit 0x80 is in both masks on
    // purpose.
    EXPECT_EQ(block[HDR_LOADFLAGS], 0x03) << "clear wins over set";
    // 0x7f | 0x80 = 0xff, and without 0x41 that is 0xbe.
    EXPECT_EQ(block_read16(block.data(), HDR_XLOADFLAGS), 0xbe);
    EXPECT_EQ(block[BLOCK_SENTINEL], 7);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EXT_CMD_LINE_PTR), 0u);

    // The field was still 0 after the options before, so this value comes from the option alone.
    block_apply_options(block.data(), parse_ok("l ext_cmd_line_ptr=0x8000"));
    EXPECT_EQ(block_read32(block.data(), BLOCK_EXT_CMD_LINE_PTR), 0x8000u);
}

// Planting leaves every kept field, the sentinel and the ACPI root pointer alone; the high
// address halves only with a sentinel.
TEST(LoaderBlock, PlantFillsWhatSanitisingClears)
{
    // Unkept bytes: 0x054-0x057, 0x078-0x07f, 0x0cc-0x13b, 0x140-0x1bf, 0x1eb, 0x1ed,
    // 0x1ee, 0x1f0, 0x26c-0x28f, 0xcd0-0xcff, 0xeec-0xfff; and 0x0c0-0x0cb.
    constexpr uint32_t plain = 4 + 8 + (0x13c - 0xcc) + 0x80 + 1 + 3 + 0x24 + 0x30 + 0x114;
    // The sum above comes to 616 bytes, and a sentinel adds the 12 bytes of the extended fields,
    // 628 in all.
    struct Case {
        const char *options;
        uint32_t planted;
        uint8_t ext;  // the byte expected at 0xc8
    } cases[] = {
        {"l", 0, 0},
        {"l plant=0x5a", plain, 0},
        {"l plant=0x5a sentinel=1", plain + 12, 0x5a},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> block(BLOCK_SIZE, 0);
        loader_options options = parse_ok(c.options);
        EXPECT_EQ(block_plant(block.data(), options), c.planted) << c.options;
        uint32_t nonzero = 0;
        // Counted independently of the return value, which must match what is really in the block.
        for (uint8_t b : block) {
            nonzero += b != 0;
        }
        EXPECT_EQ(nonzero, c.planted) << c.options;
        EXPECT_EQ(block[0xc8], c.ext) << c.options;
        EXPECT_EQ(block[0x1eb], c.planted ? 0x5a : 0) << c.options;
        // Or-ing the bytes makes one planted byte enough to fail. The offsets are the sentinel,
        // the ACPI pointer and samples from the kept fields, some of them right next to planted
        // bytes such as 0x1eb.
        EXPECT_EQ(block[BLOCK_SENTINEL] | block[0x70] | block[0x1e4] | block[0x1f1] | block[0x2d0] | block[0x13c] |
                      block[0x1ec] | block[0xd00],
                  0)
            << c.options;
    }
}

// Records are placed one after another on 8-byte boundaries, each with a 16-byte header of next,
// type and length. The next pointers hold physical addresses, so `base` is added to the offset in
// the area.
TEST(LoaderBlock, SetupDataChain)
{
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    std::vector<uint8_t> area(0x100, 0xcc);
    const uint32_t base = 0x22000;
    ASSERT_TRUE(block_add_setup_data(block.data(), area.data(), base, area.size(),
                                     parse_ok("l setup_data=5:3 setup_data=9:0 setup_data=0x80000000:24")));
    // 5:3 at 0 (19 bytes), 9:0 at 0x18 (16 bytes), 0x80000000:24 at 0x28.
    EXPECT_EQ(block_read64(block.data(), HDR_SETUP_DATA), base + 0u);
    struct Record {
        uint32_t at;
        uint64_t next;
        uint32_t type, len;
    } expected[] = {{0x0, base + 0x18u, 5, 3}, {0x18, base + 0x28u, 9, 0}, {0x28, 0, 0x80000000, 24}};
    // The 5:3 record ends at 0x13, so the next one starts at 0x18; that one has no data, ends at
    // 0x28 and needs no padding.
    for (const Record &r : expected) {
        EXPECT_EQ(block_read64(area.data(), r.at), r.next) << r.at;
        EXPECT_EQ(block_read32(area.data(), r.at + 8), r.type) << r.at;
        EXPECT_EQ(block_read32(area.data(), r.at + 12), r.len) << r.at;
        for (uint32_t j = 0; j < r.len; ++j) {
            // The payload counts up from 1, which gives the probe something to recognise.
            EXPECT_EQ(area[r.at + 16 + j], j + 1) << r.at;
        }
    }
    EXPECT_EQ(area[0x28 + 16 + 24], 0xcc) << "nothing written past the last record";

    // The area is reused, so the old chain is overwritten; without the loop option the second
    // record's next would be 0, as it is for the last record above.
    ASSERT_TRUE(block_add_setup_data(block.data(), area.data(), base, area.size(),
                                     parse_ok("l setup_data=5:3 setup_data=9:0 setup_data_loop=1")));
    EXPECT_EQ(block_read64(area.data(), 0x18), base + 0u) << "the last record leads back to the first";

    ASSERT_TRUE(block_add_setup_data(block.data(), area.data(), base, area.size(),
                                     parse_ok("l setup_data=5:3 setup_data=9:0 setup_data_next=0x10000000000")));
    EXPECT_EQ(block_read64(area.data(), 0x18), 0x10000000000ull) << "the last record leads out of reach";

    std::vector<uint8_t> bare(BLOCK_SIZE, 0);
    ASSERT_TRUE(block_add_setup_data(bare.data(), area.data(), base, area.size(),
                                     parse_ok("l setup_data_next=0x800000000000")));
    EXPECT_EQ(block_read64(bare.data(), HDR_SETUP_DATA), 0x800000000000ull) << "no record: the chain starts there";
}

// The limit applies to headers and padding as well as data: the first case needs 16 + 0x30 = 0x40
// bytes, the whole area.
TEST(LoaderBlock, SetupDataThatDoesNotFitIsRefused)
{
    struct Case {
        const char *options;
        uint32_t area_size;
        bool fits;
    } cases[] = {
        {"l setup_data=1:0x30", 0x40, true},  // exactly full
        {"l setup_data=1:0x31", 0x40, false},
        {"l setup_data=1:0xffffffff", 0x40, false},             // no wrap-around
        {"l setup_data=1:0x20 setup_data=2:0x0", 0x40, true},   // second at 0x30, ends at 0x40
        {"l setup_data=1:0x21 setup_data=2:0x0", 0x40, false},  // second at 0x38 after alignment
        {"l", 0, true},
        {"l setup_data=1:0", 8, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> block(BLOCK_SIZE, 0);
        // One guard byte beyond the size passed in shows a write past the end, even when the
        // records are refused.
        std::vector<uint8_t> area(c.area_size + 1, 0xcc);
        EXPECT_EQ(block_add_setup_data(block.data(), area.data(), 0x1000, c.area_size, parse_ok(c.options)), c.fits)
            << c.options;
        EXPECT_EQ(area[c.area_size], 0xcc) << c.options;
    }
}

// The range starts at the load address. It ends init_size above the output address, which is the
// load address rounded up to the alignment but at least 16 MiB. For a load at 0x1100000 with 2 MiB
// alignment that is 0x1200000 + 0x1070000 = 0x2270000.
TEST(LoaderBlock, WorkingRangeFollowsTheEntriesRule)
{
    struct Case {
        uint32_t alignment, init_size;
        uint64_t load, start, end;
    } cases[] = {
        {0x200000, 0x448a000, 0x100000, 0x100000, 0x548a000},        // 1 MiB load: output 16 MiB
        {0x200000, 0x448a000, 0x1000000, 0x1000000, 0x548a000},      // at 16 MiB: output there
        {0x200000, 0x1070000, 0x1100000, 0x1100000, 0x2270000},      // rounded up to 18 MiB
        {0x1000, 0x1070000, 0x1100000, 0x1100000, 0x2170000},        // 4 KiB: stays at 17 MiB
        {0x200000, 0x1070000, 0xfff00000, 0xfff00000, 0x101070000},  // past 4 GiB
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> block(BLOCK_SIZE, 0);
        block_write32(block.data(), HDR_KERNEL_ALIGNMENT, c.alignment);
        block_write32(block.data(), HDR_INIT_SIZE, c.init_size);
        loader_memory_range r = image_working_range(block.data(), c.load);
        EXPECT_EQ(r.start, c.start) << std::hex << c.load;
        EXPECT_EQ(r.end, c.end) << std::hex << c.load;
    }
}

// The odd init_size makes the rounding visible: 0x548a800 - 0x1070000 = 0x441a800, rounded down to
// 0x441a000. The end is that start plus the size, and so lies 0x800 below the working end.
TEST(LoaderBlock, MoveRangeIsTheTopOfTheWorkingRangeOnAPage)
{
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    block_write32(block.data(), HDR_KERNEL_ALIGNMENT, 0x200000);
    block_write32(block.data(), HDR_INIT_SIZE, 0x448a800);
    // Output 16 MiB, working end 0x548a800; 0x1070000 below it, rounded down to a page.
    loader_memory_range r = image_move_range(block.data(), 0x100000, 0x1070000);
    EXPECT_EQ(r.start, 0x441a000u);
    EXPECT_EQ(r.end, 0x548a000u);
}

}  // namespace

// Follows the tables as a reader would, from the root pointer to the RSDT to the SRAT. The tables
// hold physical addresses, so `at` is subtracted to index the buffer.
TEST(LoaderAcpi, SratTablesAreConsistent)
{
    uint8_t area[LOADER_ACPI_TABLES_SIZE];
    const uint32_t at = 0x24000;
    ASSERT_EQ(build_srat_tables(area, at, 0x140000000ull, 0x80000000ull), at);
    // Adds modulo 256. An ACPI table is valid when all its bytes, checksum included, add up to 0.
    auto sum = [&](uint32_t offset, uint32_t n) {
        uint8_t s = 0;
        for (uint32_t i = 0; i < n; ++i)
            s = static_cast<uint8_t>(s + area[offset + i]);
        return s;
    };
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 8), "RSD PTR ");
    EXPECT_EQ(sum(0, 20), 0);
    EXPECT_EQ(area[15], 0) << "revision 0: no XSDT";
    uint32_t rsdt = block_read32(area, 16) - at;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area + rsdt), 4), "RSDT");
    // A 36-byte header plus one 4-byte pointer, the one read from offset 36 below.
    EXPECT_EQ(block_read32(area, rsdt + 4), 40u);
    EXPECT_EQ(sum(rsdt, 40), 0);
    uint32_t srat = block_read32(area, rsdt + 36) - at;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area + srat), 4), "SRAT");
    uint32_t length = block_read32(area, srat + 4);
    // 48 bytes before the first entry and 40 for the single memory entry.
    ASSERT_EQ(length, 88u);
    ASSERT_LE(srat + length, LOADER_ACPI_TABLES_SIZE);
    EXPECT_EQ(sum(srat, length), 0);
    // Type 1 is a memory entry and 40 its length. Its base is 8 bytes in, its size 16 and its
    // flags 28, which gives 56, 64 and 76.
    EXPECT_EQ(area[srat + 48], 1);
    EXPECT_EQ(area[srat + 49], 40);
    EXPECT_EQ(block_read64(area, srat + 56), 0x140000000ull);
    EXPECT_EQ(block_read64(area, srat + 64), 0x80000000ull);
    EXPECT_EQ(block_read32(area, srat + 76) & 2, 0u) << "not hot-pluggable";
}

namespace {

// Covers the options for firmware addresses, which are kept at full 64-bit width: 0x10000000000 is
// 2^40 and 0x800000000000 is 2^47.
TEST(LoaderOptions, FirmwareTableOptions)
{
    loader_options o = parse_ok("l cmdline_unterminated_at=0xfffffff800 acpi_rsdp=0x10000000000 xsdt=0x800000000000 "
                                "efi=32 efi_system_table=0x10000000000 efi_config_tables=0x800000000000 "
                                "efi_tables_record=0x10000000000 efi_memmap=0x10000000000:0x60");
    EXPECT_TRUE(o.cmdline_unterminated_set);
    EXPECT_EQ(o.cmdline_unterminated_at, 0xfffffff800ull);
    EXPECT_TRUE(o.acpi_rsdp_set);
    EXPECT_EQ(o.acpi_rsdp, 1ull << 40);
    EXPECT_TRUE(o.xsdt_set);
    EXPECT_EQ(o.xsdt, 1ull << 47);
    EXPECT_EQ(o.efi_bits, 32u);
    EXPECT_TRUE(o.efi_system_table_set);
    EXPECT_EQ(o.efi_system_table, 1ull << 40);
    EXPECT_TRUE(o.efi_config_tables_set);
    EXPECT_EQ(o.efi_config_tables, 1ull << 47);
    // efi_tables_record= adds a record to the same list as setup_data=, with type and length
    // filled in by the parser.
    ASSERT_EQ(o.setup_data_count, 1u);
    EXPECT_EQ(o.setup_data[0].type, 4u);
    EXPECT_EQ(o.setup_data[0].len, 0x18u);
    EXPECT_TRUE(o.setup_data[0].tables_set);
    EXPECT_EQ(o.setup_data[0].tables, 1ull << 40);
    EXPECT_TRUE(o.efi_memmap_set);
    EXPECT_EQ(o.efi_memmap, 1ull << 40);
    EXPECT_EQ(o.efi_memmap_bytes, 0x60u);
    // A bitness other than 32 or 64, a missing size, a size beyond 32 bits, and a value that is no
    // number.
    for (const char *bad : {"l efi=16", "l efi_memmap=0x1000", "l efi_memmap=0x1000:0x100000000", "l xsdt=x"}) {
        loader_options refused;
        char word[32];
        EXPECT_NE(parse_loader_options(bad, &refused, word, sizeof word), nullptr) << bad;
    }
}

TEST(LoaderEfi, TablesAndBlockFields)
{
    uint8_t root[LOADER_ROOT_POINTER_SIZE];
    ASSERT_EQ(build_xsdt_root_pointer(root, 0x24100, 1ull << 40), 0x24100u);
    // The second variable gathers bytes 20 to 35 only, so the checksum over the whole structure is
    // the sum of both.
    uint8_t sum20 = 0, sum36 = 0;
    for (uint32_t i = 0; i < LOADER_ROOT_POINTER_SIZE; ++i)
        (i < 20 ? sum20 : sum36) = static_cast<uint8_t>((i < 20 ? sum20 : sum36) + root[i]);
    EXPECT_EQ(sum20, 0);
    EXPECT_EQ(static_cast<uint8_t>(sum20 + sum36), 0) << "the extended sum";
    EXPECT_EQ(root[15], 2);
    EXPECT_EQ(block_read32(root, 16), 0u) << "no RSDT";
    EXPECT_EQ(block_read64(root, 24), 1ull << 40);

    // The same tables in both layouts. The array pointer is 8 bytes wide in one and 4 in the
    // other, and must lead to the array inside the same area either way.
    for (uint32_t bits : {64u, 32u}) {
        uint8_t tables[LOADER_EFI_TABLES_SIZE];
        ASSERT_EQ(build_efi_tables(tables, 0x24200, bits), 0x24200u);
        uint64_t array = bits == 64 ? block_read64(tables, EFI_SYSTEM_TABLE64_ARRAY)
                                    : block_read32(tables, EFI_SYSTEM_TABLE32_ARRAY);
        uint32_t count = block_read32(tables, bits == 64 ? EFI_SYSTEM_TABLE64_COUNT : EFI_SYSTEM_TABLE32_COUNT);
        EXPECT_EQ(array, 0x24200u + EFI_LOADER_ARRAY_OFFSET) << bits;
        EXPECT_EQ(count, 1u) << bits;
        EXPECT_EQ(tables[EFI_LOADER_ARRAY_OFFSET], 0x31) << "the SMBIOS GUID, no ACPI one";
    }

    loader_options o = parse_ok("l efi=64 efi_system_table=0x10000000000 efi_memmap=0x800000000000:0x60 "
                                "acpi_rsdp=0x10000000000");
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    // The option's system table address replaces the 0x24200 passed in, which is why the low half
    // is expected to be 0 and the high half 0x100.
    block_set_efi(block.data(), o, 0x24200);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&block[BLOCK_EFI_LOADER_TAG]), 4), "EL64");
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_SYSTEM_TABLE_LOW), 0u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_SYSTEM_TABLE_HIGH), 0x100u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_MAP_LOW), 0u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_MAP_HIGH), 0x8000u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_MAP_BYTES), 0x60u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_MAP_DESCRIPTOR_SIZE), 48u);
    EXPECT_EQ(block_read64(block.data(), BLOCK_ACPI_RSDP_ADDR), 1ull << 40);
    o = parse_ok("l efi=32");
    // Runs on the block filled just before: with no address in the options the passed one is used,
    // and the high half must go back from 0x100 to 0.
    block_set_efi(block.data(), o, 0x24200);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&block[BLOCK_EFI_LOADER_TAG]), 4), "EL32");
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_SYSTEM_TABLE_LOW), 0x24200u);
    EXPECT_EQ(block_read32(block.data(), BLOCK_EFI_SYSTEM_TABLE_HIGH), 0u);
}

// The record of efi_tables_record=: type 4, the address at data offset 0x10.
TEST(LoaderBlock, EfiTablesRecordNamesTheAddress)
{
    loader_options o = parse_ok("l efi_tables_record=0x800000000000");
    std::vector<uint8_t> block(BLOCK_SIZE, 0), area(0x100, 0);
    ASSERT_TRUE(block_add_setup_data(block.data(), area.data(), 0x22000, 0x100, o));
    EXPECT_EQ(block_read64(block.data(), HDR_SETUP_DATA), 0x22000u);
    EXPECT_EQ(block_read32(area.data(), 8), 4u);
    // The 8-byte address at data offset 0x10 ends at 0x18, the record's whole length.
    EXPECT_EQ(block_read32(area.data(), 12), 0x18u);
    EXPECT_EQ(block_read64(area.data(), SETUP_DATA_HEADER_SIZE + EFI_TABLES_RECORD_TABLES), 1ull << 47);
}

}  // namespace
