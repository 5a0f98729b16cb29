#pragma once
// The identity map of the boot-loader road.

#include "runtime/boot_params.h"

extern "C" {

// Called by head_relocated after load_runtime_idt: the identity map of the rest of the
// road, loaded into CR3. Returns, or halts when it runs out of table pages.
void setup_identity_page_tables(zero_page *block);

}
