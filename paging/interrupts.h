#pragma once
// The image's own interrupt table on the boot-loader road.

#include "arch/compiler.h"

extern "C" {

// Called by head_entry64 before the move, with the early table's #VC gate only. Returns.
void load_early_idt();

// Called by head_relocated right after it has cleared the copy's zero-initialised data:
// the exception handling of the rest of the road. Returns.
void load_runtime_idt();

}

// NMIs taken since the runtime table was loaded; the main path reports them.
extern int32_t ignored_nmi_count;

// Called by the main path after the kernel is unpacked: from here on the image handles no
// exception, and the kernel is entered with an empty table loaded.
void drop_exception_handlers();
