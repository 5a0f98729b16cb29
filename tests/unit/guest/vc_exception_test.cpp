/*
 * Feeds hand-made instruction bytes and register frames to the #VC handlers and the CPUID code
 * below them, with a simulated hypervisor answering. A handler test calls at() to place the
 * instruction, sets the registers it reads and calls the handler. It then looks at the frame, at
 * how far rip moved and at what hv received. on_vc_exception sets up the GHCB at its first use,
 * while on_vc_exception_early works through the MSR protocol. A refused or failed emulation ends
 * in a termination, with rip left on the instruction.
 */
#include "guest/vc_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/exception_frame.h"
#include "guest/ghcb.h"
#include "guest/sev.h"
#include "guest/sev_cpuid.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/sev_hypervisor.h"

namespace {

int page_ok(uint64_t)
{
    return 0;
}

// An SEV-ES guest (no table unless a test adds one) with the simulated hypervisor; the
// faulting instruction lies in code, the frame's rip points at it.
class SevGuest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sev_hypervisor_install(&hv);
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        ghcb_protocol_version = 2;
        sev_paging = {page_ok, page_ok, page_ok, nullptr};
        memset(&frame, 0, sizeof(frame));
    }

    // NOPs fill the rest up to 32 bytes so that a decoder reading ahead stays inside the buffer.
    // The assignment may move the buffer, so rip is set anew in each call.
    void at(std::vector<uint8_t> bytes)
    {
        code = bytes;
        code.resize(32, 0x90);
        frame.rip = (uint64_t)(uintptr_t)code.data();
    }
    uint64_t advanced() const { return frame.rip - (uint64_t)(uintptr_t)code.data(); }
    // True for a halt after a termination request with set 0 and code 0, the handlers' general
    // refusal. A failed CPUID table fix-up ends with (1, 5) and does not count here.
    bool terminates(uint64_t exit_code)
    {
        bool halted = fake_runs_into_halt([&] { on_vc_exception(&frame, exit_code); });
        return halted && hv.terminated && hv.termination_set == 0 && hv.termination_code == 0;
    }
    // Appends behind the entries already there. Order matters, because a lookup takes the first
    // match. The highest-leaf limits stay as they are: a test sets those itself.
    void add_entry(uint32_t leaf, uint32_t subleaf, cpuid_result r, uint64_t xcr0 = 0, uint64_t xss = 0)
    {
        snp_cpuid_entry &e = cpuid_page_copy.entries[cpuid_page_copy.count++];
        e = {leaf, subleaf, xcr0, xss, r.eax, r.ebx, r.ecx, r.edx, 0};
    }

    sev_hypervisor hv;
    exception_frame frame;
    std::vector<uint8_t> code;
};

// ----- CPUID through the MSR protocol and the table

TEST_F(SevGuest, CpuidThroughTheMsrProtocol)
{
    fake_cpuid_set(0x80000000, 0, {0x80000021, 1, 2, 3});
    cpuid_request r = {0x80000000, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_via_msr_protocol(&r), 0);
    EXPECT_EQ(r.eax, 0x80000021u);
    EXPECT_EQ(r.edx, 3u);
    // One exchange for each of the four registers, with its number in bits 30 and 31: EDX, number
    // 3, gives 0x80000000c0000004.
    ASSERT_EQ(hv.msr_requests.size(), 4u);
    for (uint64_t reg = 0; reg < 4; reg++)
        EXPECT_EQ(hv.msr_requests[reg], 0x80000000ull << 32 | reg << 30 | 0x004);

    r = {7, 1, 0, 0, 0, 0};  // a sub-leaf the protocol cannot carry
    // The request has room for the leaf and the register number but not for a sub-leaf, so a
    // lookup that depends on one is refused instead of being answered for sub-leaf 0.
    EXPECT_EQ(cpuid_via_msr_protocol(&r), -22);
    r = {7, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_via_msr_protocol(&r), 0);
    r = {2, 5, 0, 0, 0, 0};  // leaf 2 ignores its sub-leaf
    EXPECT_EQ(cpuid_via_msr_protocol(&r), 0);
    hv.wrong_response_codes = true;
    EXPECT_EQ(cpuid_via_msr_protocol(&r), -5);
}

