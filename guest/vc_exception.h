#pragma once
// The #VC handlers of an SEV-ES guest, behind gate 29 of the image's interrupt table.

#include <stdint.h>

struct exception_frame;

extern "C" {

// Early table, before the image moves: emulates CPUID only. Called by
// vc_exception_early_entry; returns with the results in the frame, or ends the guest.
void on_vc_exception_early(exception_frame *frame, uint64_t error_code);

// Runtime table: emulates the instruction that raised #VC. Called by vc_exception_entry;
// returns with the frame updated, or ends the guest.
void on_vc_exception(exception_frame *frame, uint64_t error_code);
}
