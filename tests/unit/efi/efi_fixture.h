#pragma once
// A fresh fake firmware and the UEFI road's globals at their start-of-boot values, for
// every suite of the road. Param true selects the 32-bit layout.

#include <gtest/gtest.h>

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/runtime_state.h"

inline void efi_globals_reset()
{
    stub_log_threshold = 7;
    opt_nokaslr = opt_noinitrd = opt_no5lvl = 0;
    opt_mem_encrypt = 0;
    opt_nochunk = opt_nosoftreserve = opt_disable_early_pci_dma = 0;
    dxe_services_table = memory_attribute_interface = 0;
}

struct efi_test : ::testing::Test {
    void SetUp() override
    {
        fake_machine_reset();
        runtime_state_reset();
        efi_globals_reset();
        fake_firmware_reset(false);
    }
    void TearDown() override { firmware_is_64bit = 1; }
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
