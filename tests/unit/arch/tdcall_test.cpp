// The TDCALL entry points as the image runs them. On this processor TDCALL raises #UD, so
// a SIGILL handler plays the TDX module: it records the registers the instruction saw,
// writes its own values into the registers the module may return, and steps past the
// instruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

#include "arch/tdcall.h"

extern "C" void tdcall_capture(uint64_t (*entry)(uint64_t, tdx_call_args *), uint64_t leaf, tdx_call_args *args,
                               uint64_t out[15]);

namespace {

// Indices into the capture and into the handler's view, in the order of tdcall_capture.
enum { RAX, RBX, RCX, RDX, RSI, RDI, RBP, R8, R9, R10, R11, R12, R13, R14, R15, REGISTER_COUNT };
// Translates this file's register numbers into the slots of the signal context, whose order
// differs.
const int greg_of[REGISTER_COUNT] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_R8,
                                     REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
// The block's fields in register terms.
const int field_register[13] = {RCX, RDX, R8, R9, R10, R11, R12, R13, R14, R15, RBX, RDI, RSI};

constexpr uint64_t module_status = 0x8000000000000042ull;
// Filled inside the signal handler and read after the call returns; the signal is raised by the
// instruction itself, so both run on the same thread, one after the other.
uint64_t seen[REGISTER_COUNT];  // what the instruction saw
bool returns_all;               // leaf 0 hands all thirteen back, the others six
int traps;

// Puts the register number into the value, so that a value stored from the wrong register shows:
// RDX is 3 and gives 0x5a5a000000000300.
uint64_t module_value(int reg)
{
    return 0x5a5a000000000000ull | (uint64_t)reg << 8;
}

void play_module(int, siginfo_t *, void *context)
{
    auto *uc = (ucontext_t *)context;
    greg_t *regs = uc->uc_mcontext.gregs;
    const uint8_t *ip = (const uint8_t *)regs[REG_RIP];
    // These four bytes are the TDCALL encoding. Any other illegal instruction aborts the test
    // instead of being stepped over as if it were the call.
    if (!(ip[0] == 0x66 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xcc))
        abort();
    traps++;
    // The snapshot comes before the loop below, which overwrites some of the same registers.
    for (int r = 0; r < REGISTER_COUNT; r++)
        seen[r] = regs[greg_of[r]];
    for (int f = 0; f < (returns_all ? 13 : 6); f++)
        regs[greg_of[field_register[f]]] = module_value(field_register[f]);
    regs[REG_RAX] = module_status;
    // Execution resumes at the saved RIP, so without the four bytes added the same instruction
    // would trap again without end.
    regs[REG_RIP] += 4;
}

struct Tdcall : ::testing::Test {
    struct sigaction previous {};
    tdx_call_args block{};
    uint64_t out[REGISTER_COUNT]{};

    void SetUp() override
    {
        struct sigaction action {};
        action.sa_sigaction = play_module;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGILL, &action, &previous);
        traps = 0;
        // Treats the block as an array of thirteen 64-bit fields starting at rcx, in the order of
        // field_register. Field 2, for R8, gets 0x1102.
        uint64_t *fields = &block.rcx;
        for (int f = 0; f < 13; f++)
            fields[f] = 0x1100 + f;
    }
    void TearDown() override { sigaction(SIGILL, &previous, nullptr); }

    uint64_t field(int f) const { return (&block.rcx)[f]; }
    // On leaf 0 the handler overwrites RBX and R12 to R15, so finding these patterns afterwards
    // means that the entry point put the caller's values back.
    void expect_callee_saved_kept()
    {
        EXPECT_EQ(out[RBX], 0xb0b0b0b0b0b0b0b0ull);
        EXPECT_EQ(out[RBP], 0xbebebebebebebebeull);
        EXPECT_EQ(out[R12], 0xc1c1c1c1c1c1c1c1ull);
        EXPECT_EQ(out[R13], 0xc2c2c2c2c2c2c2c2ull);
        EXPECT_EQ(out[R14], 0xc3c3c3c3c3c3c3c3ull);
        EXPECT_EQ(out[R15], 0xc4c4c4c4c4c4c4c4ull);
    }
};

TEST_F(Tdcall, AllRegistersInOutAndNothingOfTheHostLeftBehind)
{
    returns_all = true;
    tdcall_capture(tdcall_all_regs, 0, &block, out);
    ASSERT_EQ(traps, 1);
    EXPECT_EQ(seen[RAX], 0u);
    for (int f = 0; f < 13; f++) {
        SCOPED_TRACE(f);
        EXPECT_EQ(seen[field_register[f]], 0x1100u + f) << "loaded into its register";
        EXPECT_EQ(field(f), module_value(field_register[f])) << "stored back from its register";
    }
    EXPECT_EQ(out[RAX], module_status);
    for (int r : {RCX, RDX, R8, R9, R10, R11, RDI})
        EXPECT_EQ(out[r], 0u) << "register " << r;
    // No fixed value is expected in RSI, only that the module's value is gone.
    EXPECT_NE(out[RSI], module_value(RSI));
    expect_callee_saved_kept();
}

TEST_F(Tdcall, SixRegistersInAndCleared)
{
    for (bool writeback : {false, true}) {
        SCOPED_TRACE(writeback);
        // Each round needs a trap count of zero and a freshly filled block, or the checks would
        // see what the round before left.
        SetUp();
        returns_all = false;
        tdcall_capture(writeback ? tdcall_six_regs_writeback : tdcall_six_regs, 6, &block, out);
        ASSERT_EQ(traps, 1);
        EXPECT_EQ(seen[RAX], 6u);
        for (int f = 0; f < 6; f++) {
            SCOPED_TRACE(f);
            EXPECT_EQ(seen[field_register[f]], 0x1100u + f);
            // Without writeback the block must still hold its inputs, although the handler changed
            // the registers; with it, the module's values replace them.
            EXPECT_EQ(field(f), writeback ? module_value(field_register[f]) : 0x1100u + f);
        }
        for (int f = 6; f < 13; f++)
            EXPECT_EQ(field(f), 0x1100u + f) << "field " << f << " untouched";
        EXPECT_EQ(out[RAX], module_status);
        for (int r : {RCX, RDX, R8, R9, R10, R11})
            EXPECT_EQ(out[r], 0u) << "register " << r;
        expect_callee_saved_kept();
        TearDown();
    }
}

}  // namespace
