#pragma once
// Memory the firmware left unaccepted, on the boot-loader road.

#include <stdint.h>

// True when an earlier stage left an unaccepted-memory table (recorded for
// accept_pending_memory).
bool find_unaccepted_memory_table();

// Accepts every unit still marked in the table that overlaps [start, start + size) and
// clears its bits; nothing without a table. Halts when acceptance fails.
void accept_pending_memory(uint64_t start, uint64_t size);
