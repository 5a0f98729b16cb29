#pragma once
// The setup's entry and main sequence: from the loader's jump to the switch into the
// 32-bit entry.

#include "runtime/boot_params.h"

// The setup's own boot parameter block, in the zeroed area; the 32-bit entry gets its
// linear address.
extern zero_page setup_zero_page;

extern "C" {
// Entered from the header's jump in real mode (assembly); never returns.
void setup_entry();
// Called by setup_entry once the zeroed area is cleared; never returns.
[[noreturn]] void setup_main_flow();
// Called by setup_entry when setup_end_marker is wrong (the setup is not all loaded):
// a bell and the message, then a halt.
[[noreturn]] void setup_no_signature();
// Initialised data: its last four bytes.
extern const uint32_t setup_end_marker;
}

// The serial console from "earlyprintk", else "console"; skipped for a command line above
// the first MiB.
void rm_console_from_cmdline();
