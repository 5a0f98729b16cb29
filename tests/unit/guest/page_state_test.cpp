/*
 * Checks how pages change between private and shared in an SEV-SNP guest, against a simulated
 * hypervisor. SetUp records PVALIDATE in a file-level vector while hv collects page state requests
 * and terminations, so a test makes a call and compares both records. PageStateSvsm adds a
 * simulated SVSM, and validation then goes through its calling area instead of the PVALIDATE hook.
 * Expected failures run under fake_runs_into_halt, because the code under test halts rather than
 * returning an error.
 */
#include "guest/page_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <vector>

#include "guest/ghcb.h"
#include "guest/sev.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/low_memory.h"
#include "tests/fakes/runtime_state.h"
#include "tests/fakes/sev_hypervisor.h"

namespace {

struct pvalidate_call {
    uint64_t address;
    uint32_t validate;
};
std::vector<pvalidate_call> pvalidate_calls;

class PageState : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sev_hypervisor_install(&hv);
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        ghcb_protocol_version = 2;
        pvalidate_calls.clear();
        // Result 0 with the carry argument left alone stands for a page whose state did change;
        // Failures replaces this hook to get two other outcomes. Size 0 selects a 4 KiB page.
        fake.on_pvalidate = [](uint64_t address, uint32_t size, uint32_t validate, bool *) -> uint32_t {
            EXPECT_EQ(size, 0u);
            pvalidate_calls.push_back({address, validate});
            return 0;
        };
        // Coherent caching reported: no touching of validated pages.
        fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
        fake_cpuid_set(0x8000001f, 0, {0x1b, 1u << 31, 0, 0});
        fake.msrs[MSR_GHCB] = 0x1234000;
    }
    sev_hypervisor hv;
};

TEST_F(PageState, OutsideSnpNothingHappens)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    make_page_private(0x200000);
    make_page_shared(0x200000);
    EXPECT_TRUE(hv.msr_requests.empty());
    EXPECT_TRUE(pvalidate_calls.empty());
}

TEST_F(PageState, PrivateAndSharedInTheirOrder)
{
    make_page_private(0x201000);
    ASSERT_EQ(hv.page_states.size(), 1u);
    // Requests carry page frame numbers: 0x201000 >> 12 is 0x201. State 1 is private, 2 is shared.
    EXPECT_EQ(hv.page_states[0], (std::pair<uint64_t, unsigned>{0x201, 1}));
    ASSERT_EQ(pvalidate_calls.size(), 1u);
    EXPECT_EQ(pvalidate_calls[0].validate, 1u);
    EXPECT_EQ(fake.msrs[MSR_GHCB], 0x1234000u) << "the MSR keeps its value";

    hv = sev_hypervisor{};
    pvalidate_calls.clear();
    // Rescission first (never read), then the change to shared.
    hv.after_exchange = nullptr;
    make_page_shared(0x202000);
    ASSERT_EQ(pvalidate_calls.size(), 1u);
    EXPECT_EQ(pvalidate_calls[0].validate, 0u);
    EXPECT_EQ(hv.page_states[0], (std::pair<uint64_t, unsigned>{0x202, 2}));
}

TEST_F(PageState, Ranges)
{
    // The end is exclusive, so an equal start and end cover no page, while one byte more,
    // 0x200001, already takes in the whole page at 0x200000.
    snp_validate_range(0x200000, 0x200000);
    EXPECT_TRUE(hv.page_states.empty());
    snp_validate_range(0x200000, 0x200001);
    EXPECT_EQ(hv.page_states.size(), 1u);
    hv = sev_hypervisor{};
    pvalidate_calls.clear();
    // 0x200000 bytes / 0x1000 = 512 pages, handled in rising order: i = 511 gives frame 0x3ff and
    // address 0x3ff000.
    snp_validate_range(0x200000, 0x400000);  // crosses no 2 MiB page, holds 512
    ASSERT_EQ(hv.page_states.size(), 512u);
    ASSERT_EQ(pvalidate_calls.size(), 512u);
    for (unsigned i = 0; i < 512; i++) {
        EXPECT_EQ(hv.page_states[i].first, 0x200u + i);
        EXPECT_EQ(pvalidate_calls[i].address, 0x200000u + i * 0x1000);
    }
    hv = sev_hypervisor{};
    snp_validate_range(0x3ff000, 0x401000);  // across a 2 MiB boundary
    EXPECT_EQ(hv.page_states.size(), 2u);
    hv = sev_hypervisor{};
    // The page starts at 0xfffffffffffff000, and adding 0x1000 wraps to 0. A loop that merely
    // compares the next address with the end would start again from the bottom of memory.
    snp_validate_range(UINT64_MAX - 0xfff, UINT64_MAX);  // the last page ends the loop
    EXPECT_EQ(hv.page_states.size(), 1u);
}

