#pragma once
// TDCALL: a TDX guest's call into the TDX module, which serves its hypercalls and the
// acceptance of its private memory. The image links the assembly (arch/x86/tdcall.S);
// host tests link a simulated module (tests/fakes/tdx_module).

// Offsets in tdx_call_args, for the assembly.
#define TDX_CALL_ARGS_RCX 0x00
#define TDX_CALL_ARGS_RDX 0x08
#define TDX_CALL_ARGS_R8 0x10
#define TDX_CALL_ARGS_R9 0x18
#define TDX_CALL_ARGS_R10 0x20
#define TDX_CALL_ARGS_R11 0x28
#define TDX_CALL_ARGS_R12 0x30
#define TDX_CALL_ARGS_R13 0x38
#define TDX_CALL_ARGS_R14 0x40
#define TDX_CALL_ARGS_R15 0x48
#define TDX_CALL_ARGS_RBX 0x50
#define TDX_CALL_ARGS_RDI 0x58
#define TDX_CALL_ARGS_RSI 0x60
#define TDX_CALL_ARGS_SIZE 0x68

#ifndef __ASSEMBLER__

#include "arch/compiler.h"

// The registers a TDCALL passes, in memory; the caller owns the block (on its stack).
struct tdx_call_args {
    uint64_t rcx;
    uint64_t rdx;
    uint64_t r8;
    uint64_t r9;
    uint64_t r10;
    uint64_t r11;
    uint64_t r12;
    uint64_t r13;
    uint64_t r14;
    uint64_t r15;
    uint64_t rbx;
    uint64_t rdi;
    uint64_t rsi;
};
CHECK_SIZE(tdx_call_args, TDX_CALL_ARGS_SIZE);
CHECK_OFFSET(tdx_call_args, rcx, TDX_CALL_ARGS_RCX);
CHECK_OFFSET(tdx_call_args, rdx, TDX_CALL_ARGS_RDX);
CHECK_OFFSET(tdx_call_args, r8, TDX_CALL_ARGS_R8);
CHECK_OFFSET(tdx_call_args, r9, TDX_CALL_ARGS_R9);
CHECK_OFFSET(tdx_call_args, r10, TDX_CALL_ARGS_R10);
CHECK_OFFSET(tdx_call_args, r11, TDX_CALL_ARGS_R11);
CHECK_OFFSET(tdx_call_args, r12, TDX_CALL_ARGS_R12);
CHECK_OFFSET(tdx_call_args, r13, TDX_CALL_ARGS_R13);
CHECK_OFFSET(tdx_call_args, r14, TDX_CALL_ARGS_R14);
CHECK_OFFSET(tdx_call_args, r15, TDX_CALL_ARGS_R15);
CHECK_OFFSET(tdx_call_args, rbx, TDX_CALL_ARGS_RBX);
CHECK_OFFSET(tdx_call_args, rdi, TDX_CALL_ARGS_RDI);
CHECK_OFFSET(tdx_call_args, rsi, TDX_CALL_ARGS_RSI);

extern "C" {

// TDCALL with RAX = leaf and RCX, RDX, R8-R11 from the block's first six fields; returns
// RAX, the module's completion status (0: success). Nothing is written back, and those
// registers are cleared before the return.
uint64_t tdcall_six_regs(uint64_t leaf, tdx_call_args *args);

// The same, storing those six registers back into the block first.
uint64_t tdcall_six_regs_writeback(uint64_t leaf, tdx_call_args *args);

// TDCALL with all thirteen registers loaded from the block and stored back into it; no
// register keeps a value the module or the host returned, and RBX and R12-R15 are the
// caller's again on return. Returns RAX.
uint64_t tdcall_all_regs(uint64_t leaf, tdx_call_args *args);
}

#endif
