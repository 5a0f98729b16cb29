/*
 * Tests the unpacker stage by stage: decompression, ELF placement, then relocation. Each test
 * compresses a synthetic kernel, unpacks it into a guarded buffer and compares the returned entry
 * offset, the output bytes, the heap and the serial text. Decompression failures must arrive
 * through the error routine with -1, while ELF and relocation failures must halt with a message on
 * the serial port. The table-driven tests share one SetUp across their rows, so each row resets
 * the state it checks before it runs.
 */
#include "unpack/unpacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/heap.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"
#include "tests/unit/unpack/unpack_fixture.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// The kernels' entry is KERNEL_PHYS_START + 0x40 and the unpacker returns it relative to that
// start, so success is 0x40 wherever the buffer happens to be mapped.
const uint64_t entry_offset = 0x40;
// The highest offset at which a relocated field may begin, itself included. It lies below the
// 0x4000 bytes of the test kernels, so a field one past it is still inside the buffer and only the
// range check can reject it.
const uint32_t small_reloc_end = 0x3000;

class Unpacker : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Points the console at COM1, the port whose output serial_text reads.
        serial_base = 0x3f8;
        reset_heap();
    }

    // Unpacks into a buffer that ends where the unpacked data would end (or at span, when
    // that is larger), with guard pages on both sides.
    int64_t unpack(const std::vector<uint8_t> &payload, uint32_t output_size, guarded_buffer &output,
                   uint64_t virtual_base = KERNEL_PHYS_START, uint32_t reloc_end = small_reloc_end,
                   uint32_t compressed_size = 0)
    {
        // A compressed_size of 0 stands for the whole payload with its trailer; only the
        // truncation case passes less.
        kernel_payload input{payload.data(), compressed_size ? compressed_size : (uint32_t)payload.size(), output_size,
                             reloc_end};
        // The default virtual_base equals the link-time start, which makes the relocation delta 0
        // and leaves the lists unread. Tests that need them read must pass another base.
        return unpack_kernel_payload(&input, output.address(), virtual_base, record_error);
    }

    void expect_heap_released()
    {
        // The count shows that every block was freed, the cursor that the space was handed back
        // too. Both are compared with the current heap_start, so this also works for a heap that
        // starts elsewhere.
        EXPECT_EQ(heap_cursor, heap_start);
        EXPECT_EQ(heap_live_count, 0u);
    }
};

// A kernel without program headers: nothing moves, so the fields of the relocation tests
// stay where the unpacked data put them.
std::vector<uint8_t> plain_kernel(size_t size = 0x4000)
{
    // The three empty lists add 12 bytes, so the default kernel unpacks to 0x400c bytes, not
    // 0x4000.
    std::vector<uint8_t> kernel = make_elf(KERNEL_PHYS_START + entry_offset, {}, size);
    append_relocation_lists(kernel, {}, {}, {});
    return kernel;
}

// ---- Decompression-stage failures: message, -1, workspace released, nothing halted.

struct payload_fault {
    const char *name;
    const char *message;  // nullptr: succeeds
    // Changes its arguments in place. The sizes are computed from the intact payload before the
    // call, so a fault can spoil the bytes, the claimed sizes or both.
    std::function<void(std::vector<uint8_t> &payload, uint32_t &output_size, uint32_t &compressed_size)> apply;
};

