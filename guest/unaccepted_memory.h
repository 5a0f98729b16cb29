#pragma once
// Memory the firmware left unaccepted, on the boot-loader road.

#include <stdint.h>

// True when an earlier stage left an unaccepted-memory table (recorded for
// accept_pending_memory).
bool find_unaccepted_memory_table();

// Accepts every unit still marked in the table that overlaps [start, start + size) and
// clears its bits; nothing without a table. Halts when acceptance fails.
void accept_pending_memory(uint64_t start, uint64_t size);

// The UEFI road's half. The firmware here hands over no unaccepted memory, so there is no
// table to create and no range to record.
struct memory_map_record;

// Called by exit_boot before boot services are left: the table for the descriptors of the
// snapshot; returns an EFI status (0: nothing was needed).
uint64_t install_unaccepted_memory_table(uint32_t descriptor_count, const memory_map_record *snapshot);

// Called by the e820 conversion for each unaccepted descriptor, [start, end).
void record_unaccepted_range(uint64_t start, uint64_t end);
