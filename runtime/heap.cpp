#include "runtime/heap.h"

alignas(8) uint8_t boot_heap_area[BOOT_HEAP_SIZE];
uint8_t *heap_start;
uint8_t *heap_limit;
uint8_t *heap_cursor;
uint32_t heap_live_count;

void boot_heap_init()
{
    heap_start = boot_heap_area;
    heap_limit = boot_heap_area + BOOT_HEAP_SIZE;
}

void *boot_alloc(int32_t size)
{
    // Before set-up the cursor would count from address 0.
    if (size < 0 || !heap_start)
        return nullptr;
    uintptr_t cursor = (uintptr_t)(heap_cursor ? heap_cursor : heap_start);
    uintptr_t p = (cursor + 7) & ~(uintptr_t)7;
    uintptr_t next = p + (uint32_t)size;
    // The cursor keeps its advanced value on failure, so later allocations fail as well
    // until the live count returns to 0.
    heap_cursor = (uint8_t *)next;
    if (heap_limit && next >= (uintptr_t)heap_limit)
        return nullptr;
    ++heap_live_count;
    return (void *)p;
}

void boot_free(void *)
{
    // An unbalanced free must not wrap the count: the heap would never be reset again.
    if (heap_live_count > 0)
        --heap_live_count;
    if (heap_live_count == 0)
        heap_cursor = heap_start;
}