TEST_F(SevGuest, SubleafLeaves)
{
    // Leaves whose answer depends on ECX. The second list has close neighbours, such as 5 and 6
    // between 4 and 7, to catch a range test that is too wide.
    const uint32_t indexed[] = {4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};
    const uint32_t plain[] = {0, 1, 2, 3, 5, 6, 8, 0xc, 0x11, 0x23, 0x25, 0x44, 0x80000000, 0x8000001e};
    for (uint32_t leaf : indexed)
        EXPECT_TRUE(cpuid_leaf_has_subleaf(leaf)) << std::hex << leaf;
    for (uint32_t leaf : plain)
        EXPECT_FALSE(cpuid_leaf_has_subleaf(leaf)) << std::hex << leaf;
}

TEST_F(SevGuest, TableLookups)
{
    cpuid_request r = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), -95) << "no table";

    max_standard_leaf = 0xd;
    add_entry(7, 0, {1, 2, 0x10 | 8, 4});
    add_entry(7, 0, {9, 9, 9, 9});  // a second entry is never reached
    add_entry(0x80000008, 0, {0x3030, 0, 0, 0});
    r = {7, 0, 0, 0, 0, 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 1u);
    EXPECT_EQ(r.ecx, 8u) << "OSPKE follows CR4.PKE, which is clear";
    // CR4 bit 22 is PKE. The table's own OSPKE bit, 0x10, does not count: ECX is 8 with PKE clear
    // and 8 | 0x10 = 0x18 with it set.
    fake.cr4 = 1u << 22;
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.ecx, 0x18u);

    r = {4, 3, 1, 1, 1, 1};  // no entry, inside the standard range
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    r = {0x40000001, 0, 1, 1, 1, 1};
    max_hypervisor_leaf = 0x40000010;
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    r = {0x80000008, 0, 0, 0, 0, 0};
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 0x3030u);
    EXPECT_TRUE(hv.msr_requests.empty()) << "no fix-up asked the hypervisor";
}

TEST_F(SevGuest, TableFixUpsAskTheHypervisor)
{
    max_standard_leaf = 0xd;
    max_extended_leaf = 0x8000001f;
    add_entry(1, 0, {0x800f12, 0x00000800, 0x1, 0x0});
    add_entry(0xb, 0, {1, 2, 3, 4});
    // All ones in EAX and ECX would show if the hypervisor's answer replaced the table's. What is
    // taken is the top byte of EBX and bit 9 of EDX: 0x800 | 0x07000000 = 0x07000800.
    fake_cpuid_set(1, 0, {0xffffffff, 0x07000000, 0xffffffff, 1u << 9});
    fake_cpuid_set(0xb, 0, {0, 0, 0, 0x55});
    fake_cpuid_set(0x8000001e, 0, {0x12, 0x0304, 0x0506, 0});
    fake.cr4 = 1u << 18;
    fake.xcr0 = 7;

    cpuid_request r = {1, 0, 0, 0, 0, 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 0x800f12u);
    EXPECT_EQ(r.ebx, 0x07000800u) << "initial APIC ID from the hypervisor";
    EXPECT_EQ(r.edx, 1u << 9);
    EXPECT_EQ(r.ecx, 1u | 1u << 27) << "OSXSAVE from CR4";
    r = {0xb, 1, 0, 0, 0, 0};  // no entry for sub-leaf 1: zeros, x2APIC ID from sub-leaf 0
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.edx, 0x55u);
    r = {0x8000001e, 0, 0, 0, 0, 0};  // no entry, but the range covers it
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 0x12u);
    // The hypervisor's low bytes are taken: 0x0304 gives 0x04, and 0x0506 gives 0x06 below.
    EXPECT_EQ(r.ebx, 0x04u);
    EXPECT_EQ(r.ecx, 0x06u);
    // Through the GHCB when one is given.
    ASSERT_TRUE(ghcb_setup());
    vc_context context{};
    r = {1, 0, 0, 0, 0, 0};
    ghcb_clear_request(&ghcb_page);
    ASSERT_EQ(snp_cpuid_lookup(&ghcb_page, &context, &r), 0);
    EXPECT_EQ(hv.ghcb_exit_codes.back(), 0x72u);
    EXPECT_EQ(r.ebx, 0x07000800u);
}

