/*
 * Drives the guest's GHCB code against a fake hypervisor that records each MSR request and can
 * alter the reply. The fixture installs that fake, paging hooks that log their calls in
 * page_events, and a fake serial port; a test then sets its scenario and runs setup, a call, a
 * termination or teardown. Paths that must not return run inside fake_runs_into_halt, and the
 * evidence is read afterwards from hv, page_events or the serial text. Teardown has work to do
 * only after ghcb_setup has made the page active.
 */
#include "guest/ghcb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/exception_frame.h"
#include "guest/opcode_tables.h"
#include "guest/sev.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/runtime_state.h"
#include "tests/fakes/sev_hypervisor.h"

namespace {

// Selects the hook that returns -22: 1 for mark_unencrypted, 2 for mark_encrypted, 3 for
// mark_not_present, 0 for none.
int page_changes_failing = 0;
// Hooks append their word before choosing a result, so a refused change is logged as well and the
// string gives the order of attempts.
std::string page_events;

int mark_unencrypted(uint64_t)
{
    page_events += "shared ";
    return page_changes_failing == 1 ? -22 : 0;
}
int mark_encrypted(uint64_t)
{
    page_events += "private ";
    return page_changes_failing == 2 ? -22 : 0;
}
int mark_not_present(uint64_t)
{
    page_events += "unmapped ";
    return page_changes_failing == 3 ? -22 : 0;
}

class Ghcb : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sev_hypervisor_install(&hv);
        // SEV-SNP stays off here; tests that need page registration add its bit themselves.
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        ghcb_protocol_version = 2;
        sev_paging = {mark_unencrypted, mark_encrypted, mark_not_present, nullptr};
        page_changes_failing = 0;
        page_events.clear();
        port_access_set_defaults();
        serial_base = 0x3f8;
    }
    std::string serial() { return fake_uart_at(0x3f8)->transmitted; }

    // Installed by address, so a test resets the fake by assigning a fresh value to hv, without
    // installing it again.
    sev_hypervisor hv;
};

TEST_F(Ghcb, TerminationRequests)
{
    // The expected value is 0x100 with the set shifted left by 12 and the code by 16: set 1, code
    // 9 gives 0x100 + 0x1000 + 0x90000 = 0x91100.
    struct row {
        uint32_t set, code;
        uint64_t msr;
    } rows[] = {{0, 0, 0x100}, {1, 9, 0x91100}, {1, 5, 0x51100}, {0, 2, 0x20100}};
    for (const row &r : rows) {
        hv = sev_hypervisor{};
        EXPECT_TRUE(fake_runs_into_halt([&] { request_termination(r.set, r.code); }));
        ASSERT_EQ(hv.msr_requests.size(), 1u);
        EXPECT_EQ(hv.msr_requests[0], r.msr);
        EXPECT_TRUE(hv.terminated);
        EXPECT_EQ(hv.termination_set, r.set);
        EXPECT_EQ(hv.termination_code, r.code);
    }
}

TEST_F(Ghcb, SetupWithoutSnpSendsNoRegistration)
{
    // Dirtying the page first makes the zero check below prove that ghcb_setup clears it.
    memset(&ghcb_page, 0xaa, sizeof(ghcb_page));
    ASSERT_TRUE(ghcb_setup());
    EXPECT_EQ(active_ghcb, (uint64_t)(uintptr_t)&ghcb_page);
    EXPECT_EQ(page_events, "shared ");
    EXPECT_TRUE(hv.msr_requests.empty());
    for (size_t i = 0; i < sizeof(ghcb_page); i++)
        ASSERT_EQ(((uint8_t *)&ghcb_page)[i], 0) << i;
    EXPECT_NE(escape_table_refs[1][0], nullptr) << "the decoder's references are filled";
}

TEST_F(Ghcb, SetupRegistersThePageInSnp)
{
    sev_status_copy |= SEV_STATUS_SEV_SNP;
    ASSERT_TRUE(ghcb_setup());
    ASSERT_EQ(hv.msr_requests.size(), 1u);
    // The page is 4 KiB aligned, so its low 12 bits are free to carry the request code 0x012.
    EXPECT_EQ(hv.msr_requests[0], (uint64_t)(uintptr_t)&ghcb_page | 0x012);
}

TEST_F(Ghcb, RefusedRegistrationTerminates)
{
    sev_status_copy |= SEV_STATUS_SEV_SNP;
    hv.refuse_registration = true;
    EXPECT_TRUE(fake_runs_into_halt([] { ghcb_setup(); }));
    EXPECT_EQ(hv.termination_set, 1u);
    EXPECT_EQ(hv.termination_code, 0u);

    hv = sev_hypervisor{};
    // A reply with the wrong response code must end in termination just as an outright refusal
    // does.
    hv.wrong_response_codes = true;
    EXPECT_TRUE(fake_runs_into_halt([] { ghcb_setup(); }));
    EXPECT_TRUE(hv.terminated);
    EXPECT_EQ(hv.termination_set, 1u);
}

TEST_F(Ghcb, SetupFailsWhenThePageCannotBeShared)
{
    page_changes_failing = 1;
    EXPECT_FALSE(ghcb_setup());
    EXPECT_EQ(active_ghcb, 0u);
    // A missing hook has to give the same false result as a hook that fails.
    sev_paging.mark_unencrypted = nullptr;
    EXPECT_FALSE(ghcb_setup());
}

