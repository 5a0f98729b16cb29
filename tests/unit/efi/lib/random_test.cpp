// The RNG protocol, the seed table with an earlier loader's table, and the allocation at
// a random aligned place.
#include <algorithm>
#include <cstring>
#include <map>

#include "efi/lib/memory.h"
#include "efi/lib/random.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// The first half checks how random bytes are gathered from the RNG protocol, a stored variable and
// an earlier loader's table into one new seed table. The fake records which algorithm was asked
// for and which pool blocks were wiped and freed. The second half gives alloc_random_aligned a
// hand-written memory map and a fixed seed, so the chosen slot can be worked out by hand. A last
// test draws many seeds to see that the slots are hit evenly.
struct random_test : efi_both_layouts {};

constexpr uint64_t MiB = 1 << 20;

TEST_P(random_test, RngFill)
{
    auto *buffer = (uint8_t *)fake_low_alloc(8);
    buffer[7] = 0;
    // Without the RNG protocol the call fails, and the zero below shows that the buffer was left
    // alone.
    run([&] { EXPECT_EQ(rng_fill(8, buffer), EFI_NOT_FOUND); });
    EXPECT_EQ(buffer[7], 0);
    firmware.rng_bytes = {0x11, 0x22};
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    run([&] { EXPECT_EQ(rng_fill(8, buffer), EFI_SUCCESS); });
    // The fake repeats its two bytes, so the odd index 7 gets 0x22. Looking at the last byte
    // proves that the whole buffer was filled.
    EXPECT_EQ(buffer[7], 0x22);
    // True stands for a null algorithm pointer, the firmware's default generator.
    EXPECT_EQ(firmware.rng_algorithm_null, (std::vector<bool>{true}));
}

// Finds the table by comparing all 16 bytes of the GUID; null means that no seed table is
// installed.
random_seed_table *installed_seed()
{
    for (auto &entry : firmware.config_tables) {
        efi_guid guid = RANDOM_SEED_TABLE_GUID;
        if (std::memcmp(&entry.first, &guid, 16) == 0)
            return (random_seed_table *)entry.second;
    }
    return nullptr;
}

// The table is a 4-byte size followed by that many seed bytes. It is filled with one value so that
// its part of a merged table can be recognized.
random_seed_table *earlier_table(uint32_t size, uint8_t fill)
{
    auto *table = (random_seed_table *)fake_low_alloc(4 + size);
    table->size = size;
    std::memset(table->bits, fill, size);
    // An earlier loader's table lives in pool memory the image may free.
    firmware.pool.push_back({(uint64_t)table, 4ull + size, EfiACPIReclaimMemory, false});
    fake_firmware_add_config_table(RANDOM_SEED_TABLE_GUID, table);
    return table;
}

TEST_P(random_test, SeedTableSilentWithoutSources)
{
    auto *earlier = earlier_table(16, 0xee);
    run([] { install_random_seed_table(); });
    // With neither the protocol nor the variable there is nothing to add, so the earlier table
    // stays installed and no warning is printed.
    EXPECT_EQ(installed_seed(), earlier);
    EXPECT_TRUE(firmware.console.empty());
}

TEST_P(random_test, SeedTableGathersRngVariableAndEarlierTable)
{
    firmware.rng_bytes = {0xaa};
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    firmware.variables[u"RandomSeed"] = std::vector<uint8_t>(8, 0xbb);
    // 512 bytes is the largest earlier table that is still merged; the next test goes one byte
    // beyond.
    auto *earlier = earlier_table(512, 0xcc);
    run([] { EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS); });
    auto *table = installed_seed();
    ASSERT_NE(table, earlier);
    // The parts follow without gaps: 32 bytes from the RNG at 0, the variable's 8 at 32 and the
    // earlier table's 512 from 40 to 551.
    ASSERT_EQ(table->size, 32u + 8 + 512);
    EXPECT_EQ(table->bits[0], 0xaa);
    EXPECT_EQ(table->bits[32], 0xbb);
    EXPECT_EQ(table->bits[40], 0xcc);
    EXPECT_EQ(table->bits[551], 0xcc);
    // The variable is deleted once it has been read, so the same seed cannot serve a second boot.
    EXPECT_EQ(firmware.variables.count(u"RandomSeed"), 0u);
    // The raw algorithm first.
    EXPECT_EQ(firmware.rng_algorithm_null, (std::vector<bool>{false}));
    // The merged table is wiped and returned.
    EXPECT_EQ(earlier->bits[0], 0);
    EXPECT_EQ(earlier->bits[511], 0);
    EXPECT_EQ(fake_pool_block_at(earlier), nullptr);
    EXPECT_TRUE(firmware.console.empty());
}

