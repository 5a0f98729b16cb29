// What the placement's parsers reach beyond themselves, for the fuzzer: no console, no
// entropy, no firmware, 4-level paging.
#include <cstdio>
#include <cstdlib>

#include "efi/lib/stub_options.h"
#include "paging/paging_depth.h"
#include "placement/entropy.h"
#include "runtime/messages.h"
#include "runtime/reachable.h"

uint32_t five_level_paging;

void warn_message(const char *) {}

void fatal_error(const char *text)
{
    fprintf(stderr, "fatal_error: %s\n", text);
    abort();
}

uint64_t boot_entropy_u64(const char *)
{
    return 0;
}

bool soft_reserve_honoured()
{
    return true;
}

// The fuzzer's buffers are host memory, always within reach; the processor is not asked.
bool reachable_range(uint64_t, uint64_t)
{
    return true;
}

uint64_t reachable_end()
{
    return UINT64_MAX;
}
