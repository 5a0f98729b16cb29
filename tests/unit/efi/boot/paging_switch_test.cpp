// The paging-depth switch under UEFI: when the pages are prepared, what the code page
// holds, and which top-level table the switch is handed for each depth and option.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "efi/boot/paging_switch.h"
#include "guest/sev.h"
#include "paging/identity_map.h"
#include "paging/paging_depth.h"
#include "tests/fakes/state_reset.h"
#include "tests/unit/efi/efi_fixture.h"

// The block as the image's assembly lays it out: distinct bytes, the far jump's target at
// 0x60 holding the return path's offset, zeros after the code.
extern "C" const uint8_t depth_switch_trampoline[DEPTH_SWITCH_BLOCK_SIZE] = {
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0,
    0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xe1,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff, 0x80, 0x81, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0x1d, 0x00, 0x00, 0x00, 0xa4, 0xa5,
};
// The image's assembly supplies this symbol; here the test does. It says where in the copied block
// the 4-byte jump target is to be patched.
extern "C" const uint16_t trampoline_patch_offset = DEPTH_SWITCH_PATCH_OFFSET;

namespace {

// The arguments of one call to efi_run_depth_switch, kept so that a test can check them after the
// decision was made.
struct switch_call {
    uint64_t trampoline;
    uint64_t new_top;
};
std::vector<switch_call> switch_calls;

void paging_switch_reset()
{
    switch_calls.clear();
    // The low 52 bits, the widest physical address x86-64 page tables can hold.
    physical_address_mask = 0x000fffffffffffffull;
}
// Hooks the function above into test_state_reset_all. The tables of cases rely on it: each round
// expects to count only its own calls.
test_state_reset_registration reset(paging_switch_reset);

// The values are EAX, EBX, ECX and EDX in that order. Leaf 0 gives the highest leaf in EAX, and
// leaf 7 reports five-level paging in ECX.
void offer_la57(bool la57, uint32_t max_leaf = 7)
{
    fake_cpuid_set(0, 0, {max_leaf, 0, 0, 0});
    fake_cpuid_set(7, 0, {0, 0, la57 ? CPUID_7_ECX_LA57 : 0, 0});
}

struct paging_switch_test : efi_both_layouts {};

TEST_P(paging_switch_test, PreparedOnlyOn64BitFirmwareWithLa57)
{
    struct prepare_case {
        const char *name;
        bool la57;
        uint32_t max_leaf;
        bool prepared;
    };
    const prepare_case cases[] = {
        {"LA57", true, 7, true},
        {"no LA57", false, 7, false},
        {"max leaf 6: leaf 7 not read", true, 6, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_state_reset_all();
        // Comes after the general reset, so that the layout chosen by the parameter is the one in
        // force for this case.
        fake_firmware_reset(GetParam());
        offer_la57(c.la57, c.max_leaf);
        opt_no5lvl = 1;  // not consulted here
        run([&] { EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS); });
        // On 32-bit firmware nothing is prepared, whatever the processor offers, and the call
        // still succeeds.
        bool expected = c.prepared && !GetParam();
        EXPECT_EQ(stub_trampoline != 0, expected);
        EXPECT_EQ(firmware.page_calls.size(), expected ? 1u : 0u);
        if (c.max_leaf == 6) {
            // The key is the leaf in the upper half and the subleaf in the lower, so 7 << 32 is
            // leaf 7, subleaf 0. Intel processors answer a leaf above the maximum with another
            // leaf's data, so the LA57 bit would mean nothing there.
            EXPECT_EQ(fake.cpuid_reads.count(7ull << 32), 0u);
        }
    }
}

TEST_P(paging_switch_test, CodePageHoldsThePatchedCopy)
{
    if (GetParam())
        GTEST_SKIP() << "nothing is prepared on 32-bit firmware";
    offer_la57(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(stub_trampoline, 0u);
    EXPECT_EQ(stub_trampoline % 4096, 0u);
    // Subtracting 1 gives the last byte of the area. All of it must lie below 4 GiB, since the
    // switch runs with paging off and 32-bit addresses.
    EXPECT_LE(stub_trampoline + STUB_TRAMPOLINE_SIZE - 1, 0xffffffffull);
    // Two pages, below 4 GiB, as loader data.
    ASSERT_EQ(firmware.page_calls.size(), 1u);
    EXPECT_EQ(firmware.page_calls[0].kind, (uint32_t)AllocateMaxAddress);
    // One page takes the code, the other is the spare one for a top-level table.
    EXPECT_EQ(firmware.page_calls[0].pages, 2u);
    EXPECT_EQ(firmware.page_calls[0].memory_type, (uint32_t)EfiLoaderData);
    const uint8_t *code = (const uint8_t *)stub_trampoline;
    for (int i = 0; i < DEPTH_SWITCH_CODE_SIZE; i++) {
        // Leaves out the four patched bytes at 0x60 to 0x63. The others must match the source
        // pattern, 0xc0 ^ i: byte 0x41 holds 0x81.
        if (i < 0x60 || i >= 0x64) {
            EXPECT_EQ(code[i], (uint8_t)(0xc0 ^ i)) << i;
        }
    }
    uint32_t target;
    std::memcpy(&target, code + 0x60, 4);
    // The source holds only an offset there. The far jump needs an absolute address, so the page's
    // own address has been added.
    EXPECT_EQ(target, (uint32_t)stub_trampoline + DEPTH_SWITCH_RETURN_OFFSET);
    // The rest of the page is 0x90, the one-byte no-op, and not the zeros that follow the code in
    // the source block.
    for (int i = DEPTH_SWITCH_CODE_SIZE; i < 4096; i++)
        ASSERT_EQ(code[i], 0x90) << i;
}

TEST_P(paging_switch_test, AllocationFailureIsReturned)
{
    offer_la57(true);
    fake_firmware_fail_next("AllocatePages", {EFI_OUT_OF_RESOURCES});
    // 32-bit firmware returns success because it never gets as far as the allocation that was told
    // to fail.
    run([&] { EXPECT_EQ(efi_setup_5level_paging(), GetParam() ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES); });
    // Zero is what later tells efi_switch_paging_depth that nothing was prepared.
    EXPECT_EQ(stub_trampoline, 0u);
}

// Page-aligned memory for the pretend trampoline pages and the firmware's tables.
uint64_t pages(size_t count)
{
    // One page more than asked for, so that rounding up still leaves `count` whole pages:
    // 0x12345010 becomes 0x12346000.
    uint64_t raw = (uint64_t)fake_low_alloc(count * 4096 + 4096);
    uint64_t aligned = (raw + 4095) & ~4095ull;
    // A fill that is neither zero nor a sensible entry, so a table slot that was not written shows
    // up.
    std::memset((void *)aligned, 0xee, count * 4096);
    return aligned;
}

struct depth_case {
    const char *name;
    bool la57_in_force;
    bool no5lvl;
    bool switches;
};

TEST(paging_switch, DecisionTable)
{
    // A switch is due exactly when the two flags are equal: 4-level without no5lvl goes up,
    // 5-level with it goes down. In the other two cases the depth is already the wanted one.
    const depth_case cases[] = {
        {"4-level, no option: up", false, false, true},
        {"5-level, no5lvl: down", true, true, true},
        {"5-level, no option: kept", true, false, false},
        {"4-level, no5lvl: kept", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_state_reset_all();
        uint64_t area = pages(2);
        uint64_t pml4 = pages(1);
        uint64_t pml5 = pages(1);
        ((uint64_t *)pml5)[0] = pml4 | 0x63;
        // Set by hand instead of calling efi_setup_5level_paging, so the decision is tested apart
        // from the preparation.
        stub_trampoline = area;
        fake.cr4 = c.la57_in_force ? CR4_LA57 : 0;
        // CR3 points at the top level in force: the PML5, whose first entry leads to the PML4, or
        // the PML4 itself.
        fake.cr3 = c.la57_in_force ? pml5 : pml4;
        opt_no5lvl = c.no5lvl;
        uint64_t gdt_before = fake.gdt.base;
        efi_switch_paging_depth();
        ASSERT_EQ(switch_calls.size(), c.switches ? 1u : 0u);
        EXPECT_EQ(fake.gdt.base, gdt_before);  // the GDT is loaded by the image's own part only
        if (!c.switches)
            continue;
        EXPECT_EQ(switch_calls[0].trampoline, area);
        if (c.la57_in_force) {
            // Going down, the new top is found through entry 0 of the PML5, with the flag bits
            // 0x63 taken off.
            EXPECT_EQ(switch_calls[0].new_top, pml4);  // below 4 GiB: used where it is
        } else {
            uint64_t table = area + STUB_TRAMPOLINE_TABLE_OFFSET;
            EXPECT_EQ(switch_calls[0].new_top, table);
            // Going up, the old PML4 hangs under entry 0 of a new table, so the same addresses
            // stay mapped. 0x67 is present, writable, user, accessed and dirty: 1 + 2 + 4 + 0x20 +
            // 0x40.
            EXPECT_EQ(((uint64_t *)table)[0], pml4 | 0x67);
            // The page was full of 0xee, so zeros here mean that the code cleared it; leftovers
            // would count as entries.
            for (int i = 1; i < 512; i++)
                ASSERT_EQ(((uint64_t *)table)[i], 0u) << i;
        }
    }
}

TEST(paging_switch, NothingPreparedNothingSwitched)
{
    // 4-level paging without the option would normally go up. Only the missing trampoline page
    // holds it back.
    fake.cr4 = 0;
    opt_no5lvl = 0;
    efi_switch_paging_depth();
    EXPECT_TRUE(switch_calls.empty());
}

TEST(paging_switch, EncryptionBitStrippedBothWays)
{
    // Bit 47 lies inside the 52-bit physical address mask, so that mask alone would leave it in
    // the address.
    memory_encryption_mask = 1ull << 47;
    uint64_t area = pages(2);
    uint64_t pml4 = pages(1);
    uint64_t pml5 = pages(1);
    stub_trampoline = area;

    fake.cr4 = 0;
    fake.cr3 = pml4 | memory_encryption_mask | 0x18;  // PWT/PCD bits too
    opt_no5lvl = 0;
    efi_switch_paging_depth();
    ASSERT_EQ(switch_calls.size(), 1u);
    // Neither the encryption bit nor the cache bits of CR3 may reach the new entry.
    EXPECT_EQ(((uint64_t *)(area + STUB_TRAMPOLINE_TABLE_OFFSET))[0], pml4 | 0x67);

    ((uint64_t *)pml5)[0] = pml4 | memory_encryption_mask | 0x63;
    fake.cr4 = CR4_LA57;
    // Going down, the bit is set both in CR3 and in the PML5 entry, so it has to come off twice
    // before the PML4 is found.
    fake.cr3 = pml5 | memory_encryption_mask;
    opt_no5lvl = 1;
    efi_switch_paging_depth();
    // The list was not cleared in between, so this is the second call and its arguments are at
    // index 1.
    ASSERT_EQ(switch_calls.size(), 2u);
    EXPECT_EQ(switch_calls[1].new_top, pml4);
}

TEST(paging_switch, Pml4AboveFourGibIsCopied)
{
    // A PML4 the trampoline could not load with paging off: its copy in the spare page.
    uint64_t area = pages(2);
    uint64_t pml5 = pages(1);
    // An ordinary mapping, because the fake low allocator can't give an address above 4 GiB.
    uint64_t *high_pml4 = (uint64_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high_pml4, MAP_FAILED);
    // Each entry is different (number 5 is 0x5063), so the comparison below would notice a partial
    // or shifted copy.
    for (int i = 0; i < 512; i++)
        high_pml4[i] = 0x1000ull * i | 0x63;
    uint64_t high = (uint64_t)high_pml4;
    if (high <= 0xffffffffull)
        GTEST_SKIP() << "no memory above 4 GiB in this process";
    ((uint64_t *)pml5)[0] = high | 0x63;
    stub_trampoline = area;
    fake.cr4 = CR4_LA57;
    fake.cr3 = pml5;
    opt_no5lvl = 1;
    efi_switch_paging_depth();
    ASSERT_EQ(switch_calls.size(), 1u);
    uint64_t table = area + STUB_TRAMPOLINE_TABLE_OFFSET;
    // The switch gets the copy's address, which fits the 32 bits that CR3 can be loaded with while
    // paging is off.
    EXPECT_EQ(switch_calls[0].new_top, table);
    EXPECT_EQ(std::memcmp((const void *)table, high_pml4, 4096), 0);
    munmap(high_pml4, 4096);
}

TEST(paging_switch, SwitchGdtHoldsTheTrampolinesSelectors)
{
    // Selector 0 is the null descriptor, which the processor never uses.
    EXPECT_EQ(switch_gdt[0], 0u);
    // A selector is a byte offset, so dividing by 8 gives the index. The two flat code segments
    // differ in one digit: 0xc marks 32-bit code, 0xa 64-bit code.
    EXPECT_EQ(switch_gdt[DEPTH_SWITCH_CODE32 / 8], 0x00cf9b000000ffffull);
    EXPECT_EQ(switch_gdt[DEPTH_SWITCH_CODE64 / 8], 0x00af9b000000ffffull);
    // A GDT limit is the size minus one: three entries of 8 bytes give 23, or 0x17.
    EXPECT_EQ(sizeof switch_gdt - 1, 0x17u);
}

EFI_BOTH_LAYOUTS(paging_switch_test);

}  // namespace

// Takes the place of the assembly routine that really changes the paging mode, which a test
// process can't do. It stands outside the unnamed namespace so that the call from
// efi_switch_paging_depth links to it.
void efi_run_depth_switch(uint64_t trampoline, uint64_t new_top)
{
    switch_calls.push_back({trampoline, new_top});
}
