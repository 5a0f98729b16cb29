#pragma once
// Freestanding string, memory and number routines. They live in namespace boot so the host
// tests keep the C library's own; the image alone gives them their C names (the compiler
// and zstd call memcpy, memmove and memset).

#include "arch/compiler.h"

namespace boot {

// Equality only: 0 when equal, 1 otherwise; never negative.
int memcmp(const void *a, const void *b, size_t n);
// Difference of the first differing bytes as unsigned values.
int strcmp(const char *a, const char *b);
// Exactly -1, 0 or +1.
int strncmp(const char *a, const char *b, size_t n);
size_t strnlen(const char *s, size_t max);
size_t strlen(const char *s);
char *strstr(const char *haystack, const char *needle);
char *strchr(const char *s, int c);
void *memset(void *d, int c, size_t n);
void *memmove(void *d, const void *s, size_t n);
// When the destination starts inside the source, warns "Avoiding potentially unsafe
// overlapping memcpy()!" and copies as memmove.
void *memcpy(void *d, const void *s, size_t n);

// Reads digits (base 0 detects "0x" and octal); never fails; end receives the first byte
// after the digits.
uint64_t parse_u64(const char *text, const char **end, unsigned base);
// BOOT_STATUS_OK and *result on success; BOOT_STATUS_INVALID for invalid text,
// BOOT_STATUS_RANGE on overflow (result untouched).
int parse_u64_strict(const char *text, unsigned base, uint64_t *result);
int parse_ulong_strict(const char *text, unsigned base, uint64_t *result);
int64_t parse_s64(const char *text, const char **end, unsigned base);

}  // namespace boot
