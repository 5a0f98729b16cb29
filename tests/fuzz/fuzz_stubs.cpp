// The fuzzed routines reach the console only through memcpy's overlap warning; the fuzzer
// has no console, so the messages go nowhere and a fatal error ends the run.
#include <cstdio>
#include <cstdlib>

#include "runtime/messages.h"
#include "runtime/reachable.h"

void warn_message(const char *) {}

void fatal_error(const char *text)
{
    fprintf(stderr, "fatal_error: %s\n", text);
    abort();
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
