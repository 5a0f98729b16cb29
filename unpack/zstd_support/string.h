/* The memory routines the decompression sources call, for the image build of zstd only.
 * The image gives its own routines these C names (runtime/c_names_image.cpp). */
#ifndef BOOT_ZSTD_STRING_H
#define BOOT_ZSTD_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *destination, int value, size_t length);
/* Equality only: 0 when equal, nonzero otherwise. */
int memcmp(const void *a, const void *b, size_t length);

#ifdef __cplusplus
}
#endif

#endif
