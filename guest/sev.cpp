#include "guest/sev.h"

BOOT_MOVED_DATA uint64_t sev_status_copy = 0;
BOOT_MOVED_DATA uint64_t memory_encryption_mask = 0;

// On a machine without SEV the bring-up only forgets any blob address a loader left.
void detect_and_init_sev_guest(zero_page *block)
{
    if (block)
        block->cc_blob_address = 0;
}

// Without SEV-SNP there is neither a blob nor a CPUID page to map, and no feature to refuse.
void map_snp_boot_tables(uint64_t) {}

void snp_reject_unsupported_features() {}

uint64_t read_sev_status_msr()
{
    return 0;
}

uint64_t sev_status_unsupported_bits(uint64_t)
{
    return 0;
}
