// The BIOS queries: the e820 walk, the older memory counts, the keyboard, IST, and the
// EDD records with the MBR signatures, against BIOSes that answer in every way they can.
#include <cstring>
#include <map>
#include <vector>

#include "bios_setup/bios_queries.h"
#include "tests/unit/bios_setup/setup_fixture.h"

namespace {

// Runs the setup's BIOS queries against a scripted fake BIOS and checks what they leave in
// setup_zero_page. A fixture installs a callback in fake_bios.bios; a query reaches it with an
// interrupt number and a register image, and the callback answers by changing that image and the
// memory behind fake_bios_pointer. Carry is already set when the callback runs, so a call it
// ignores counts as failed. The fakes and the zero page are global, so a test with several
// scenarios calls setup_state_reset() before it sets up the next. The last test uses no BIOS and
// passes e820 tables straight to rm_e820_ram_covers.
uint16_t ax_of(const bios_reg_image &r)
{
    return (uint16_t)r.eax;
}
uint8_t ah_of(const bios_reg_image &r)
{
    return (uint8_t)(r.eax >> 8);
}

// Clears carry alone, so the other flags come back to the caller as they went in.
void succeed(bios_reg_image &r)
{
    r.eflags &= ~EFLAGS_CARRY;
}

// An e820 BIOS over a list of records: continuation values are not indexes (the walk must
// hand back whatever came), each entry is written with `bytes_written` bytes.
struct e820_bios {
    std::vector<e820_record> records;
    size_t fail_at = SIZE_MAX;  // carry at this call
    size_t bad_signature_at = SIZE_MAX;
    bool carry_instead_of_zero = false;  // the last entry is marked by a carry on the next call
    uint32_t bytes_written = 20;
    std::vector<uint32_t> continuations_seen;

    // The first call must carry 0, so index 0 maps to 0. Index 1 gives 0x1007 and index 2 gives
    // 0x2007, so a walk that counted 1, 2, 3 by itself would not match.
    static uint32_t continuation_of(size_t index) { return index == 0 ? 0 : 0x1000u * (uint32_t)index + 7; }
    // Undoes continuation_of: 0x2007 - 7 = 0x2000, and 0x2000 / 0x1000 = 2.
    static size_t index_of(uint32_t continuation) { return continuation == 0 ? 0 : (continuation - 7) / 0x1000u; }