TEST_F(SevGuest, XsaveSizes)
{
    max_standard_leaf = 0xd;
    add_entry(0xd, 0, {7, 0, 0, 0}, 1);    // base entry, XCR0 value 1
    add_entry(0xd, 0, {0, 999, 0, 0}, 7);  // not a base entry: passed over
    add_entry(0xd, 1, {0, 0, 0, 0}, 3);    // neither XSAVEC nor XSAVES
    add_entry(0xd, 2, {256, 576, 0, 0});   // the AVX state
    fake.cr4 = 1u << 18;
    fake.xcr0 = 7;
    cpuid_request r = {0xd, 0, 0, 0, 0, 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    // The AVX state has size 256 at offset 576, so the standard layout ends at 576 + 256 = 832 =
    // 0x340. The 999 would show up if the second entry were used.
    EXPECT_EQ(r.ebx, 0x340u);
    fake.xcr0 = 0x207;  // component 9 enabled, no entry for it
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), -22);
    fake.xcr0 = 7;
    r = {0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), -22);
    // Entry 2 is sub-leaf 1. The compacted layout adds the sizes behind the 512-byte legacy area
    // and the 64-byte header: 0x240 + 256, which with AVX alone comes to the same 832.
    cpuid_page_copy.entries[2].eax = 1u << 3;  // XSAVES: compacted, with IA32_XSS
    fake.msrs[0xda0] = 0;
    r = {0xd, 1, 0, 0, 0, 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.ebx, 0x240u + 256);
}

// The table has the leaf, but its fix-up needs the hypervisor's answer. Serving the entry without
// it would pass on a stale APIC ID, so the guest terminates with (1, 5).
TEST_F(SevGuest, HypervisorFailureInAFixUpTerminates)
{
    max_standard_leaf = 1;
    add_entry(1, 0, {1, 1, 1, 1});
    hv.wrong_response_codes = true;
    cpuid_request r = {1, 0, 0, 0, 0, 0};
    EXPECT_TRUE(fake_runs_into_halt([&] { snp_cpuid_lookup(nullptr, nullptr, &r); }));
    EXPECT_EQ(hv.termination_set, 1u);
    EXPECT_EQ(hv.termination_code, 5u);
}

// ----- The early handler

TEST_F(SevGuest, EarlyHandlerEmulatesCpuid)
{
    fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
    at({0x0f, 0xa2});
    frame.rax = 0xffffffff80000000;  // only the low half is the leaf
    on_vc_exception_early(&frame, 0x72);
    EXPECT_EQ(frame.rax, 0x8000001fu);
    EXPECT_EQ(advanced(), 2u);
}

