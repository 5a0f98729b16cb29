#pragma once
// SEV guest state and bring-up.

#include "runtime/boot_params.h"

extern "C" {

// Called by head_entry64 before the move with the loader's block: clears its
// `cc_blob_address` and sets up the SEV state. Returns, or ends the guest.
void detect_and_init_sev_guest(zero_page *block);
}

// Bits of sev_status_copy.
#define SEV_STATUS_ES 0x2  // SEV-ES: #VC exceptions arise

// The SEV status register as read at bring-up; head_entry32 stores 1 in its low half when
// it finds an encryption bit. Initialised data: it is written before the image moves.
extern uint64_t sev_status_copy;

// 1 << the memory-encryption bit position in an SEV guest, else 0. Initialised data: set
// before the image moves. Every page-table entry the road writes carries it.
extern uint64_t memory_encryption_mask;

// Called by setup_identity_page_tables before its tables are loaded: in an SEV-SNP guest
// maps the confidential-computing blob and the CPUID page into the tables under
// top_table. Returns.
void map_snp_boot_tables(uint64_t top_table);

// Called by setup_identity_page_tables last: returns when the SEV-SNP features in force
// are all supported, ends the guest otherwise.
void snp_reject_unsupported_features();

// The SEV status register; 0 on a machine without SEV, which is all this image knows yet.
uint64_t read_sev_status_msr();

// The features active in an SEV-SNP guest that this system does not handle; 0 outside one.
uint64_t sev_status_unsupported_bits(uint64_t status);