    void answer(bios_reg_image &r)
    {
        // Recorded before any check or failure, so the length of this list is the number of calls
        // made, failed ones included.
        continuations_seen.push_back(r.ebx);
        ASSERT_EQ(r.ecx, 20u);
        ASSERT_EQ(r.edx, E820_SMAP);
        const size_t index = index_of(r.ebx);
        if (index == fail_at || index >= records.size())
            return;  // carry stays set
        // With bytes_written below 20 the tail of the caller's buffer keeps its old bytes, which
        // ShortEntriesAreStoredAsTheBufferHoldsThem depends on.
        std::memcpy(fake_bios_pointer((uint16_t)r.es, r.edi), &records[index], bytes_written);
        // The record is already copied and carry gets cleared below, so a wrong EAX is the one
        // sign of trouble in this answer.
        r.eax = index == bad_signature_at ? 0x12345678 : E820_SMAP;
        r.ecx = bytes_written;
        const bool last = index + 1 == records.size();
        // A zero continuation marks the last entry. With carry_instead_of_zero, five records end
        // with 0x5007 instead; the walk calls a sixth time, index 5 is past the list, and carry
        // ends it.
        r.ebx = last && !carry_instead_of_zero ? 0 : continuation_of(index + 1);
        succeed(r);
    }
};

class SetupMemory : public SetupTest {
  protected:
    e820_bios e820;
    // The callback reads e820 at the time of each call, so a test may fill in the records after
    // this has run. Running it again reinstalls the callback but leaves e820 as it was.
    void SetUp() override
    {
        SetupTest::SetUp();
        fake_bios.bios = [this](uint8_t n, bios_reg_image &r) {
            if (n == 0x15 && ax_of(r) == 0xe820)
                e820.answer(r);
        };
    }
    // Neighbouring records differ in address, size and type, so an entry stored in the wrong slot
    // fails the comparison. Record 6, for example, is at 0x600000 with size 0x7000 and type 2.
    static std::vector<e820_record> records(size_t count)
    {
        std::vector<e820_record> out;
        for (size_t i = 0; i < count; ++i)
            out.push_back({0x100000ull * i, 0x1000ull * (i + 1), (uint32_t)(1 + i % 5)});
        return out;
    }
    // The count is asserted first because it bounds the loop. The 20 bytes compared are the 8-byte
    // address, the 8-byte size and the 4-byte type.
    void expect_table(size_t count)
    {
        ASSERT_EQ(setup_zero_page.e820_entries, count);
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(std::memcmp(&setup_zero_page.e820_table[i], &e820.records[i], 20), 0) << i;
    }
};

TEST_F(SetupMemory, WalksTheContinuationValuesTheBiosHandsBack)
{
    e820.records = records(7);
    rm_detect_memory();
    expect_table(7);
    ASSERT_EQ(e820.continuations_seen.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(e820.continuations_seen[i], e820_bios::continuation_of(i));
}

TEST_F(SetupMemory, MoreEntriesThanTheBlockHoldsStopAt128)
{
    e820.records = records(200);
    rm_detect_memory();
    expect_table(128);
    // The walk stops as soon as the table is full: there is no 129th call whose answer would have
    // to be thrown away.
    EXPECT_EQ(e820.continuations_seen.size(), 128u);
    EXPECT_EQ(setup_zero_page.e820_table[127].addr, 127 * 0x100000ull);
}

TEST_F(SetupMemory, ACarryEndsTheWalkAndKeepsWhatCameBefore)
{
    e820.records = records(5);
    e820.carry_instead_of_zero = true;
    rm_detect_memory();
    expect_table(5);

    setup_state_reset();
    // The reset also affects the fake BIOS, so the callback is installed again by hand.
    // carry_instead_of_zero is still true from the first half, which does not matter here: call 4
    // fails long before the ninth record.
    SetUp();
    e820.records = records(9);
    e820.fail_at = 4;  // a BIOS that fails mid-walk
    rm_detect_memory();
    expect_table(4);
}

TEST_F(SetupMemory, ASignatureMismatchDropsEveryEntry)
{
    e820.records = records(6);
    e820.bad_signature_at = 3;
    rm_detect_memory();
    // Three good entries came before the bad one at index 3, and they are dropped too, unlike
    // after a carry, which keeps them.
    EXPECT_EQ(setup_zero_page.e820_entries, 0);
}

TEST_F(SetupMemory, ShortEntriesAreStoredAsTheBufferHoldsThem)
{
    // A BIOS writing 16-byte entries after a full one: the transfer buffer is not cleared
    // between calls, so each short record keeps the type of the entry before it.
    e820.records = records(4);
    // 0x77 lies outside the types 1 to 5 that records() hands out, so finding it in a later entry
    // proves it was left over in the buffer.
    e820.records[0].type = 0x77;
    e820.bytes_written = 20;
    fake_bios.bios = [this](uint8_t n, bios_reg_image &r) {
        if (n == 0x15 && (uint16_t)r.eax == 0xe820) {
            e820.answer(r);
            // Takes effect from the second call on: the first record is written whole, the later
            // ones without their last four bytes, the type.
            e820.bytes_written = 16;
        }
    };
    rm_detect_memory();
    ASSERT_EQ(setup_zero_page.e820_entries, 4);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(setup_zero_page.e820_table[i].addr, e820.records[i].addr);
        EXPECT_EQ(setup_zero_page.e820_table[i].size, e820.records[i].size);
        EXPECT_EQ(setup_zero_page.e820_table[i].type, 0x77u);
    }
}

TEST_F(SetupMemory, NoE820AtAll)
{
    rm_detect_memory();
    EXPECT_EQ(setup_zero_page.e820_entries, 0);
}

TEST_F(SetupMemory, OlderCounts)
{
    // AX and CX count KiB between 1 MiB and 16 MiB, BX and DX count 64 KiB blocks above 16 MiB. In
    // the first row 0x100 blocks are 0x4000 KiB, and 0x3c00 + 0x4000 = 0x7c00. In the second,
    // 0x200 blocks are 0x8000 KiB, giving 0xbc00. Below 0x3c00 there is a gap under 16 MiB, so the
    // blocks are left out; above 0x3c00 the answer is rejected and the count stays 0.
    struct row {
        const char *what;
        bool carry;
        uint16_t ax, bx, cx, dx;
        uint32_t alt_mem_k;
    } rows[] = {
        {"15 MiB below 16 MiB and 64 KiB blocks above", false, 0x3c00, 0x100, 0, 0, 0x7c00},
        {"CX and DX replace AX and BX", false, 0, 0, 0x3c00, 0x200, 0xbc00},
        {"less than 15 MiB", false, 0x1000, 0x55, 0, 0, 0x1000},
        {"more than 15 MiB below 16 MiB", false, 0x3c01, 0x100, 0, 0, 0},
        {"carry", true, 0x3c00, 0x100, 0, 0, 0},
    };
    for (const row &r : rows) {
        setup_state_reset();
        // This replaces the fixture's callback, so the e820 call goes unanswered in these rows. It
        // holds a reference to the row, which is valid because the query runs within the same loop
        // pass.
        fake_bios.bios = [&r](uint8_t n, bios_reg_image &regs) {
            if (n == 0x15 && ax_of(regs) == 0xe801) {
                regs.eax = r.ax;
                regs.ebx = r.bx;
                regs.ecx = r.cx;
                regs.edx = r.dx;
                if (!r.carry)
                    succeed(regs);
            } else if (n == 0x15 && ah_of(regs) == 0x88) {
                regs.eax = 0xfc00;  // carry stays set: the count is taken anyway
            }
        };
        rm_detect_memory();
        EXPECT_EQ(setup_zero_page.alt_mem_k, r.alt_mem_k) << r.what;
        EXPECT_EQ(setup_zero_page.screen.ext_mem_kib, 0xfc00) << r.what;
    }
}

TEST_F(SetupMemory, KeyboardAndIst)
{
    fake_bios.bios = [](uint8_t n, bios_reg_image &r) {
        // The status is the low byte, 0x20; the 0x02 left in the high byte must not reach
        // kbd_status.
        if (n == 0x16 && ah_of(r) == 0x02)
            r.eax = 0x0220;  // num lock
        if (n == 0x15 && ax_of(r) == 0xe980) {
            ASSERT_EQ(r.edx, IST_GSIC);
            r.eax = 0x47534943;
            r.ebx = 0x11;
            r.ecx = 0x22;
            r.edx = 0x33;
        }
    };
    rm_query_keyboard();
    rm_query_ist();
    EXPECT_EQ(setup_zero_page.kbd_status, 0x20);
    auto rate = fake_bios_calls_of(0x16, 0x0305, true);
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(rate[0].in.ebx, 0u);
    // The four registers are stored in the order EAX, EBX, ECX, EDX, and the distinct values
    // expose a swap.
    const uint32_t ist[4] = {0x47534943, 0x11, 0x22, 0x33};
    EXPECT_EQ(std::memcmp(setup_zero_page.ist_info, ist, 16), 0);
}

// Disks: drives that answer EDD, and first sectors with their signatures.
struct disk {
    bool edd = true;
    uint16_t sector_size = 512;
    bool bootable = true;
    bool readable = true;
    uint32_t signature = 0;
};

// Answers the disk interrupt from a map of drives. A drive missing from the map leaves carry set,
// which is how the probe finds it absent. SetUp also declares a usable heap up to 0xfe00, since
// the sector buffers for the signatures are taken from there.
class SetupDisks : public SetupTest {
  protected:
    std::map<uint8_t, disk> disks;
    std::vector<uint32_t> read_buffers;