// The early guest stops if the hypervisor hides what would reveal SEV: an extended range that ends
// at 0x8000001e, or leaf 0x8000001f without bit 1 of EAX. The other rows are requests the early
// handler cannot emulate.
TEST_F(SevGuest, EarlyHandlerRefusals)
{
    struct row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t error_code;
        uint32_t leaf, subleaf;
        cpuid_result answer;
    } rows[] = {
        {"port I/O", {0xe4, 0x70}, 0x7b, 0, 0, {}},
        {"CPUID exit code on another instruction", {0x0f, 0x31}, 0x72, 0, 0, {}},
        {"extended leaves hidden", {0x0f, 0xa2}, 0x72, 0x80000000, 0, {0x8000001e, 0, 0, 0}},
        {"SEV hidden", {0x0f, 0xa2}, 0x72, 0x8000001f, 0, {0x1, 0, 0, 0}},
        {"sub-leaf through the MSR protocol", {0x0f, 0xa2}, 0x72, 7, 1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        fake_cpuid_set(r.leaf, r.subleaf, r.answer);
        at(r.code);
        frame.rax = r.leaf;
        frame.rcx = r.subleaf;
        EXPECT_TRUE(fake_runs_into_halt([&] { on_vc_exception_early(&frame, r.error_code); }));
        EXPECT_TRUE(hv.terminated);
        EXPECT_EQ(hv.termination_set, 0u);
        EXPECT_EQ(hv.termination_code, 0u);
        EXPECT_EQ(advanced(), 0u);
    }
}

// ----- The runtime handler

TEST_F(SevGuest, CpuidThroughTheGhcb)
{
    fake_cpuid_set(0x8000001f, 0, {0x1b, 0x2f, 3, 4});
    at({0x0f, 0xa2});
    frame.rax = 0x8000001f;
    on_vc_exception(&frame, 0x72);
    EXPECT_EQ(active_ghcb, (uint64_t)(uintptr_t)&ghcb_page) << "set up at the first #VC";
    EXPECT_EQ(hv.ghcb_exit_codes, std::vector<uint64_t>{0x72});
    EXPECT_EQ(frame.rax, 0x1bu);
    EXPECT_EQ(frame.rbx, 0x2fu);
    EXPECT_EQ(frame.rcx, 3u);
    EXPECT_EQ(frame.rdx, 4u);
    EXPECT_EQ(advanced(), 2u);
}

TEST_F(SevGuest, CpuidFromTheTable)
{
    max_standard_leaf = 0x10;
    add_entry(0x10, 0, {0xa, 0xb, 0xc, 0xd});
    at({0x0f, 0xa2});
    frame.rax = 0x10;
    on_vc_exception(&frame, 0x72);
    EXPECT_TRUE(hv.ghcb_exit_codes.empty());
    EXPECT_EQ(frame.rdx, 0xdu);
    EXPECT_EQ(advanced(), 2u);
}