TEST_F(Ghcb, CallClassifiesTheReply)
{
    // With 1 in the low half of info1, info2 describes an exception: vector in bits 0-7, type in
    // bits 8-10, bit 11 for an error code, bit 31 for valid, the error code in the high half.
    // 0x0000000580000b0d is thus vector 13, type 3, error code 5. Only vectors 13 and 6 with type
    // 3 are expected to pass.
    struct row {
        uint64_t info1, info2;
        int want;
        uint64_t vector, error_code;
    } rows[] = {
        {0, 0, GHCB_OK, 0, 0},
        {0x100000000, 0, GHCB_OK, 0, 0},  // only the low half counts
        {1, 0x80000b0d, GHCB_EXCEPTION, 13, 0},
        {1, 0x0000000580000b0d, GHCB_EXCEPTION, 13, 5},  // with its error code
        {1, 0x80000306, GHCB_EXCEPTION, 6, 0},
        {1, 0x80000b0e, GHCB_HV_ERROR, 0, 0},   // vector 14
        {1, 0x80000d0d, GHCB_HV_ERROR, 0, 0},   // type 5
        {1, 0x00000b0d, GHCB_HV_ERROR, 0, 0},   // not marked valid
        {1, 0x100000b0d, GHCB_HV_ERROR, 0, 0},  // above 0x7fffffff, bit 31 still clear
        {2, 0, GHCB_HV_ERROR, 0, 0},
    };
    ASSERT_TRUE(ghcb_setup());
    ghcb *g = &ghcb_page;
    for (const row &r : rows) {
        hv.after_exchange = [&](ghcb *reply) {
            reply->exit_info_1 = r.info1;
            reply->exit_info_2 = r.info2;
        };
        // Starts zeroed for each row, so the zeros expected in the error rows show that a rejected
        // reply leaves no vector behind.
        vc_context context{};
        ghcb_clear_request(g);
        EXPECT_EQ(ghcb_call(g, &context, 0x1234, 5, 6), r.want) << std::hex << r.info2;
        EXPECT_EQ(context.vector, r.vector);
        EXPECT_EQ(context.error_code, r.error_code);
    }
    // What the request carried.
    hv.after_exchange = [](ghcb *reply) {
        // The valid-bit numbers checked below are field offsets divided by 8: the exit code at
        // 0x390 is 114, followed by the two info fields.
        EXPECT_EQ(reply->exit_code, 0x1234u);
        EXPECT_EQ(reply->request_version, 2);
        EXPECT_EQ(reply->usage_code, 0u);
        EXPECT_TRUE(ghcb_is_valid(reply, 114) && ghcb_is_valid(reply, 115) && ghcb_is_valid(reply, 116));
    };
    vc_context context{};
    ghcb_call(g, &context, 0x1234, 5, 6);
    EXPECT_EQ(hv.msr_requests.back(), (uint64_t)(uintptr_t)g);
    EXPECT_EQ(hv.last_exit_info_1, 5u);
    EXPECT_EQ(hv.last_exit_info_2, 6u);
}

TEST_F(Ghcb, PageAddress)
{
    // No ghcb_setup here: the answer depends on the address alone, from the first byte to page +
    // 0xfff.
    uint64_t page = (uint64_t)(uintptr_t)&ghcb_page;
    EXPECT_TRUE(is_ghcb_page_address(page));
    EXPECT_TRUE(is_ghcb_page_address(page + 0xfff));
    EXPECT_FALSE(is_ghcb_page_address(page + 0x1000));
    EXPECT_FALSE(is_ghcb_page_address(page - 1));
}

TEST_F(Ghcb, TeardownWithoutAGhcbReturnsAtOnce)
{
    // No RDRAND: leaf 1 ECX bit 30 clear.
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    // Missing RDRAND would halt a teardown that had work to do, so returning shows that the check
    // for an active page comes first.
    fake_cpuid_set(1, 0, {0, 0, 0, 0});
    ghcb_page_teardown();
    EXPECT_EQ(page_events, "");
}

TEST_F(Ghcb, TeardownReturnsThePage)
{
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {0, 0, 1u << 30, 0});
    ASSERT_TRUE(ghcb_setup());
    ghcb_page_teardown();
    EXPECT_EQ(active_ghcb, 0u);
    // The page must be made private again before it is unmapped.
    EXPECT_EQ(page_events, "shared private unmapped ");
}

TEST_F(Ghcb, TeardownFailures)
{
    struct row {
        bool rdrand;
        int failing;
        const char *message;
    } rows[] = {
        {false, 0, "RDRAND instruction not supported - no trusted source of randomness available\r\n"},
        {true, 2, "Can't map GHCB page encrypted"},
        {true, 3, "Can't unmap GHCB page"},
    };
    for (const row &r : rows) {
        // The previous row stopped in the middle of teardown, so the fakes are reset and then
        // configured again before the next setup.
        fake_machine_reset();
        runtime_state_reset();
        port_access_set_defaults();
        serial_base = 0x3f8;
        sev_hypervisor_install(&hv);
        fake_cpuid_set(0, 0, {1, 0, 0, 0});
        fake_cpuid_set(1, 0, {0, 0, r.rdrand ? 1u << 30 : 0, 0});
        page_changes_failing = 0;
        ASSERT_TRUE(ghcb_setup());
        // Set only after ghcb_setup has succeeded, so the failure belongs to teardown.
        page_changes_failing = r.failing;
        EXPECT_TRUE(fake_runs_into_halt([] { ghcb_page_teardown(); }));
        EXPECT_NE(serial().find(r.message), std::string::npos) << serial();
        active_ghcb = 0;
    }
}

}  // namespace
