#pragma once
// The frame the image's exception entry stubs build: the registers they save and the
// processor's interrupt frame. The page-fault, NMI and #VC handlers read and change it.

// The frame every entry stub builds, at increasing addresses; assembly pushes in this
// order (reversed), so the offsets below are fixed.
#define EXCEPTION_FRAME_ERROR_CODE 0x78
#define EXCEPTION_FRAME_RIP 0x80
#define EXCEPTION_FRAME_SIZE 0xa8

#ifndef __ASSEMBLER__

#include "arch/compiler.h"

// A handler may change any saved value; the changes take effect when the stub returns.
struct exception_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    // The processor's interrupt frame.
    uint64_t rip, cs, rflags, rsp, ss;
};
CHECK_OFFSET(exception_frame, r15, 0x00);
CHECK_OFFSET(exception_frame, rbx, 0x28);
CHECK_OFFSET(exception_frame, rax, 0x50);
CHECK_OFFSET(exception_frame, rcx, 0x58);
CHECK_OFFSET(exception_frame, rdx, 0x60);
CHECK_OFFSET(exception_frame, rdi, 0x70);
CHECK_OFFSET(exception_frame, error_code, EXCEPTION_FRAME_ERROR_CODE);
CHECK_OFFSET(exception_frame, rip, EXCEPTION_FRAME_RIP);
CHECK_OFFSET(exception_frame, ss, 0xa0);
CHECK_SIZE(exception_frame, EXCEPTION_FRAME_SIZE);

#endif
