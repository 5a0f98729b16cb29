// The reset every test starts from: whatever one test leaves in the guest's globals, the
// next finds none of it (the fixtures set only their own scenario).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "guest/ghcb.h"
#include "guest/opcode_tables.h"
#include "guest/sev.h"
#include "guest/tdx.h"
#include "guest/unaccepted_memory.h"
#include "tests/fakes/state_reset.h"

namespace {

// Fills each listed global with junk, runs the common reset once and expects all their bytes to be
// zero. A global that is not in the table is not covered, so new guest state needs a row here.
TEST(GuestState, NothingOneTestLeavesReachesTheNext)
{
    // Address and size let variables of unrelated types be handled as plain bytes. The table
    // arrays are named without an ampersand because they decay to pointers, while sizeof still
    // gives the size of the whole array.
    struct global {
        const char *name;
        void *address;
        size_t size;
    } globals[] = {
        {"sev_paging", &sev_paging, sizeof sev_paging},
        {"sev_status_copy", &sev_status_copy, sizeof sev_status_copy},
        {"memory_encryption_mask", &memory_encryption_mask, sizeof memory_encryption_mask},
        {"ghcb_protocol_version", &ghcb_protocol_version, sizeof ghcb_protocol_version},
        {"cpuid_page_copy", &cpuid_page_copy, sizeof cpuid_page_copy},
        {"max_standard_leaf", &max_standard_leaf, sizeof max_standard_leaf},
        {"max_hypervisor_leaf", &max_hypervisor_leaf, sizeof max_hypervisor_leaf},
        {"max_extended_leaf", &max_extended_leaf, sizeof max_extended_leaf},
        {"guest_vmpl", &guest_vmpl, sizeof guest_vmpl},
        {"svsm_calling_area", &svsm_calling_area, sizeof svsm_calling_area},
        {"svsm_calling_area_phys", &svsm_calling_area_phys, sizeof svsm_calling_area_phys},
        {"snp_cc_blob_address", &snp_cc_blob_address, sizeof snp_cc_blob_address},
        {"snp_cpuid_table_address", &snp_cpuid_table_address, sizeof snp_cpuid_table_address},
        {"snp_cpuid_table_length", &snp_cpuid_table_length, sizeof snp_cpuid_table_length},
        {"snp_active_cache", &snp_active_cache, sizeof snp_active_cache},
        {"ghcb_page", &ghcb_page, sizeof ghcb_page},
        {"active_ghcb", &active_ghcb, sizeof active_ghcb},
        {"escape_table_refs", escape_table_refs, sizeof escape_table_refs},
        {"vex_map_table_refs", vex_map_table_refs, sizeof vex_map_table_refs},
        {"group_table_refs", group_table_refs, sizeof group_table_refs},
        {"xop_map_table_refs", xop_map_table_refs, sizeof xop_map_table_refs},
        {"tdx_vmcall_failing", &tdx_vmcall_failing, sizeof tdx_vmcall_failing},
        {"active_unaccepted_table", &active_unaccepted_table, sizeof active_unaccepted_table},
        {"tdx_guest_checked", &tdx_guest_checked, sizeof tdx_guest_checked},
        {"tdx_guest_detected", &tdx_guest_detected, sizeof tdx_guest_detected},
    };
    // 0xa5 is non-zero in every byte, so even a partly reset variable shows up.
    for (const global &g : globals)
        std::memset(g.address, 0xa5, g.size);

    // Nothing may use these globals between the fill and this call, since pointers among them hold
    // junk addresses.
    test_state_reset_all();

    // Every one starts at zero in the image (zero-initialised or zero in its data).
    for (const global &g : globals) {
        const uint8_t *bytes = (const uint8_t *)g.address;
        // Counting instead of stopping at the first bad byte gives one failure per global and
        // shows its extent: an untouched eight-byte sev_status_copy would report 8. Padding inside
        // structures counts too, because the fill wrote it.
        size_t stale = 0;
        for (size_t i = 0; i < g.size; i++)
            stale += bytes[i] != 0;
        EXPECT_EQ(stale, 0u) << g.name;
    }
}

}  // namespace
