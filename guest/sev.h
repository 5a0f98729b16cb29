#pragma once
// SEV guest state and bring-up. detect_and_init_sev_guest, called by head_entry64, is
// declared with the other calls from assembly in unpack/head_calls.h.

#include "unpack/head_calls.h"

// The SEV status register as read at bring-up; head_entry32 stores 1 in its low half when
// it finds an encryption bit. Initialised data: it is written before the image moves.
extern uint64_t sev_status_copy;
