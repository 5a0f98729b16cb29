#pragma once
// The setup's string, memory and number routines, and copies through the FS segment.

#include "arch/compiler.h"

// count / 4 dwords, then the remaining 0-3 bytes.
void *rm_memcpy(void *destination, const void *source, size_t count);
void *rm_memset(void *destination, int value, size_t count);
int rm_memcmp(const void *a, const void *b, size_t count);
// As rm_memcpy, with the source or the destination an offset in the FS segment.
void fs_read_bytes(void *destination, uint32_t fs_source, size_t count);
void fs_write_bytes(uint32_t fs_destination, const void *source, size_t count);

// Difference of the first unequal bytes, 0 when equal.
int rm_strcmp(const char *a, const char *b);
// At most n bytes; 0, or -1 / +1 by the unsigned order of the first unequal bytes.
int rm_strncmp(const char *a, const char *b, size_t n);
size_t rm_strnlen(const char *text, size_t limit);
size_t rm_strlen(const char *text);
int rm_isxdigit(int c);

// Base 0 detects "0x" (followed by a hex digit) and a leading "0"; base 16 skips a "0x".
// No sign, no blanks, wraps modulo 2^64; `end` (when not null) gets the first byte not taken.
uint64_t rm_parse_u64(const char *text, const char **end, int base);
