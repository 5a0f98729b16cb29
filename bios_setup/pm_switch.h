#pragma once
// The last step of the setup: the A20 gate, then 32-bit protected mode and the jump to
// code32_start with ESI = the linear address of the setup's boot parameter block.

#include "arch/compiler.h"

#define A20_QUICK_LOOPS 32
#define A20_SLOW_LOOPS 0x200000
#define A20_ENABLE_PASSES 255
#define KBC_WAIT_ATTEMPTS 100000
#define KBC_ABSENT_READINGS 32

// Non-zero when addresses above 1 MiB do not wrap (the gate is open).
int a20_is_open(int loops);
// 0 when the 8042 can take a byte; -1 when it stays busy or is absent.
int kbc_wait_input_empty();
// Tries the BIOS, the 8042 and port 0x92 in turn; 0 when the gate is open, -1 when every
// pass failed.
int a20_enable();

// Runs the loader's hook (or masks interrupts and NMIs), opens the gate (halting with a
// message when it stays closed), masks the interrupt controllers, loads the tables and
// jumps; never returns.
[[noreturn]] void pm_switch_prepare();

extern "C" {
// Assembly: sets PE and far-jumps to pm32_entry, which loads the data segments and the
// task register and jumps to `entry` with ESI = `zero_page_linear`.
[[noreturn]] void pm_far_jump(uint32_t entry, uint32_t zero_page_linear);
}