TEST_F(SevGuest, PortInputAndOutput)
{
    struct row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t rax, rdx;
        unsigned length;
        // The port sits in bits 16 and up, with flags below: 1 for input, 8 for REP, 0x10, 0x20
        // and 0x40 for 1, 2 and 4 bytes, 0x100 and 0x200 for 32-bit and 64-bit addresses. IN AL
        // from port 0x70 gives 0x70 << 16 | 0x200 | 0x10 | 1 = 0x700211.
        uint64_t word;      // exit_info_1
        uint32_t hv_input;  // what the port delivers (input) ...
        uint64_t want;      // ... and the frame's rax after; output: the value sent
        bool input;
    } rows[] = {
        {"IN AL, imm8", {0xe4, 0x70}, 0xffff'ffff'ffff'ff00, 0, 2, 0x700211, 0x12ab, 0xab, true},
        {"IN AX, imm8", {0x66, 0xe5, 0x71}, 0, 0, 3, 0x710221, 0x99abcd, 0xabcd, true},
        {"IN EAX, imm8", {0xe5, 0x72}, 0, 0, 2, 0x720241, 0x12345678, 0x12345678, true},
        {"IN AL, DX", {0xec}, 0, 0x3f8, 1, 0x3f80211, 0x12ab, 0xab, true},
        {"IN EAX, DX with 0x67", {0x67, 0xed}, 0, 0xcfc, 2, 0xcfc0141, 0x12345678, 0x12345678, true},
        {"REP on IN only flags it", {0xf3, 0xec}, 0, 0x60, 2, 0x600219, 0x12ab, 0xab, true},
        {"OUT imm8, AL", {0xe6, 0x80}, 0x1234, 0, 2, 0x800210, 0, 0x34, false},
        {"OUT DX, AX", {0x66, 0xef}, 0x12345678, 0x1f0, 2, 0x1f00220, 0, 0x5678, false},
        {"OUT DX, EAX", {0xef}, 0xaa12345678, 0xcfc, 1, 0xcfc0240, 0, 0x12345678, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        // The hypervisor returns more bits than asked for, such as 0x12ab for one byte; the
        // handler has to cut them, leaving 0xab.
        hv.input_above_size = true;
        hv.port_input[uint16_t(r.word >> 16)] = {r.hv_input};
        at(r.code);
        frame.rax = r.rax;
        frame.rdx = r.rdx;
        on_vc_exception(&frame, 0x7b);
        EXPECT_EQ(hv.last_exit_info_1, r.word) << std::hex << hv.last_exit_info_1;
        EXPECT_EQ(advanced(), r.length);
        if (r.input) {
            EXPECT_EQ(frame.rax, r.want) << "bits above the size become 0";
        } else {
            ASSERT_EQ(hv.port_outputs.size(), 1u);
            EXPECT_EQ(hv.port_outputs[0].value, r.want);
        }
    }
}

TEST_F(SevGuest, StringPortOutputAndInput)
{
    // OUTSW, one element, no REP.
    uint16_t out_data[3] = {0x1111, 0x2222, 0x3333};
    at({0x66, 0x6f});
    frame.rdx = 0x1f0;
    frame.rsi = (uint64_t)(uintptr_t)out_data;
    on_vc_exception(&frame, 0x7b);
    // 0x4 marks a string operation, and 0xc00 is 3 << 10, the segment number of DS, from which
    // OUTS reads.
    EXPECT_EQ(hv.last_exit_info_1, 0x1f00000u | 0x200 | 0xc00 | 0x20 | 0x4);
    EXPECT_EQ(hv.ioio_counts, std::vector<uint64_t>{1});
    EXPECT_EQ(frame.rsi, (uint64_t)(uintptr_t)&out_data[1]);
    EXPECT_EQ(advanced(), 2u);

    // REP INSB backwards (DF set), three elements.
    hv = sev_hypervisor{};
    uint8_t in_data[4] = {0, 0, 0, 0};
    hv.port_input[0x60] = {1, 2, 3};
    at({0xf3, 0x6c});
    frame.rdx = 0x60;
    frame.rcx = 3;
    // Bit 10 is the direction flag: the elements go to in_data[3], [2] and [1], and rdi ends one
    // below the last one written, at in_data[0], which receives nothing.
    frame.rflags = 1u << 10;
    frame.rdi = (uint64_t)(uintptr_t)&in_data[3];
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(hv.ioio_counts, std::vector<uint64_t>{3});
    EXPECT_EQ(in_data[3], 1);
    EXPECT_EQ(in_data[2], 2);
    EXPECT_EQ(in_data[1], 3);
    EXPECT_EQ(frame.rdi, (uint64_t)(uintptr_t)&in_data[0]);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(advanced(), 2u);
}

// The GHCB's shared buffer holds 2032 bytes, 508 elements of 4, so 1100 go in parts of 508, 508
// and 84. Between parts rip stays on the instruction while RCX and RSI move on; a real processor
// would run it again and raise the next #VC, which the repeated calls imitate.
TEST_F(SevGuest, LongRepTransferGoesOnOverSeveralExceptions)
{
    std::vector<uint32_t> data(1100);
    for (uint32_t i = 0; i < data.size(); i++)
        data[i] = i;
    at({0xf3, 0x6f});  // REP OUTSD
    frame.rdx = 0x80;
    frame.rcx = data.size();
    frame.rsi = (uint64_t)(uintptr_t)data.data();
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(advanced(), 0u) << "rip stays for the next part";
    EXPECT_EQ(frame.rcx, 1100u - 508);
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(frame.rcx, 1100u - 1016);
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(advanced(), 2u);
    EXPECT_EQ(hv.ioio_counts, (std::vector<uint64_t>{508, 508, 84}));
    ASSERT_EQ(hv.port_outputs.size(), 1100u);
    EXPECT_EQ(hv.port_outputs[1099].value, 1099u);
    EXPECT_EQ(frame.rsi, (uint64_t)(uintptr_t)(data.data() + 1100));
}

TEST_F(SevGuest, RepCountFollowsTheAddressSize)
{
    // 32-bit address size: RCX bits above 31 are no part of the count, which ends.
    uint8_t buffer[4] = {};
    hv.port_input[0x60] = {7, 8};
    at({0x67, 0xf3, 0x6c});
    frame.rdx = 0x60;
    // With the 0x67 prefix the count is ECX: 0x100000002 counts as 2. RCX ends as 0 in full, as a
    // 32-bit register write clears the upper half.
    frame.rcx = 0x100000002;
    frame.rdi = (uint64_t)(uintptr_t)buffer;
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(hv.ioio_counts, std::vector<uint64_t>{2});
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(advanced(), 3u);
    // A zero count moves nothing and ends.
    hv = sev_hypervisor{};
    at({0xf3, 0x6c});
    frame.rcx = 0;
    frame.rdi = (uint64_t)(uintptr_t)buffer;
    on_vc_exception(&frame, 0x7b);
    EXPECT_EQ(hv.ioio_counts, std::vector<uint64_t>{0});
    EXPECT_EQ(advanced(), 2u);
}

TEST_F(SevGuest, Rdtsc)
{
    at({0x0f, 0x31});
    on_vc_exception(&frame, 0x6e);
    // The 64-bit counter comes back split, 0x11223344 in RDX above 0x55667788 in RAX. RDTSCP also
    // returns RCX and is three bytes long.
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(frame.rdx, 0x11223344u);
    EXPECT_EQ(advanced(), 2u);
    at({0x0f, 0x01, 0xf9});
    on_vc_exception(&frame, 0x87);
    EXPECT_EQ(frame.rcx, 0x2au);
    EXPECT_EQ(advanced(), 3u);
}

// The exit code and the bytes at rip must agree: 0x0f 0x31 is RDTSC, so exit code 0x72 for it is
// refused. The codes 0x4e and 0x5f stand for exceptions, which the handler does not emulate.
TEST_F(SevGuest, RuntimeHandlerRefusals)
{
    struct row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t exit_code;
    } rows[] = {
        {"an exception exit code", {0x0f, 0xa2}, 0x4e},
        {"the last exception exit code", {0x0f, 0xa2}, 0x5f},
        {"an exit code without emulation", {0x0f, 0xa2}, 0x7c},
        {"CPUID exit on RDTSC", {0x0f, 0x31}, 0x72},
        {"RDTSC exit on CPUID", {0x0f, 0xa2}, 0x6e},
        {"RDTSCP exit on another 0F 01", {0x0f, 0x01, 0xf8}, 0x87},
        {"port exit on a MOV", {0x89, 0xc0}, 0x7b},
        {"an instruction the decoder rejects", {0xc5, 0xf8, 0xa2}, 0x72},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        at(r.code);
        EXPECT_TRUE(terminates(r.exit_code));
        EXPECT_EQ(advanced(), 0u);
    }
}

