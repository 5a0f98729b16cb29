// What the load-options conversion reaches beyond itself, for the fuzzer: measurement and
// messages go nowhere (the message is still formatted, so its arguments are checked), and a
// fatal error ends the run.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "efi/lib/console.h"
#include "efi/lib/tpm.h"
#include "runtime/messages.h"
#include "runtime/print.h"
#include "runtime/reachable.h"

efi_status measure_tagged_event(const void *, uint64_t, uint32_t)
{
    return EFI_SUCCESS;
}

int32_t stub_log(const char *format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = boot::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n;
}

int boot::snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = boot::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

void warn_message(const char *) {}

void fatal_error(const char *text)
{
    fprintf(stderr, "fatal_error: %s\n", text);
    abort();
}

extern "C" uint64_t call_32bit_firmware(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t)
{
    fprintf(stderr, "load options fuzz: 32-bit firmware reached\n");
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
