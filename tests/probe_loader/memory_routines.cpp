// The routines the compiler may call for block copies and clears; the loader has no C
// library.

#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memset(void *to, int value, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(to);
    while (n-- > 0) {
        *d++ = static_cast<uint8_t>(value);
    }
    return to;
}

void *memmove(void *to, const void *from, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(to);
    const uint8_t *s = static_cast<const uint8_t *>(from);
    if (d == s || n == 0) {
        return to;
    }
    if (d < s) {
        asm volatile("cld; rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    } else {
        // Backward from the last byte; the direction flag goes back to clear.
        d += n - 1;
        s += n - 1;
        asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    }
    return to;
}

void *memcpy(void *to, const void *from, size_t n)
{
    return memmove(to, from, n);
}
}