TEST_F(SevGuest, HostileReplies)
{
    struct row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t exit_code;
        std::function<void(ghcb *)> tamper;
        // A register in a reply counts only when its valid bit is set; otherwise the guest would
        // take a leftover value for the hypervisor's answer.
        bool clear_valid;
    } rows[] = {
        {"CPUID without valid registers", {0x0f, 0xa2}, 0x72, nullptr, true},
        {"RDTSC without valid registers", {0x0f, 0x31}, 0x6e, nullptr, true},
        {"IN without a valid rax", {0xec}, 0x7b, nullptr, true},
        {"an error result", {0x0f, 0x31}, 0x6e, [](ghcb *g) { g->exit_info_1 = 2; }, false},
        {"an exception the guest cannot take",
         {0x0f, 0x31},
         0x6e,
         [](ghcb *g) {
             g->exit_info_1 = 1;
             g->exit_info_2 = 0x80000b0d;
         },
         false},
        {"RDTSCP without rcx",
         {0x0f, 0x01, 0xf9},
         0x87,
         [](ghcb *g) { g->valid_bits[1] &= ~(1ull << (97 - 64)); },
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        hv.keep_valid_bits_clear = r.clear_valid;
        hv.after_exchange = r.tamper;
        at(r.code);
        EXPECT_TRUE(terminates(r.exit_code));
        EXPECT_EQ(advanced(), 0u);
    }
}

