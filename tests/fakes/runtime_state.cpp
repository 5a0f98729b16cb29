#include "tests/fakes/runtime_state.h"

#include <cstring>

#include "runtime/boot_params.h"
#include "runtime/console.h"
#include "runtime/cpu_features.h"
#include "runtime/heap.h"
#include "runtime/port_io.h"
#include "runtime/print.h"
#include "runtime/reachable.h"
#include "tests/fakes/state_reset.h"

void runtime_state_reset()
{
    serial_base = 0;
    vga_text_base = nullptr;
    vga_crt_port = 0;
    vga_cols = vga_lines = 0;
    port_access_table = {};
    active_boot_params = nullptr;
    heap_start = heap_limit = heap_cursor = nullptr;
    heap_live_count = 0;
    std::memset(cpu_feature_words, 0, sizeof cpu_feature_words);
    cpu_feature_words_filled = 0;
    // The fake processor has the widest physical addresses: host pointers are always
    // within reach, and only the canonical half of the paging in force limits it.
    reachable_physical_bits_cache = REACHABLE_MAX_PHYSICAL_BITS;
    std::memset(fatal_error_buffer, 0, sizeof fatal_error_buffer);
}

static test_state_reset_registration runtime_registration(runtime_state_reset);
