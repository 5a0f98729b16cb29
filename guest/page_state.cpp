#include "guest/page_state.h"

// Outside an SEV-SNP guest no page has a state to change.
void make_page_shared(uint64_t) {}

void make_page_private(uint64_t) {}

void snp_validate_range(uint64_t start, uint64_t end)
{
    for (uint64_t page = start; page < end; page += 0x1000)
        make_page_private(page);
}
