#pragma once
// A fresh fake firmware for every suite of the road (the road's globals are at their
// start-of-boot values before every test). Param true selects the 32-bit layout.

#include <gtest/gtest.h>

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/state_reset.h"

struct efi_test : ::testing::Test {
    void SetUp() override { fake_firmware_reset(false); }
};

// Runs the same cases natively and on 32-bit firmware (on a stack below 4 GiB).
struct efi_both_layouts : efi_test, ::testing::WithParamInterface<bool> {
    void SetUp() override
    {
        efi_test::SetUp();
        fake_firmware_reset(GetParam());
    }
    template <typename Body>
    void run(Body body)
    {
        if (GetParam())
            fake_run_on_low_stack(body);
        else
            body();
    }
};

#define EFI_BOTH_LAYOUTS(suite)                                              \
    INSTANTIATE_TEST_SUITE_P(Layouts, suite, ::testing::Values(false, true), \
                             [](const auto &info) { return info.param ? "firmware32" : "firmware64"; })