// In a zstd block header bits 1 and 2 hold the type, and or-ing 0x06 sets both, which is the
// reserved type 3. The truncation takes off 16 bytes, more than the 4-byte trailer, so the frame
// itself is cut. The two size faults leave the frame intact: 0x400c bytes of data meet a claimed
// size of 0x400b or 0x404c.
const payload_fault payload_faults[] = {
    {"intact", nullptr, [](auto &, auto &, auto &) {}},
    {"wrong magic", "Input is not in the ZSTD format (wrong magic bytes)",
     [](auto &payload, auto &, auto &) { payload[0] ^= 0xff; }},
    // The content checksum is the frame's last four bytes, right before the trailer.
    {"flipped checksum byte", "ZSTD-compressed data is corrupt",
     [](auto &payload, auto &, auto &) { payload[payload_frame_length(payload) - 1] ^= 0x01; }},
    // The first block header follows the 4-byte magic, the descriptor and the window byte.
    {"reserved block type", "ZSTD-compressed data is corrupt",
     [](auto &payload, auto &, auto &) { payload[6] |= 0x06; }},
    {"truncated frame", "ZSTD-compressed data is probably corrupt",
     [](auto &payload, auto &, auto &compressed_size) { compressed_size = (uint32_t)payload.size() - 16; }},
    {"output size too small", "ZSTD-compressed data is corrupt",
     [](auto &, auto &output_size, auto &) { output_size -= 1; }},
    // Stale bytes would be read as relocation lists.
    {"output size larger than the data", "ZSTD-compressed data is corrupt",
     [](auto &, auto &output_size, auto &) { output_size += 64; }},
};

TEST_F(Unpacker, DecompressionFailuresReportReleaseAndReturnMinusOne)
{
    std::vector<uint8_t> kernel = plain_kernel();
    for (const payload_fault &fault : payload_faults) {
        SCOPED_TRACE(fault.name);
        reset_heap();
        reported_errors.clear();
        std::vector<uint8_t> payload = make_payload(kernel);
        uint32_t output_size = (uint32_t)kernel.size();
        uint32_t compressed_size = (uint32_t)payload.size();
        fault.apply(payload, output_size, compressed_size);
        // Made after the fault has changed output_size, with 64 bytes to spare. Even with the size
        // one too small the full data would fit, so the failure must come from the claimed size
        // and not from a guard page.
        guarded_buffer output(output_size + 64);

        int64_t result = 0;
        bool halted = fake_runs_into_halt([&] {
            // The base differs from the link-time one, so the intact row also walks the three
            // empty lists instead of skipping them.
            result =
                unpack(payload, output_size, output, KERNEL_PHYS_START + 0x200000, small_reloc_end, compressed_size);
        });

        EXPECT_FALSE(halted);
        if (fault.message) {
            EXPECT_EQ(result, -1);
            ASSERT_EQ(reported_errors.size(), 1u);
            EXPECT_EQ(reported_errors[0].message, fault.message);
            // The workspace was still held when the message went out.
            EXPECT_EQ(reported_errors[0].heap_live_count, 1u);
        } else {
            EXPECT_EQ(result, (int64_t)entry_offset);
            EXPECT_TRUE(reported_errors.empty());
        }
        expect_heap_released();
        EXPECT_EQ(serial_text(), "");
    }
}

TEST_F(Unpacker, ExhaustedHeapIsReportedAndLeavesOtherAllocationsAlone)
{
    std::vector<uint8_t> kernel = plain_kernel();
    std::vector<uint8_t> payload = make_payload(kernel);
    guarded_buffer output(kernel.size());
    // Leaves at most 4 KiB of the heap, far less than a zstd decompression context needs.
    void *held = boot_alloc(BOOT_HEAP_SIZE - 0x1000);
    ASSERT_NE(held, nullptr);

    EXPECT_EQ(unpack(payload, (uint32_t)kernel.size(), output), -1);

    ASSERT_EQ(reported_errors.size(), 1u);
    EXPECT_EQ(reported_errors[0].message, "Out of memory while allocating zstd_dctx");
    // Only the block held by the test remains: the failed allocation must neither count as live
    // nor free anything that is not its own.
    EXPECT_EQ(heap_live_count, 1u);
    boot_free(held);
    expect_heap_released();
    // Nothing was written to the output.
    for (size_t i = 0; i < kernel.size(); ++i)
        ASSERT_EQ(output.data[i], 0) << i;
}