TEST_P(random_test, SeedTableLeavesAnOversizedEarlierTable)
{
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    auto *earlier = earlier_table(513, 0xcc);
    run([] { install_random_seed_table(); });
    auto *table = installed_seed();
    ASSERT_NE(table, earlier);
    // Only the RNG's 32 bytes count. The oversized table is replaced under its GUID but neither
    // merged, wiped nor freed.
    EXPECT_EQ(table->size, 32u);
    EXPECT_EQ(earlier->bits[0], 0xcc);
    EXPECT_NE(fake_pool_block_at(earlier), nullptr);
}

TEST_P(random_test, SeedTableRawUnsupportedFallsBackToDefault)
{
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    fake_firmware_fail_next("GetRNG", {EFI_UNSUPPORTED});
    run([] { install_random_seed_table(); });
    // The raw algorithm is asked for by name, and after EFI_UNSUPPORTED a second call passes null
    // for the default.
    EXPECT_EQ(firmware.rng_algorithm_null, (std::vector<bool>{false, true}));
    ASSERT_NE(installed_seed(), nullptr);
    EXPECT_EQ(installed_seed()->size, 32u);
}

TEST_P(random_test, SeedTableRngFailureKeepsVariableOnly)
{
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    fake_firmware_fail_next("GetRNG", {EFI_DEVICE_ERROR});
    firmware.variables[u"RandomSeed"] = std::vector<uint8_t>(8, 0xbb);
    run([] { install_random_seed_table(); });
    // A device error, unlike EFI_UNSUPPORTED, does not lead to a second try with the default
    // algorithm.
    EXPECT_EQ(firmware.rng_algorithm_null.size(), 1u);
    auto *table = installed_seed();
    ASSERT_NE(table, nullptr);
    // The variable's bytes start at offset 0: the failed RNG read leaves no 32-byte hole in front
    // of them.
    EXPECT_EQ(table->size, 8u);
    EXPECT_EQ(table->bits[0], 0xbb);
}

