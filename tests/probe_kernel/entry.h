#pragma once
// The entry points in entry.S and the C++ routine it calls.

#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {
// The entry point (e_entry) and the kernel's first byte; only their addresses are used.
extern const char probe_entry[];
extern const char probe_wrong_entry[];

// Called once by entry.S on the kernel's own stack with the RSI and RFLAGS the starter
// left, and wrong_entry 1 when the starter jumped to the kernel's first byte. Reports,
// then leaves QEMU or halts; never returns.
[[noreturn]] void probe_main(uint64_t boot_params, uint64_t entry_flags, uint32_t wrong_entry);
}
#pragma GCC visibility pop
