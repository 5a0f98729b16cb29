#pragma once
// The setup heap: offsets in the setup segment from SETUP_END up to setup_heap_end;
// nothing is ever freed.

#include "arch/compiler.h"

extern uint32_t setup_heap_ptr;
extern uint32_t setup_heap_end;

// Free bytes, as a signed number.
int32_t rm_heap_free();
// Rounds the pointer up to `alignment` (a power of two) and returns the offset of `size`
// bytes; the caller has checked rm_heap_free() first.
uint32_t rm_heap_alloc(uint32_t size, uint32_t alignment);