TEST_F(PageState, Failures)
{
    hv.page_state_error = 1;
    EXPECT_TRUE(fake_runs_into_halt([] { make_page_private(0x200000); }));
    EXPECT_EQ(hv.termination_set, 1u);
    EXPECT_EQ(hv.termination_code, 1u);

    hv = sev_hypervisor{};
    fake.on_pvalidate = [](uint64_t, uint32_t, uint32_t, bool *carry) -> uint32_t {
        *carry = true;  // already in that state
        return 0;
    };
    EXPECT_TRUE(fake_runs_into_halt([] { make_page_private(0x200000); }));
    EXPECT_EQ(hv.termination_code, 2u);

    hv = sev_hypervisor{};
    fake.on_pvalidate = [](uint64_t, uint32_t, uint32_t, bool *) -> uint32_t { return 6; };
    EXPECT_TRUE(fake_runs_into_halt([] { make_page_shared(0x200000); }));
    EXPECT_EQ(hv.termination_code, 2u);
}

// A page that records every read: it stays inaccessible, each read faults, is recorded,
// and runs once more on an opened page under the trap flag, which closes it again.
struct watched_page {
    // Static because a signal handler gets no object pointer. Two live instances would share one
    // base, so a test keeps one at a time.
    static inline uint8_t *base;
    static inline std::vector<uint64_t> reads;

    static void on_fault(int, siginfo_t *info, void *context)
    {
        uint8_t *at = (uint8_t *)info->si_addr;
        // Returning from a fault elsewhere would run the same instruction into the same fault for
        // ever, so a foreign address stops the test program.
        if (at < base || at >= base + 0x1000)
            abort();
        reads.push_back(uint64_t(at - base));
        // The handler's return repeats the faulting read, now allowed. Bit 8 of the saved flags,
        // the trap flag, makes the processor trap straight after that one instruction.
        mprotect(base, 0x1000, PROT_READ);
        ((ucontext_t *)context)->uc_mcontext.gregs[REG_EFL] |= 0x100;
    }
    static void on_step(int, siginfo_t *, void *context)
    {
        // Closes the page again so that the next read is recorded as well, and clears the trap
        // flag, which would otherwise stop after every further instruction.
        mprotect(base, 0x1000, PROT_NONE);
        ((ucontext_t *)context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    }

    struct sigaction previous_fault {
    }, previous_step{};
    watched_page()
    {
        base = (uint8_t *)mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        reads.clear();
        struct sigaction action {};
        action.sa_flags = SA_SIGINFO;
        action.sa_sigaction = on_fault;
        sigaction(SIGSEGV, &action, &previous_fault);
        action.sa_sigaction = on_step;
        sigaction(SIGTRAP, &action, &previous_step);
    }
    ~watched_page()
    {
        sigaction(SIGSEGV, &previous_fault, nullptr);
        sigaction(SIGTRAP, &previous_step, nullptr);
        munmap(base, 0x1000);
    }
};

// A page validated without coherent caching must be read at its first and last byte, offsets 0 and
// 0xfff. The faults prove it, so the pages here are real mappings, not made-up addresses.
TEST_F(PageState, PageReadsAfterValidation)
{
    struct row {
        const char *what;
        bool validate;
        uint32_t ebx;  // CPUID 0x8000001f EBX: bit 31 coherent caching
        std::vector<uint64_t> reads;
    } rows[] = {
        {"validation without coherent caching", true, 0, {0, 0xfff}},
        {"validation with coherent caching", true, 1u << 31, {}},
        {"rescission", false, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_cpuid_set(0x8000001f, 0, {0x1b, r.ebx, 0, 0});
        runtime_state_reset();  // the features are read afresh
        watched_page page;
        ASSERT_NE(page.base, MAP_FAILED);
        validate_page((uint64_t)(uintptr_t)page.base, 0, r.validate);
        EXPECT_EQ(watched_page::reads, r.reads) << "offsets read, in order";
    }
    EXPECT_EQ(pvalidate_calls.size(), 3u);
}

// An SVSM behind the calling area: answers from a script, checks the request it was given.
struct svsm_model {
    std::vector<uint64_t> results;
    unsigned calls = 0;
    uint8_t *area = nullptr;
    uint64_t entry = 0;
    bool leave_pending = false;
} svsm;

class PageStateSvsm : public PageState {
  protected:
    void SetUp() override
    {
        PageState::SetUp();
        ASSERT_NE(area.base, nullptr);
        memset(area.base, 0, 0x1000);
        guest_vmpl = 2;
        svsm_calling_area = svsm_calling_area_phys = (uint64_t)(uintptr_t)area.base;
        svsm = svsm_model{};
        svsm.area = area.base;
        // Request layout in the calling area: byte 0 is the pending flag, the request begins at
        // offset 8 with its header, and the page entry lies at offset 16. rcx carries the address
        // of the request, not of the area.
        fake.on_svsm_call = [](uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9) -> uint64_t {
            EXPECT_EQ(rax, 1u);
            EXPECT_EQ(rcx, (uint64_t)(uintptr_t)svsm.area + 8);
            EXPECT_EQ(rdx | r8 | r9, 0u);
            EXPECT_EQ(svsm.area[0], 1) << "pending flag set";
            uint32_t header;
            memcpy(&header, svsm.area + 8, 4);
            EXPECT_EQ(header, 1u);
            memcpy(&svsm.entry, svsm.area + 16, 8);
            if (!svsm.leave_pending)
                svsm.area[0] = 0;
            uint64_t r = svsm.calls < svsm.results.size() ? svsm.results[svsm.calls] : 0;
            svsm.calls++;
            return r;
        };
        fake.flags = 0x202;
    }
    // A GHCB set up as the #VC handler would (its registration is no part of this).
    void use_ghcb()
    {
        int (*ok)(uint64_t) = [](uint64_t) { return 0; };
        sev_paging = {ok, ok, ok, nullptr};
        // SEV-SNP is off while the GHCB is set up, so the setup runs the plain SEV-ES way, and it
        // comes back on before a page is validated.
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        ASSERT_TRUE(ghcb_setup());
        sev_status_copy |= SEV_STATUS_SEV_SNP;
    }
    low_memory area{0x1000};
};

TEST_F(PageStateSvsm, BusyAndIncompleteAreRetried)
{
    svsm.results = {0x80000007, 0x80000000, 0};
    validate_page(0x300000, 0x300abc, true);
    EXPECT_EQ(svsm.calls, 3u);
    // Bit 2 asks for validation: 0x300000 | 4 = 0x300004. The offset 0xabc of the second argument
    // must not leak into the entry's low bits, where flags live.
    EXPECT_EQ(svsm.entry, 0x300000u | 1u << 2);
    EXPECT_TRUE(pvalidate_calls.empty());
    EXPECT_TRUE(fake.flags & 0x200) << "interrupts enabled again";
    // Without a GHCB each attempt is a run-at-VMPL request in the MSR; it keeps its value.
    EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{0x016, 0x016, 0x016}));
    EXPECT_EQ(fake.msrs[MSR_GHCB], 0x1234000u);
}