    void SetUp() override
    {
        SetupTest::SetUp();
        disks.clear();
        read_buffers.clear();
        setup_zero_page.hdr.loadflags = LOADFLAG_HEAP_OK;
        setup_zero_page.hdr.heap_end_ptr = 0xfe00;
        fake_bios.bios = [this](uint8_t n, bios_reg_image &r) {
            if (n != 0x13)
                return;
            auto it = disks.find((uint8_t)r.edx);
            if (it == disks.end())
                return;
            const disk &d = it->second;
            switch (ah_of(r)) {
            case 0x41:
                if (!d.edd || (uint16_t)r.ebx != 0x55aa)
                    return;
                // The swapped signature confirms the extensions. The high byte of AX, 0x30,
                // becomes edd_major_version, and CX becomes api_subset_bits.
                r.ebx = 0xaa55;
                r.eax = 0x3000;
                r.ecx = 0x0007;
                succeed(r);
                return;
            case 0x48: {
                uint8_t *p = (uint8_t *)fake_bios_pointer((uint16_t)r.ds, r.esi);
                uint16_t size;
                // The caller puts the size of its buffer in the first word; the one field filled
                // in here is the sector size at 0x18, which later decides the size and alignment
                // of the read buffer.
                std::memcpy(&size, p, 2);
                ASSERT_EQ(size, EDD_PARAMETERS_SIZE);
                std::memcpy(p + 0x18, &d.sector_size, 2);
                succeed(r);
                return;
            }
            case 0x08:
                // CH 0xfe holds the low cylinder bits. CL 0xff holds the sector count in its low
                // six bits (0x3f) and cylinder bits 8 and 9 in its top two, so the cylinder is
                // 0x300 + 0xfe = 0x3fe. DH below gives the highest head, 0x0f.
                r.ecx = 0xfeff;  // cylinder 0x3fe, 63 sectors
                r.edx = 0x0f01;
                succeed(r);
                return;
            case 0x02: {
                ASSERT_EQ(ax_of(r), 0x0201);
                ASSERT_EQ(r.ecx, 1u);
                // Noted before the readable check, so a failed read still shows up in the list.
                read_buffers.push_back(r.ebx);
                if (!d.readable)
                    return;
                uint8_t *sector = (uint8_t *)fake_bios_pointer((uint16_t)r.es, r.ebx);
                for (int i = 0; i < d.sector_size; ++i)
                    ASSERT_EQ(sector[i], 0) << "the buffer is cleared before the read";
                std::memcpy(sector + MBR_SIGNATURE_OFFSET, &d.signature, 4);
                if (d.bootable) {
                    sector[0x1fe] = 0x55;
                    sector[0x1ff] = 0xaa;
                }
                succeed(r);
                return;
            }
            }
        };
    }
    const edd_drive_record *record(int i) const
    {
        return (const edd_drive_record *)(setup_zero_page.eddbuf + i * sizeof(edd_drive_record));
    }
};

TEST_F(SetupDisks, RecordsAndSignatures)
{
    disks[0x80] = {.signature = 0x11111111};
    // Not bootable, yet its signature is expected in slot 1: the missing boot mark affects the
    // entry count, not the storing.
    disks[0x81] = {.bootable = false, .signature = 0x22222222};
    disks[0x82] = {.edd = false, .signature = 0x33333333};
    set_cmdline("edd=on");
    rm_query_edd();
    ASSERT_EQ(setup_zero_page.eddbuf_entries, 2);
    EXPECT_EQ(record(0)->drive, 0x80);
    EXPECT_EQ(record(0)->edd_major_version, 0x30);
    EXPECT_EQ(record(0)->api_subset_bits, 7);
    EXPECT_EQ(record(0)->chs_max_cylinder, 0x3fe);
    EXPECT_EQ(record(0)->chs_max_head, 0x0f);
    EXPECT_EQ(record(0)->chs_sectors_per_track, 0x3f);
    EXPECT_EQ(record(1)->drive, 0x81);
    // Slot by drive, the count up to the last bootable one; a drive without EDD still has
    // its first sector read (as 512 bytes).
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[0], 0x11111111u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[1], 0x22222222u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[2], 0x33333333u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buf_entries, 3);
    EXPECT_EQ(fake_bios.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(SetupDisks, SevenDrivesFillSixRecordsAndSevenSlots)
{
    for (int d = 0; d < 7; ++d)
        disks[(uint8_t)(0x80 + d)] = {.signature = 0x100u + d};
    rm_query_edd();
    EXPECT_EQ(setup_zero_page.eddbuf_entries, EDD_MAX_RECORDS);
    EXPECT_EQ(record(5)->drive, 0x85);
    // Drive 0x86 finds no room among the six records, but its signature 0x100 + 6 still lands in
    // slot 6.
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[6], 0x106u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buf_entries, 7);
    // Nothing written past the table into the rest of the block.
    const uint8_t *after = setup_zero_page.eddbuf + sizeof setup_zero_page.eddbuf;
    for (const uint8_t *p = after; p < (const uint8_t *)(&setup_zero_page + 1); ++p)
        ASSERT_EQ(*p, 0);
}

TEST_F(SetupDisks, TheEddOption)
{
    struct row {
        const char *cmdline;  // nullptr: no command line at all
        bool records, signatures, messages;
    } rows[] = {
        {"edd=off", false, false, false},    {"edd=skipmbr", true, false, true}, {"edd=skip", true, false, true},
        {"edd=skipmbrx", true, false, true},  // 7 characters are compared
        {"edd=on quiet", true, true, false}, {"edd=", true, true, true},         {"", true, true, true},
        {nullptr, true, true, false},  // no command line: "quiet" reads as present
    };
    for (const row &r : rows) {
        setup_state_reset();
        SetUp();
        disks[0x80] = {.signature = 0xabcd};
        // A null row must skip this call, since an empty command line and none at all give
        // different messages.
        if (r.cmdline)
            set_cmdline(r.cmdline);
        rm_query_edd();
        const char *what = r.cmdline ? r.cmdline : "(none)";
        EXPECT_EQ(setup_zero_page.eddbuf_entries, r.records ? 1 : 0) << what;
        EXPECT_EQ(setup_zero_page.edd_mbr_sig_buf_entries, r.signatures ? 1 : 0) << what;
        EXPECT_EQ(!fake_bios.teletype.empty(), r.messages) << what;
        if (!r.records) {
            // With edd=off the drives are not even asked whether they support the extensions.
            EXPECT_TRUE(fake_bios_calls_of(0x13, 0x4100, false).empty()) << what;
        }
    }
}

TEST_F(SetupDisks, SectorBuffersAlignInLinearMemoryAndStayBelowTheHeapEnd)
{
    // Setup segment 0x1010: linear 0x10100 + SETUP_END = 0x15b00; the first 4096-aligned
    // linear address from there is 0x16000 (offset 0x5f00), the first 512-aligned one
    // 0x15c00 (offset 0x5b00).
    fake_bios.ds = 0x1010;
    disks[0x80] = {.sector_size = 4096, .signature = 0x4444};
    disks[0x81] = {.signature = 0x5555};
    rm_query_edd();
    ASSERT_EQ(read_buffers.size(), 2u);
    // The segment base 0x10100 is not 4096-aligned, so rounding the offset instead of the linear
    // address would give 0x6000 here, and 0x5a00 for the 512-byte drive.
    EXPECT_EQ(read_buffers[0], 0x5f00u);
    EXPECT_EQ(read_buffers[1], 0x5b00u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[0], 0x4444u);

    // A buffer that would end above heap_end_ptr is not used.
    setup_state_reset();
    SetUp();
    fake_bios.ds = 0x1010;
    // The buffer would span 0x5f00 to 0x6f00, one byte more than this limit allows.
    setup_zero_page.hdr.heap_end_ptr = 0x6eff;
    disks[0x80] = {.sector_size = 4096, .signature = 0x4444};
    rm_query_edd();
    EXPECT_TRUE(read_buffers.empty());
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[0], 0u);
    EXPECT_EQ(setup_zero_page.eddbuf_entries, 1);
}

