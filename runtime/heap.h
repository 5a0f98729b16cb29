#pragma once
// The boot heap: a bump allocator over a 192 KiB area inside the image. No headers, no
// zeroing; memory comes back all at once when every live allocation has been freed.

#include "arch/compiler.h"

#define BOOT_HEAP_SIZE 0x30000

extern uint8_t boot_heap_area[BOOT_HEAP_SIZE];
extern uint8_t *heap_start;   // 0 until a user sets the heap up
extern uint8_t *heap_limit;   // one past the end; 0 means no limit
extern uint8_t *heap_cursor;  // next free byte before alignment; 0 stands for heap_start
extern uint32_t heap_live_count;

// C names, so that a tool can stand in front of them by name (the benchmark wraps
// boot_alloc to record the heap's high-water mark).
extern "C" {

// Sets the heap to the whole of boot_heap_area (main path: always; unpacker: when unset).
void boot_heap_init();

// size bytes, 8-byte aligned, not zeroed; null for a negative size, when exhausted (sticky
// until the live count returns to 0) or before the heap is set up.
void *boot_alloc(int32_t size);

// Counts one allocation down; the last one resets the whole heap. The pointer is not examined.
void boot_free(void *pointer);
}
