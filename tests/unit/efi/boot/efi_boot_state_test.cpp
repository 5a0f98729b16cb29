// The reset every test starts from, for the globals of the UEFI road's second stage.
#include <gtest/gtest.h>

#include "efi/boot/entry.h"
#include "efi/boot/paging_switch.h"
#include "tests/fakes/state_reset.h"

namespace {

TEST(EfiBootState, NothingOneTestLeavesReachesTheNext)
{
    stub_loaded_image = 0x1234000;
    stub_trampoline = 0x5000;

    test_state_reset_all();

    EXPECT_EQ(stub_loaded_image, 0u);
    EXPECT_EQ(stub_trampoline, 0u);
}

}  // namespace
