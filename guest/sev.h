#pragma once
// SEV guest state and bring-up.

#include "runtime/boot_params.h"

extern "C" {

// Called by head_entry64 before the move with the loader's block: clears its
// `cc_blob_address` and sets up the SEV state. Returns, or ends the guest.
void detect_and_init_sev_guest(zero_page *block);

}

// The SEV status register as read at bring-up; head_entry32 stores 1 in its low half when
// it finds an encryption bit. Initialised data: it is written before the image moves.
extern uint64_t sev_status_copy;