TEST_P(random_test, SeedTableUndeletableVariableIsNotUsed)
{
    firmware.variables[u"RandomSeed"] = std::vector<uint8_t>(8, 0xbb);
    // Makes the deletion fail. A seed that cannot be deleted would come back at the next boot, so
    // it must not count.
    firmware.variables_write_protected = true;
    auto *earlier = earlier_table(16, 0xcc);
    run([] { install_random_seed_table(); });
    // Nothing gathered: the new table is wiped and freed, the earlier one stays.
    EXPECT_EQ(installed_seed(), earlier);
    for (const auto &block : firmware.pool) {
        // The earlier table is still in use and keeps its contents, so it is left out of the
        // check.
        if (block.address == (uint64_t)earlier)
            continue;
        EXPECT_TRUE(block.freed);
        const uint8_t *bytes = (const uint8_t *)block.address;
        // The variable had already been read into the new block, so it must be zeroed as well as
        // freed.
        EXPECT_TRUE(std::all_of(bytes, bytes + block.size, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
                                   "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

TEST_P(random_test, SeedTableAllocationFailure)
{
    fake_firmware_add_protocol(EFI_RNG_PROTOCOL_GUID, fake_rng_protocol());
    earlier_table(16, 0xcc);
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    // The allocation error is returned to the caller, with a warning of its own.
    run([] { EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES); });
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"
                                   "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

// ---- Randomized allocation ----

efi_memory_descriptor region(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0xf)
{
    return {type, 0, start, 0, bytes / 4096, attribute};
}

// Returns the address or, on failure, the status in its place, so that one comparison covers both.
// The alignment is fixed at 2 MiB, and page_calls is cleared so that entry 0 belongs to this call.
uint64_t allocate(uint64_t size, uint32_t seed, uint64_t min = 16 * MiB, uint64_t max = ~0ull)
{
    uint64_t address = 0;
    firmware.page_calls.clear();
    efi_status status = alloc_random_aligned(size, 2 * MiB, &address, seed, EfiLoaderCode, min, max);
    return status == EFI_SUCCESS ? address : status;
}

TEST_P(random_test, AlignedSlotsInConventionalMemoryOnly)
{
    // Four of the five regions are there to test the filter: the first is not conventional memory,
    // [81, 88) starts unaligned, the third is smaller than a block and the fourth is
    // hot-pluggable.
    firmware.memory_map = {
        region(EfiBootServicesData, 16 * MiB, 64 * MiB),
        region(EfiConventionalMemory, 81 * MiB, 7 * MiB),   // RAM [81, 88): 2 MiB slots at 82, 84, 86? only 82, 84
        region(EfiConventionalMemory, 100 * MiB, 1 * MiB),  // too small
        region(EfiConventionalMemory, 128 * MiB, 8 * MiB, EFI_MEMORY_HOT_PLUGGABLE),
        region(EfiConventionalMemory, 256 * MiB, 4 * MiB),  // slots at 256, 258
    };
    run([] {
        // Candidates start 2 MiB apart and may overlap, so a 4 MiB block fits at 82 and at 84,
        // where it ends exactly at 88. The last region offers 256 alone, as 258 + 4 passes its end
        // at 260. Seed 0 takes the first of the three.
        EXPECT_EQ(allocate(4 * MiB, 0), 82 * MiB);
        // The slot is already chosen, so the firmware is asked for that exact address.
        EXPECT_EQ(firmware.page_calls[0].kind, (uint32_t)AllocateAddress);
        EXPECT_EQ(firmware.page_calls[0].memory_type, (uint32_t)EfiLoaderCode);
        EXPECT_EQ(firmware.page_calls[0].pages, 1024u);
        // Slots: 82 (only one 4 MiB block fits in [82, 88)), 84; 256. Three in all.
        EXPECT_EQ(allocate(4 * MiB, 0x55555556), 84 * MiB);
        // The seed is scaled, not reduced by a remainder: seed * 3 / 2^32 gives 2 here and 1 for
        // 0x55555556. A remainder would give 0 and 2.
        EXPECT_EQ(allocate(4 * MiB, 0xffffffff), 256 * MiB);
    });
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

TEST_P(random_test, ReliableMemoryIsPreferred)
{
    firmware.memory_map = {
        region(EfiConventionalMemory, 16 * MiB, 1024 * MiB),
        region(EfiConventionalMemory, 2048 * MiB, 4 * MiB, 0xf | EFI_MEMORY_MORE_RELIABLE),
    };
    run([] {
        // The ordinary region has 512 slots, but none of them counts as soon as a more reliable
        // one exists: seed 0 gives the first reliable slot and the highest seed the last.
        EXPECT_EQ(allocate(2 * MiB, 0), 2048 * MiB);
        EXPECT_EQ(allocate(2 * MiB, 0xffffffff), 2050 * MiB);
    });
}

TEST_P(random_test, SoftReservedOnlyWithNoSoftReserve)
{
    firmware.memory_map = {region(EfiConventionalMemory, 16 * MiB, 4 * MiB, 0xf | EFI_MEMORY_SP)};
    // Memory marked special-purpose is treated as reserved, so the otherwise fitting region gives
    // no slot until the option below is set.
    run([] { EXPECT_EQ(allocate(2 * MiB, 0), EFI_OUT_OF_RESOURCES); });
    opt_nosoftreserve = 1;
    run([] { EXPECT_EQ(allocate(2 * MiB, 0), 16 * MiB); });
}

TEST_P(random_test, BoundsAndHostileDescriptors)
{
    // The second region starts at 0xfffffffffff00000 and is 16 MiB long, so its end wraps round to
    // 0xf00000. In the third the page count times 4096 does not fit in 64 bits. Neither may add
    // slots.
    firmware.memory_map = {
        region(EfiConventionalMemory, 0, 0),                                // no pages
        {EfiConventionalMemory, 0, 0xfffffffffff00000ull, 0, 0x1000, 0xf},  // end wraps
        {EfiConventionalMemory, 0, 0x1000, 0, ~0ull, 0xf},                  // page count overflows
        region(EfiConventionalMemory, 8 * MiB, 8 * MiB),                    // below min_address
        region(EfiConventionalMemory, 32 * MiB, 8 * MiB),                   // slots 32, 34, 36, 38
    };
    run([] {
        // Seed 0 takes the first slot that counted, so 32 MiB shows that none of the four regions
        // before it gave any.
        EXPECT_EQ(allocate(2 * MiB, 0), 32 * MiB);
        EXPECT_EQ(allocate(2 * MiB, 0xffffffff), 38 * MiB);
        // max_address cuts the region: the block must end at or below it.
        EXPECT_EQ(allocate(2 * MiB, 0xffffffff, 16 * MiB, 36 * MiB - 1), 34 * MiB);
        // The minimum lies above the end of the last usable region at 40 MiB, so there is no slot
        // left to choose.
        EXPECT_EQ(allocate(2 * MiB, 0, 64 * MiB), EFI_OUT_OF_RESOURCES);
    });
}

TEST_P(random_test, FailureOfTheChosenSlotIsFinal)
{
    firmware.memory_map = {region(EfiConventionalMemory, 16 * MiB, 64 * MiB)};
    fake_firmware_fail_next("AllocatePages", {EFI_NOT_FOUND});
    run([] { EXPECT_EQ(allocate(2 * MiB, 0), EFI_NOT_FOUND); });
    // The region has 32 slots, yet a refusal of the chosen one is returned without trying another.
    EXPECT_EQ(firmware.page_calls.size(), 1u);
    fake_firmware_fail_next("GetMemoryMap", {EFI_DEVICE_ERROR});
    // The failing read is the size probe of the map snapshot, which turns other errors into
    // EFI_LOAD_ERROR.
    run([] { EXPECT_EQ(allocate(2 * MiB, 0), EFI_LOAD_ERROR); });
}

EFI_BOTH_LAYOUTS(random_test);

// A fixed sequence of seeds spreads over every slot evenly, across descriptors.
TEST(random_distribution, EverySlotEquallyOften)
{
    // A plain TEST has no fixture to reset the fake, so it is done here, for the native layout.
    fake_firmware_reset(false);
    firmware.memory_map = {
        region(EfiConventionalMemory, 16 * MiB, 10 * MiB),  // slots 16..24: 5
        region(EfiConventionalMemory, 64 * MiB, 6 * MiB),   // slots 64, 66, 68: 3
    };
    std::map<uint64_t, int> hits;
    // A fixed start makes the 8000 draws the same in each run, so the tolerance below cannot fail
    // by chance.
    uint32_t state = 12345;
    const int draws = 8000;
    for (int i = 0; i < draws; i++) {
        state = state * 1664525u + 1013904223u;  // fixed linear congruential sequence
        hits[allocate(2 * MiB, state)]++;
    }
    ASSERT_EQ(hits.size(), 8u);
    for (const auto &[address, count] : hits) {
        SCOPED_TRACE(address);
        EXPECT_GE(address, 16 * MiB);
        // With 8 slots the mean is 1000 hits, and a count may be off by 200.
        EXPECT_NEAR(count, draws / 8, draws / 8 / 5);
    }
    // 24 and 68 MiB are the last slots of their regions, where the block ends exactly at the
    // region's end. An off-by-one in the slot count would lose them.
    EXPECT_EQ(hits.count(24 * MiB), 1u);
    EXPECT_EQ(hits.count(68 * MiB), 1u);
}

}  // namespace