TEST_F(Unpacker, SetsUpTheHeapWhenNobodyHasAndTakesTheWorkspaceFromItsStart)
{
    heap_start = heap_limit = heap_cursor = nullptr;
    std::vector<uint8_t> payload = make_payload(plain_kernel());
    // The wrong magic is deliberate. It makes the unpacker call record_error while it still holds
    // the workspace, and that snapshot of heap_cursor is the only view of where the workspace was
    // placed.
    payload[0] ^= 0xff;
    guarded_buffer output(0x5000);

    EXPECT_EQ(unpack(payload, 0x4000 + 12, output), -1);

    EXPECT_EQ(heap_start, boot_heap_area);
    EXPECT_EQ(heap_limit, boot_heap_area + BOOT_HEAP_SIZE);
    ASSERT_EQ(reported_errors.size(), 1u);
    // Allocations are rounded up to 8 bytes, so a size of 0x1001 would move the cursor by 0x1008.
    // The workspace is the first block, hence the cursor stands exactly this far into the area.
    uint64_t workspace = ((uint64_t)ZSTD_estimateDCtxSize() + 7) & ~7ull;
    EXPECT_EQ(reported_errors[0].heap_cursor, boot_heap_area + workspace);
    expect_heap_released();
}

TEST_F(Unpacker, LeavesAHeapThatIsAlreadySetUpUnchanged)
{
    // An offset start tells the two outcomes apart: setting the heap up again would put heap_start
    // back to boot_heap_area.
    uint8_t *start = boot_heap_area + 0x100;
    heap_start = heap_cursor = start;
    heap_limit = boot_heap_area + BOOT_HEAP_SIZE;
    std::vector<uint8_t> kernel = plain_kernel();
    std::vector<uint8_t> payload = make_payload(kernel);
    guarded_buffer output(kernel.size());

    EXPECT_EQ(unpack(payload, (uint32_t)kernel.size(), output), (int64_t)entry_offset);

    EXPECT_EQ(heap_start, start);
    EXPECT_EQ(heap_limit, boot_heap_area + BOOT_HEAP_SIZE);
    expect_heap_released();
}

TEST_F(Unpacker, WorkspaceFitsTheBootHeap)
{
    // The 7 covers the worst case of rounding the workspace up to 8 bytes.
    EXPECT_LT(ZSTD_estimateDCtxSize() + 7, (size_t)BOOT_HEAP_SIZE);
}

struct zstd_error_row {
    ZSTD_ErrorCode code;
    const char *message;
};

