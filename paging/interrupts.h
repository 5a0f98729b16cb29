#pragma once
// The image's own interrupt table on the boot-loader road. load_early_idt and
// load_runtime_idt, called by the head, are declared in unpack/head_calls.h.

#include "unpack/head_calls.h"

// NMIs taken since the runtime table was loaded; the main path reports them.
extern int32_t ignored_nmi_count;

// Called by the main path after the kernel is unpacked: from here on the image handles no
// exception, and the kernel is entered with an empty table loaded.
void drop_exception_handlers();
