// The C names that the compiler's own block copies and clears call in the 16-bit build.
#include "bios_setup/rm_string.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count)
{
    return rm_memcpy(destination, source, count);
}

void *memset(void *destination, int value, size_t count)
{
    return rm_memset(destination, value, count);
}

int memcmp(const void *a, const void *b, size_t count)
{
    return rm_memcmp(a, b, count);
}
}
