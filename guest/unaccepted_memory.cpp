#include "guest/unaccepted_memory.h"

// No earlier stage on this road records unaccepted memory: there is never a table.
bool find_unaccepted_memory_table()
{
    return false;
}

void accept_pending_memory(uint64_t, uint64_t) {}
