#pragma once
// The runtime's globals back in their start-of-boot state (console off, no block, heap not
// set up), for fixtures that change them: one test binary shares them all.

#include "runtime/boot_params.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/port_io.h"

inline void runtime_state_reset()
{
    serial_base = 0;
    vga_text_base = nullptr;
    vga_crt_port = 0;
    vga_cols = vga_lines = 0;
    port_access_table = {};
    active_boot_params = nullptr;
    heap_start = heap_limit = heap_cursor = nullptr;
    heap_live_count = 0;
}
