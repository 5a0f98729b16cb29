#pragma once
// Small compiler helpers shared by every module of the image, by mkimage and by the tests.

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

// Data that code before the image move reaches must travel with the copy; zero-initialised
// data is not copied (and is cleared only after the move), so such data is forced into
// the initialised section.
#define BOOT_MOVED_DATA __attribute__((section(".data")))

// Puts the actual value into the compiler's message when a layout check fails:
// static_assert(layout_check<sizeof(x), 20>::ok).
template <size_t Actual, size_t Expected>
struct layout_check {
    static_assert(Actual == Expected, "layout differs: see the template arguments");
    static constexpr bool ok = true;
};

#define CHECK_SIZE(type, size) static_assert(layout_check<sizeof(type), (size)>::ok)
#define CHECK_OFFSET(type, field, offset) static_assert(layout_check<offsetof(type, field), (offset)>::ok)

// A UTF-16 code unit, as firmware text and "%ls" arguments are made of. Every build of the
// image's code has -fshort-wchar, so wchar_t is 16 bits: the compiler's printf check then
// verifies "%ls" arguments, and L"..." literals are UTF-16.
typedef wchar_t char16;

// The UTF-16 unit at any byte address: firmware text need not be aligned (load options,
// for one, may start at an odd offset of the record that carries them).
inline char16 load_text_unit(const void *at)
{
    char16 unit;
    __builtin_memcpy(&unit, at, sizeof unit);
    return unit;
}

// value rounded up to a multiple of alignment, a power of two. Wraps past UINT64_MAX:
// callers bound value first where it comes from outside.
constexpr uint64_t align_up(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

#endif
