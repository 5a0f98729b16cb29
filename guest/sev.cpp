#include "guest/sev.h"

BOOT_MOVED_DATA uint64_t sev_status_copy = 0;

// On a machine without SEV the bring-up only forgets any blob address a loader left.
void detect_and_init_sev_guest(zero_page *block)
{
    if (block)
        block->cc_blob_address = 0;
}