// Each register a reply must carry, withheld alone: the runtime CPUID, RDTSC and RDTSCP end
// with (0, 0), a CPUID table fix-up with (1, 5).
TEST_F(SevGuest, EachRegisterLeftUnreturnedTerminates)
{
    // Numbers in the GHCB's valid bitmap, one bit for eight bytes of the page: RAX at offset 0x1f8
    // has 0x1f8 / 8 = 63. Bit 98, for RDX, is bit 34 of word 1.
    const unsigned RAX = 63, RCX = 97, RDX = 98, RBX = 99;
    struct row {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t exit_code;
        bool table;  // leaf 1 from the table, its fix-up asks the hypervisor
        std::vector<unsigned> registers;
        uint32_t set, termination;
    } rows[] = {
        {"CPUID without a table", {0x0f, 0xa2}, 0x72, false, {RAX, RBX, RCX, RDX}, 0, 0},
        {"CPUID table fix-up", {0x0f, 0xa2}, 0x72, true, {RAX, RBX, RCX, RDX}, 1, 5},
        {"RDTSC", {0x0f, 0x31}, 0x6e, false, {RAX, RDX}, 0, 0},
        {"RDTSCP", {0x0f, 0x01, 0xf9}, 0x87, false, {RAX, RDX, RCX}, 0, 0},
    };
    for (const row &r : rows) {
        for (unsigned bit : r.registers) {
            SCOPED_TRACE(std::string(r.what) + ", valid bit " + std::to_string(bit));
            hv = sev_hypervisor{};
            hv.after_exchange = [bit](ghcb *g) { g->valid_bits[bit / 64] &= ~(1ull << (bit % 64)); };
            // add_entry appends, so entries of the round before must go first; a leftover one
            // would also turn the CPUID row without a table into a table lookup.
            memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
            max_standard_leaf = 0;
            if (r.table) {
                max_standard_leaf = 1;
                add_entry(1, 0, {1, 2, 3, 4});
            }
            at(r.code);
            frame.rax = 1;
            EXPECT_TRUE(fake_runs_into_halt([&] { on_vc_exception(&frame, r.exit_code); }));
            EXPECT_TRUE(hv.terminated);
            EXPECT_EQ(hv.termination_set, r.set);
            EXPECT_EQ(hv.termination_code, r.termination);
            EXPECT_EQ(hv.ghcb_exit_codes, std::vector<uint64_t>{r.exit_code}) << "one exchange, nothing after it";
            EXPECT_EQ(advanced(), 0u);
        }
    }
}

TEST_F(SevGuest, GhcbThatCannotBeSetUpTerminates)
{
    // Without this hook the GHCB page cannot be shared with the hypervisor, so the setup fails,
    // and the termination must do without a GHCB.
    sev_paging.mark_unencrypted = nullptr;
    at({0x0f, 0xa2});
    EXPECT_TRUE(terminates(0x72));
}

}  // namespace
