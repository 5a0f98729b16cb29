/*
 * Puts the guest library's globals back to zero or null, so that detection results, copied pages
 * and table addresses left by one test cannot steer the next. A namespace-scope object registers
 * the reset during static initialization.
 */
#include "tests/fakes/guest_state.h"

#include <cstring>

#include "guest/ghcb.h"
#include "guest/opcode_tables.h"
#include "guest/sev.h"
#include "guest/tdx.h"
#include "guest/unaccepted_memory.h"
#include "tests/fakes/state_reset.h"

void guest_state_reset()
{
    tdx_vmcall_failing = 0;
    active_unaccepted_table = nullptr;
    tdx_guest_checked = 0;
    tdx_guest_detected = 0;

    sev_paging = {};
    sev_status_copy = 0;
    memory_encryption_mask = 0;
    ghcb_protocol_version = 0;
    std::memset(&cpuid_page_copy, 0, sizeof cpuid_page_copy);
    max_standard_leaf = max_hypervisor_leaf = max_extended_leaf = 0;
    guest_vmpl = 0;
    svsm_calling_area = svsm_calling_area_phys = 0;
    snp_cc_blob_address = snp_cpuid_table_address = 0;
    snp_cpuid_table_length = 0;
    snp_active_cache = 0;
    std::memset(&ghcb_page, 0, sizeof ghcb_page);
    active_ghcb = 0;

    std::memset(escape_table_refs, 0, sizeof escape_table_refs);
    std::memset(vex_map_table_refs, 0, sizeof vex_map_table_refs);
    std::memset(group_table_refs, 0, sizeof group_table_refs);
    std::memset(xop_map_table_refs, 0, sizeof xop_map_table_refs);
}

// C++ does not fix the order of such initializers across source files, so this reset must not
// count on another registered one having run first.
static test_state_reset_registration guest_registration(guest_state_reset);
