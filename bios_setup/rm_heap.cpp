#include "bios_setup/rm_heap.h"

#include "bios_setup/layout.h"

// Initialised data: the entry's clearing of the zeroed area must not reset them.
uint32_t setup_heap_ptr = SETUP_END;
uint32_t setup_heap_end = SETUP_END;

int32_t rm_heap_free()
{
    return (int32_t)(setup_heap_end - setup_heap_ptr);
}

uint32_t rm_heap_alloc(uint32_t size, uint32_t alignment)
{
    setup_heap_ptr = (setup_heap_ptr + alignment - 1) & ~(alignment - 1);
    const uint32_t offset = setup_heap_ptr;
    setup_heap_ptr += size;
    return offset;
}
