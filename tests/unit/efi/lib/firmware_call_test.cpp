// The 32-bit form of the one call path, against the fake thunk: how arguments are split,
// which cells are cleared, and how statuses come back.
#include "efi/lib/memory.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// Checks how a firmware call is translated for 32-bit firmware. SetUp chooses that layout, the
// calls run on a stack below 4 GiB so that addresses of locals fit in 32 bits, and the fake thunk
// logs each service with its 4-byte arguments for the tests to read.
struct firmware_call_test : efi_test {
    void SetUp() override
    {
        efi_test::SetUp();
        fake_firmware_reset(true);
    }
};

TEST_F(firmware_call_test, SixtyFourBitValuesTravelAsTwoHalves)
{
    // A size of 0x3000 bytes becomes 3 pages. The address 0x512345000 goes as two arguments, low
    // half first: 0x12345000, then 0x5.
    fake_run_on_low_stack([] { free_pages_sized(0x3000, 0x0000000512345000ull); });
    ASSERT_EQ(firmware.compat_calls.size(), 1u);
    const auto &call = firmware.compat_calls[0];
    EXPECT_EQ(call.service, "FreePages");
    EXPECT_EQ(call.args[0], 0x12345000u);
    EXPECT_EQ(call.args[1], 0x5u);
    EXPECT_EQ(call.args[2], 3u);
}

TEST_F(firmware_call_test, OutCellsHaveTheirUpperHalfCleared)
{
    // Starts as all ones. 32-bit firmware writes only the lower four bytes, so without clearing,
    // the pointer would keep 0xffffffff on top.
    auto *cell = (uint64_t *)fake_low_alloc(8);
    *cell = 0xffffffffffffffffull;
    fake_run_on_low_stack([&] { EXPECT_EQ(EFI_BOOT_CALL(allocate_pool, EfiLoaderData, 16, cell), EFI_SUCCESS); });
    EXPECT_LT(*cell, 0x100000000ull);
    EXPECT_EQ(*cell, firmware.pool.back().address);
    const auto &call = firmware.compat_calls.back();
    EXPECT_EQ(call.args[0], (uint32_t)EfiLoaderData);
    EXPECT_EQ(call.args[1], 16u);
    EXPECT_EQ(call.args[2], (uint32_t)(uint64_t)cell);
}

TEST_F(firmware_call_test, StatusesAreWidenedFromBit31)
{
    const efi_status statuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS};
    for (efi_status expected : statuses) {
        fake_firmware_fail_next("AllocatePool", {expected});
        fake_run_on_low_stack([&] {
            void *buffer;
            EXPECT_EQ(EFI_BOOT_CALL(allocate_pool, EfiLoaderData, 16, &buffer), expected);
        });
    }
    // The error flag moves from bit 31 to bit 63 and the code stays below: 0x80000009 becomes
    // 0x8000000000000009.
    EXPECT_EQ(efi_widen_status(0x80000009u), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_widen_status(0x00000001u), 1u);  // a warning stays a warning
}

TEST_F(firmware_call_test, FourByteSlotsAndPointers)
{
    // The boot-services table and ConOut are found through 4-byte fields.
    auto *table = (efi_system_table32 *)firmware_system_table;
    EXPECT_EQ(efi_boot_services_address(), table->boot_services);
    EXPECT_EQ(efi_con_out_address(), table->con_out);
    fake_run_on_low_stack([] { console_write_utf8("x"); });
    ASSERT_EQ(firmware.compat_calls.size(), 1u);
    EXPECT_EQ(firmware.compat_calls[0].service, "OutputString");
    // The console's own address is the first argument, as in the native call.
    EXPECT_EQ(firmware.compat_calls[0].args[0], table->con_out);
}

}  // namespace
