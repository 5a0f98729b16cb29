// What the unpacker reaches beyond placing and relocating, for the fuzzer: decompression
// is never run, and a halt of the unpacker on a kernel mkimage accepted ends the run.
#include <cstdio>
#include <cstdlib>

#define ZSTD_STATIC_LINKING_ONLY
#include "runtime/messages.h"
#include "zstd.h"
#include "zstd_errors.h"

void warn_message(const char *) {}

void fatal_error(const char *text)
{
    fprintf(stderr, "elf packing fuzz: the unpacker halted on an accepted kernel: %s\n", text);
    abort();
}

[[noreturn]] static void not_reached()
{
    fprintf(stderr, "elf packing fuzz: decompression reached\n");
    abort();
}

size_t ZSTD_estimateDCtxSize(void)
{
    not_reached();
}
ZSTD_DCtx *ZSTD_initStaticDCtx(void *, size_t)
{
    not_reached();
}
size_t ZSTD_findFrameCompressedSize(const void *, size_t)
{
    not_reached();
}
size_t ZSTD_decompressDCtx(ZSTD_DCtx *, void *, size_t, const void *, size_t)
{
    not_reached();
}
unsigned ZSTD_isError(size_t)
{
    not_reached();
}
ZSTD_ErrorCode ZSTD_getErrorCode(size_t)
{
    not_reached();
}
