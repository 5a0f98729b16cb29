// What the EFI facts and the root-pointer lookup reach beyond themselves, for the fuzzer:
// no console, a fatal error returns to the harness with its text, and the processor's
// reach ends where the harness says.
#include <csetjmp>
#include <cstdint>

#include "runtime/messages.h"
#include "runtime/reachable.h"

uint64_t fuzz_reach_end = UINT64_MAX;
jmp_buf *fuzz_fatal_return = nullptr;
const char *fuzz_fatal_text = nullptr;

void warn_message(const char *) {}

void fatal_error(const char *text)
{
    fuzz_fatal_text = text;
    if (fuzz_fatal_return)
        longjmp(*fuzz_fatal_return, 1);
    __builtin_trap();
}

bool reachable_range(uint64_t start, uint64_t size)
{
    return start < fuzz_reach_end && size <= fuzz_reach_end - start;
}

uint64_t reachable_end()
{
    return fuzz_reach_end;
}