TEST_F(PageStateSvsm, RescissionAndInterruptsLeftOff)
{
    // Interrupts were off before the call, so they must stay off: the old state is restored, not
    // simply enabled.
    fake.flags = 0x2;
    validate_page(0x300000, 0x300000, false);
    EXPECT_EQ(svsm.entry, 0x300000u);
    EXPECT_FALSE(fake.flags & 0x200);
}

TEST_F(PageStateSvsm, Failures)
{
    struct row {
        const char *what;
        uint64_t result;
        bool leave_pending;
        uint32_t vmpl_error;
        bool through_ghcb;
    } rows[] = {
        {"SVSM error", 0x80001000, false, 0, false},
        {"call not taken", 0, true, 0, false},
        {"run-at-VMPL refused", 0, false, 5, false},
        {"SVSM error through the GHCB", 0x80001000, false, 0, true},
        {"call not taken through the GHCB", 0, true, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        hv.vmpl_error = r.vmpl_error;
        // A GHCB left active by an earlier row would change the path of an MSR row; with 0 the
        // path depends on through_ghcb alone.
        active_ghcb = 0;
        if (r.through_ghcb)
            use_ghcb();
        svsm = svsm_model{};
        svsm.area = area.base;
        svsm.results = {r.result};
        svsm.leave_pending = r.leave_pending;
        EXPECT_TRUE(fake_runs_into_halt([] { validate_page(0x300000, 0x300000, true); }));
        EXPECT_EQ(hv.termination_set, 1u);
        EXPECT_EQ(hv.termination_code, 2u);
        EXPECT_EQ(hv.ghcb_exit_codes.size(), r.through_ghcb ? 1u : 0u);
        EXPECT_EQ(svsm.calls, 1u) << "no second attempt";
    }
}

TEST_F(PageStateSvsm, ThroughTheGhcb)
{
    use_ghcb();
    svsm.results = {0};
    validate_page(0x300000, 0x300000, true);
    EXPECT_EQ(hv.ghcb_exit_codes, std::vector<uint64_t>{0x80000018});
    // The hypervisor asks for an exception during the call: a message, then the halt.
    hv.after_exchange = [](ghcb *g) {
        g->exit_info_1 = 1;
        g->exit_info_2 = 0x80000b0d;
    };
    EXPECT_TRUE(fake_runs_into_halt([] { validate_page(0x300000, 0x300000, true); }));
    // A requested exception halts without a termination request, whereas exit_info_1 = 2 below
    // ends with code 2.
    EXPECT_FALSE(hv.terminated);
    hv.after_exchange = [](ghcb *g) { g->exit_info_1 = 2; };
    EXPECT_TRUE(fake_runs_into_halt([] { validate_page(0x300000, 0x300000, true); }));
    EXPECT_EQ(hv.termination_code, 2u);
}

}  // namespace
