// The image alone gives the routines their C names: gcc emits calls to memcpy, memmove,
// memset and memcmp for its own copies and compares, and zstd calls the first three.
// memcmp keeps its equality-only result: the decompression sources compare for equality
// only, and the compiler never asks it for an order of its own.

#include "runtime/string_routines.h"

extern "C" {

void *memcpy(void *d, const void *s, size_t n)
{
    return boot::memcpy(d, s, n);
}

void *memmove(void *d, const void *s, size_t n)
{
    return boot::memmove(d, s, n);
}

void *memset(void *d, int c, size_t n)
{
    return boot::memset(d, c, n);
}

int memcmp(const void *a, const void *b, size_t n)
{
    return boot::memcmp(a, b, n);
}

size_t strlen(const char *s)
{
    return boot::strlen(s);
}

size_t strnlen(const char *s, size_t max)
{
    return boot::strnlen(s, max);
}

int strcmp(const char *a, const char *b)
{
    return boot::strcmp(a, b);
}

int strncmp(const char *a, const char *b, size_t n)
{
    return boot::strncmp(a, b, n);
}

char *strchr(const char *s, int c)
{
    return boot::strchr(s, c);
}

char *strstr(const char *haystack, const char *needle)
{
    return boot::strstr(haystack, needle);
}
}