// Several codes share one message: a bad checksum or too small an output counts as corrupt data,
// and codes without a message of their own fall back to the "probably corrupt" text, as the
// generic one does.
TEST(ReportZstdError, ChoosesTheMessageByErrorCode)
{
    const zstd_error_row rows[] = {
        {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
        {ZSTD_error_prefix_unknown, "Input is not in the ZSTD format (wrong magic bytes)"},
        {ZSTD_error_corruption_detected, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_checksum_wrong, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_dstSize_tooSmall, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_srcSize_wrong, "ZSTD-compressed data is probably corrupt"},
        {ZSTD_error_frameParameter_windowTooLarge, "ZSTD-compressed data is probably corrupt"},
        {ZSTD_error_GENERIC, "ZSTD-compressed data is probably corrupt"},
    };
    for (const zstd_error_row &row : rows) {
        SCOPED_TRACE(row.code);
        reported_errors.clear();
        // zstd returns an error as the negated code in a size_t, so code 20 arrives as SIZE_MAX -
        // 19. The subtraction builds such a value without running the decoder.
        EXPECT_EQ(report_zstd_error((size_t)0 - (size_t)row.code, record_error), -1);
        ASSERT_EQ(reported_errors.size(), 1u);
        EXPECT_EQ(reported_errors[0].message, row.message);
    }
}

// ---- The ELF stage: placement, and the failures that halt.

struct elf_case {
    // One row of the program header table test. A halt_message is given without fatal_error's
    // framing, which halt_text adds.
    const char *name;
    std::vector<segment_spec> segments;
    const char *halt_message;  // nullptr: succeeds
};

const uint32_t pt_note = 4;
const uint32_t pt_gnu_stack = 0x6474e551;

TEST_F(Unpacker, ProgramHeaderTable)
{
    // The alignment must be a multiple of 0x200000: 0x400000 passes, while 0x100000 and 0x200001
    // do not. The row with two segments shows that each header is checked, and checked before its
    // data moves, since its second target at 0x200000 lies far outside the 0x400c-byte buffer.
    const elf_case cases[] = {
        {"no program headers", {}, nullptr},
        {"PT_LOAD aligned to 4 KiB",
         {{ELF_PT_LOAD, 0x1000, KERNEL_PHYS_START, 0x100, 0x1000}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"PT_LOAD aligned to 1 MiB",
         {{ELF_PT_LOAD, 0x1000, KERNEL_PHYS_START, 0x100, 0x100000}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"second PT_LOAD misaligned",
         {{ELF_PT_LOAD, 0x1000, KERNEL_PHYS_START, 0x100, 0x200000},
          {ELF_PT_LOAD, 0x2000, KERNEL_PHYS_START + 0x200000, 0x100, 0x200001}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"PT_LOAD aligned to 4 MiB", {{ELF_PT_LOAD, 0x1000, KERNEL_PHYS_START + 0x2000, 0x100, 0x400000}}, nullptr},
        // Headers of other types are ignored whatever their alignment or place.
        {"misaligned PT_NOTE and PT_GNU_STACK",
         {{pt_note, 0x1000, KERNEL_PHYS_START + 0x2000, 0x100, 4}, {pt_gnu_stack, 0, 0, 0, 0x10}},
         nullptr},
    };
    for (const elf_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_machine_reset();
        reset_heap();
        std::vector<uint8_t> kernel = make_elf(KERNEL_PHYS_START + entry_offset, c.segments, 0x4000);
        // Fills the file from 0x1000 to 0x2000, the source of the segments, and leaves 0x2000
        // onward zero, so that a move to 0x2000 can be seen.
        fill_pattern(kernel.data() + 0x1000, 0x1000, 1);
        append_relocation_lists(kernel, {}, {}, {});
        std::vector<uint8_t> payload = make_payload(kernel);
        guarded_buffer output(kernel.size());

        int64_t result = 0;
        bool halted = fake_runs_into_halt([&] { result = unpack(payload, (uint32_t)kernel.size(), output); });

        EXPECT_EQ(halted, c.halt_message != nullptr);
        if (c.halt_message) {
            EXPECT_EQ(serial_text(), halt_text(c.halt_message));
            // After a halt the output and the result are not meaningful, so only the message is
            // checked.
            continue;
        }
        EXPECT_EQ(result, (int64_t)entry_offset);
        EXPECT_EQ(serial_text(), "");
        expect_heap_released();
        // Looking at the first segment is enough for the rows that get this far: the 4 MiB one has
        // a single PT_LOAD, which copies 0x100 bytes from 0x1000 to 0x2000, and the others have
        // none.
        bool loadable = !c.segments.empty() && c.segments[0].type == ELF_PT_LOAD;
        // The file's bytes at 0x2000 stay zero unless a loadable segment was moved there.
        EXPECT_EQ(matches_pattern(output.data + 0x2000, 0x100, 1), loadable);
        // The source stays as it was, because the copy to 0x2000 does not reach back into it.
        EXPECT_TRUE(matches_pattern(output.data + 0x1000, 0x1000, 1));
    }
}

TEST_F(Unpacker, NotAnElfFileHalts)
{
    for (int byte = 0; byte < 4; ++byte) {
        SCOPED_TRACE(byte);
        fake_machine_reset();
        reset_heap();
        std::vector<uint8_t> kernel = plain_kernel();
        // Spoils one magic byte per round, so a check that skipped any of the four would fail its
        // round. The flip turns 'E' into 'e', for example. It happens before compression, so the
        // frame and its checksum are valid and only the ELF check can object.
        kernel[byte] ^= 0x20;
        std::vector<uint8_t> payload = make_payload(kernel);
        guarded_buffer output(kernel.size());

        bool halted = fake_runs_into_halt([&] { unpack(payload, (uint32_t)kernel.size(), output); });

        EXPECT_TRUE(halted);
        EXPECT_EQ(serial_text(), halt_text("Kernel is not a valid ELF file"));
        // The decompression workspace was released before the halt.
        EXPECT_EQ(heap_live_count, 0u);
    }
}

TEST_F(Unpacker, ProgramHeadersThatDoNotFitTheHeapHalt)
{
    std::vector<uint8_t> kernel = plain_kernel();
    elf64_file_header header;
    std::memcpy(&header, kernel.data(), sizeof header);
    header.e_phnum = 0xffff;  // 3.5 MiB of program headers
    // The changed header is compressed with the rest, so decompression and the ELF check succeed
    // and the halt comes from allocating the copy of the table.
    std::memcpy(kernel.data(), &header, sizeof header);
    std::vector<uint8_t> payload = make_payload(kernel);
    guarded_buffer output(kernel.size());

    bool halted = fake_runs_into_halt([&] { unpack(payload, (uint32_t)kernel.size(), output); });

    EXPECT_TRUE(halted);
    EXPECT_EQ(serial_text(), halt_text("Failed to allocate space for phdrs"));
}

// The first segment moves down over the file header and the program headers, overlapping
// its own source; the later ones must still be placed from the copy of the table.
TEST_F(Unpacker, PlacesOverlappingSegmentsFromACopyOfTheTable)
{
    // The first segment goes from 0x1000-0x3800 to 0-0x2800, over the header and the table. The
    // second goes from 0x3800-0x4800 to 0x200000. The third goes from 0x4800-0x5800 to
    // 0x4c00-0x5c00, where a plain forward copy would overwrite source bytes before reading them.
    // No target covers the source of a later segment, so moving them in table order keeps all
    // three intact.
    const size_t file_size = 0x6000;
    std::vector<segment_spec> segments = {
        {ELF_PT_LOAD, 0x1000, KERNEL_PHYS_START, 0x2800, 0x200000},
        {ELF_PT_LOAD, 0x3800, KERNEL_PHYS_START + 0x200000, 0x1000, 0x200000},
        // Moves up over its own source.
        {ELF_PT_LOAD, 0x4800, KERNEL_PHYS_START + 0x4c00, 0x1000, 0x200000},
    };
    std::vector<uint8_t> kernel = make_elf(KERNEL_PHYS_START + 0x1234, segments, file_size);
    for (size_t i = 0; i < segments.size(); ++i)
        fill_pattern(kernel.data() + segments[i].offset, segments[i].filesz, 10 + (uint32_t)i);
    append_relocation_lists(kernel, {}, {}, {});
    std::vector<uint8_t> payload = make_payload(kernel);
    // Ends exactly where the second segment does, at 0x200000 + 0x1000, so a copy that runs too
    // far faults.
    guarded_buffer output(0x201000);

    // The first move has overwritten the header by the time the call returns, so 0x1234 shows that
    // the entry was read before the segments were placed.
    EXPECT_EQ(unpack(payload, (uint32_t)kernel.size(), output), 0x1234);

    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(matches_pattern(output.data + (segments[i].paddr - KERNEL_PHYS_START), segments[i].filesz,
                                    10 + (uint32_t)i));
    }
    // Overlapping moves are expected here: nothing warns about them.
    EXPECT_EQ(serial_text(), "");
    expect_heap_released();
}

// ---- Relocation lists.

enum list_kind { list_add32, list_subtract32, list_add64 };

// One field to relocate. For the two 32-bit lists only the low halves of before and after are
// stored and compared.
struct relocation_site {
    list_kind list;
    int64_t offset;   // of the field from the output
    uint64_t before;  // value in the unpacked data
    uint64_t after;   // expected value after unpacking
};

// One unpacking with its own base. The delta that is added or subtracted is virtual_base minus
// KERNEL_PHYS_START.
struct relocation_case {
    const char *name;
    uint64_t virtual_base;
    std::vector<relocation_site> sites;
    std::vector<int32_t> raw_entries;  // extra entries, read only after the three lists
    const char *halt_message;          // nullptr: succeeds
};

// These messages end in a newline of their own, so the framed text has three newlines before " --
// System halted".
const char add32_outside[] = "32-bit relocation outside of kernel!\n";
const char subtract32_outside[] = "inverse 32-bit relocation outside of kernel!\n";
const char add64_outside[] = "64-bit relocation outside of kernel!\n";

const uint64_t base_2m = KERNEL_PHYS_START + 0x200000;    // delta 0x200000
const uint64_t base_1g = KERNEL_PHYS_START + 0x40000000;  // delta 0x40000000
// Inclusive: a field at 0x3000 is relocated, one at 0x3001 halts.
const int64_t last = small_reloc_end;

// The arithmetic wraps at the field's width: with delta 0x200000, 0xffffffff becomes 0x1fffff in a
// 32-bit field but 0x1001fffff in a 64-bit one, and the inverse list turns 0x100000 into
// 0xfff00000. The row that relocates offset 0 changes the ELF magic, so it passes only if the file
// is recognised before the relocations run. The extra entries name fields out of range on purpose,
// so reading one would halt.
const relocation_case relocation_cases[] = {
    {"32-bit field at the last allowed offset", base_2m, {{list_add32, last, 0x10, 0x200010}}, {}, nullptr},
    {"inverse field at the last allowed offset", base_2m, {{list_subtract32, last, 0x300000, 0x100000}}, {}, nullptr},
    {"64-bit field at the last allowed offset", base_2m, {{list_add64, last, 0x10, 0x200010}}, {}, nullptr},
    {"32-bit field one past", base_2m, {{list_add32, last + 1, 0, 0}}, {}, add32_outside},
    {"inverse field one past", base_2m, {{list_subtract32, last + 1, 0, 0}}, {}, subtract32_outside},
    {"64-bit field one past", base_2m, {{list_add64, last + 1, 0, 0}}, {}, add64_outside},
    {"32-bit field before the start", base_2m, {{list_add32, -4, 0, 0}}, {}, add32_outside},
    {"64-bit field before the start", base_2m, {{list_add64, -1, 0, 0}}, {}, add64_outside},
    // The largest entry names a field far above the kernel.
    {"largest entry",
     base_2m,
     {{list_subtract32, 0x7fffffffll + (int64_t)RELOC_ENTRY_BIAS, 0, 0}},
     {},
     subtract32_outside},
    // The file header's magic and the zero bytes after it are the fields here.
    {"fields at the output's start",
     base_2m,
     {{list_add32, 0, ELF_MAGIC, ELF_MAGIC + 0x200000}, {list_add64, 8, 0, 0x200000}},
     {},
     nullptr},
    {"unaligned fields",
     base_1g,
     {{list_add32, 0x101, 0x11223344, 0x51223344},
      {list_subtract32, 0x203, 0x51223344, 0x11223344},
      {list_add64, 0x305, 0x1122334455667788ull, 0x1122334495667788ull}},
     {},
     nullptr},
    {"32-bit add wraps", base_2m, {{list_add32, 0x100, 0xffffffff, 0x1fffff}}, {}, nullptr},
    {"inverse subtract wraps", base_2m, {{list_subtract32, 0x100, 0x100000, 0xfff00000}}, {}, nullptr},
    {"64-bit add carries", base_2m, {{list_add64, 0x100, 0xffffffff, 0x1001fffff}}, {}, nullptr},
    {"every list, several entries",
     base_1g,
     {{list_add32, 0x100, 1, 0x40000001},
      {list_add32, 0x104, 2, 0x40000002},
      {list_subtract32, 0x200, 0x40000003, 3},
      {list_subtract32, 0x204, 0x40000004, 4},
      {list_add64, 0x300, 5, 0x40000005},
      {list_add64, 0x308, 6, 0x40000006}},
     {},
     nullptr},
    // Three empty lists take 12 bytes; whatever lies below them is never read.
    {"empty lists", base_2m, {}, {relocation_entry_for(last + 0x100)}, nullptr},
    // With the link-time base nothing is read: the tail may hold anything.
    {"delta 0 reads no list",
     KERNEL_PHYS_START,
     {{list_add32, 0x100, 7, 7}, {list_add64, last + 1, 0, 0}},
     {relocation_entry_for(-8)},
     nullptr},
};

TEST_F(Unpacker, RelocationListTable)
{
    for (const relocation_case &c : relocation_cases) {
        SCOPED_TRACE(c.name);
        fake_machine_reset();
        reset_heap();
        std::vector<uint8_t> kernel = make_elf(KERNEL_PHYS_START + entry_offset, {}, 0x4000);
        // Indexed by list_kind, whose values run from 0 to 2 in the order in which the lists are
        // read.
        std::vector<int32_t> lists[3];
        for (const relocation_site &site : c.sites) {
            lists[site.list].push_back(relocation_entry_for(site.offset));
            // Fields before the output or far above it cannot be stored and serve only as list
            // entries. The 8 bytes of the widest field are used for both widths.
            if (site.offset >= 0 && site.offset + 8 <= (int64_t)kernel.size()) {
                if (site.list == list_add64)
                    store_u64(kernel.data() + site.offset, site.before);
                else
                    store_u32(kernel.data() + site.offset, (uint32_t)site.before);
            }
        }
        // Placed before the lists in memory, hence behind them for a reader that starts at the
        // end.
        for (int32_t raw : c.raw_entries)
            append_s32(kernel, raw);
        if (c.virtual_base == KERNEL_PHYS_START) {
            // Not even terminated: any read of the tail would halt or fault.
            for (int list = 0; list < 3; ++list)
                for (int32_t entry : lists[list])
                    append_s32(kernel, entry);
        } else {
            // Must come last, as the reader takes the final four bytes as the first 32-bit entry.
            append_relocation_lists(kernel, lists[list_add32], lists[list_subtract32], lists[list_add64]);
        }
        std::vector<uint8_t> payload = make_payload(kernel);
        // Ends right after the lists, so a reader that starts too high hits the guard page.
        guarded_buffer output(kernel.size());

        int64_t result = 0;
        bool halted =
            fake_runs_into_halt([&] { result = unpack(payload, (uint32_t)kernel.size(), output, c.virtual_base); });

        EXPECT_EQ(halted, c.halt_message != nullptr);
        if (c.halt_message) {
            EXPECT_EQ(serial_text(), halt_text(c.halt_message));
            continue;
        }
        EXPECT_EQ(result, (int64_t)entry_offset);
        EXPECT_EQ(serial_text(), "");
        for (const relocation_site &site : c.sites) {
            // The same rule as when the fields were stored. The size now includes the lists, but
            // the highest field inside the kernel is at 0x3001, so both checks pick the same
            // sites.
            if (site.offset < 0 || site.offset + 8 > (int64_t)kernel.size())
                continue;
            SCOPED_TRACE(site.offset);
            if (site.list == list_add64)
                EXPECT_EQ(load_u64(output.data + site.offset), site.after);
            else
                EXPECT_EQ(load_u32(output.data + site.offset), (uint32_t)site.after);
        }
    }
}

// The recorder is the suite's: a test's errors are gone before the next test.
TEST(UnpackFixture, ReportedErrorsStartEmptyInEveryTest)
{
    // Leaves an error and runs the registered resets itself, so the result does not depend on
    // which tests ran before.
    record_error("left by an earlier test");
    test_state_reset_all();
    EXPECT_TRUE(reported_errors.empty());
}

}  // namespace
