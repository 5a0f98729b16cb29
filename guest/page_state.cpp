#include "guest/page_state.h"

// Outside an SEV-SNP guest no page has a state to change.
void make_page_shared(uint64_t) {}

void make_page_private(uint64_t) {}
