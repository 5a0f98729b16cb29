#pragma once
// What the fuzz targets share: a property that fails ends the run with the target's name
// and the property's, and the input is read at any alignment.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each target defines its own: the text its failures start with.
extern const char fuzz_target_name[];

inline void check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "%s: %s\n", fuzz_target_name, what);
        abort();
    }
}

template <typename T>
T take(const uint8_t *at)
{
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}