TEST_F(SetupDisks, NoHeapNoSignaturesAndAFailedReadLeavesTheSlot)
{
    disks[0x80] = {.signature = 0x1234};
    setup_zero_page.hdr.loadflags = 0;
    rm_query_edd();
    EXPECT_EQ(setup_zero_page.eddbuf_entries, 1);
    EXPECT_TRUE(read_buffers.empty());
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buf_entries, 0);

    setup_state_reset();
    SetUp();
    disks[0x80] = {.readable = false, .signature = 0x1234};
    setup_zero_page.edd_mbr_sig_buffer[0] = 0xfeedu;
    rm_query_edd();
    // One attempt is made and not repeated. The marker 0xfeed then shows that the failure writes
    // nothing to the slot.
    EXPECT_EQ(read_buffers.size(), 1u);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buffer[0], 0xfeedu);
    EXPECT_EQ(setup_zero_page.edd_mbr_sig_buf_entries, 0);
}

}  // namespace

TEST(SetupRamCoverage, LayoutsAgainstTheRange)
{
    const uint64_t MiB = 0x100000, GiB = 0x40000000;
    const uint32_t ram = E820_TYPE_RAM, reserved = E820_TYPE_RESERVED;
    // The range is the moved copy of a small image: [20 MiB, 21 MiB).
    const uint32_t start = 20 * MiB, end = 21 * MiB;
    // A range is covered when each of its bytes lies in some RAM entry. Entries may come in any
    // order, touch or overlap, and entries of another type neither add coverage nor take it away.
    struct row {
        const char *what;
        std::vector<e820_record> table;
        bool covered;
    } rows[] = {
        {"exact fit", {{start, end - start, ram}}, true},
        {"one byte short", {{start, end - start - 1, ram}}, false},
        {"starts one page late", {{start + 0x1000, 2 * MiB, ram}}, false},
        // RAM [1 MiB, 20.5 MiB), [20.5 MiB + 4 KiB, 64 MiB)
        {"hole in the middle", {{MiB, 19 * MiB + MiB / 2, ram}, {20 * MiB + MiB / 2 + 0x1000, 44 * MiB, ram}}, false},
        // RAM [1 MiB, 20.5 MiB), [20.5 MiB, 64 MiB), the second listed first
        {"adjacent entries", {{20 * MiB + MiB / 2, 43 * MiB + MiB / 2, ram}, {MiB, 19 * MiB + MiB / 2, ram}}, true},
        {"overlapping entries", {{MiB, 20 * MiB, ram}, {20 * MiB + 0x800, 2 * MiB, ram}}, true},
        // Three pieces in reverse order: one pass reaches only the first.
        {"a chain listed backwards",
         {{20 * MiB + 0x2000, MiB, ram}, {20 * MiB + 0x1000, 0x1000, ram}, {start, 0x1000, ram}},
         true},
        {"reserved overlap inside RAM", {{MiB, 63 * MiB, ram}, {20 * MiB + MiB / 2, 0x1000, reserved}}, true},
        {"reserved filling the hole",
         {{MiB, 19 * MiB + MiB / 2, ram},
          {20 * MiB + MiB / 2, 0x1000, reserved},
          {20 * MiB + MiB / 2 + 0x1000, MiB, ram}},
         false},
        {"RAM that ends below it", {{MiB, 19 * MiB, ram}, {0xfffc0000, 0x40000, reserved}}, false},
        {"only RAM above 4 GiB", {{4 * GiB, 4 * GiB, ram}}, false},
        // RAM [1 MiB, 4 GiB + 1 MiB + 4 KiB): the size's low half alone ends below the range
        {"one entry across 4 GiB", {{MiB, 4 * GiB + 0x1000, ram}}, true},
        {"a size whose end wraps", {{MiB, UINT64_MAX, ram}}, true},
        {"an entry near the top of the address space", {{UINT64_MAX - 0xfff, 0x1000, ram}}, false},
        {"empty table", {}, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(rm_e820_ram_covers(r.table.data(), (uint32_t)r.table.size(), start, end), r.covered) << r.what;

    // RAM from 1 MiB up to the last byte below 4 GiB covers a range that ends there.
    const e820_record below_4g = {MiB, 4 * GiB - MiB, ram};
    // The entry ends at exactly 0x100000000, whose low 32 bits are 0, so an end cut to 32 bits
    // would fail this case.
    EXPECT_TRUE(rm_e820_ram_covers(&below_4g, 1, 0xfff00000, 0xffffffff));
}
