#include "guest/unaccepted_memory.h"

// No earlier stage on this road records unaccepted memory: there is never a table.
bool find_unaccepted_memory_table()
{
    return false;
}

void accept_pending_memory(uint64_t, uint64_t) {}

uint64_t install_unaccepted_memory_table(uint32_t, const memory_map_record *)
{
    return 0;
}

void record_unaccepted_range(uint64_t, uint64_t) {}
