#include "guest/sev.h"

#include "arch/cpu.h"
#include "arch/processor.h"
#include "guest/ghcb.h"
#include "runtime/efi_facts.h"
#include "runtime/messages.h"
#include "runtime/string_routines.h"

namespace {

constexpr uint32_t CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
constexpr efi_guid CC_BLOB_TABLE_GUID = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
constexpr uint32_t SECRETS_PAGE_LENGTH = 0x1000;
constexpr uint32_t CPUID_TABLE_MIN_LENGTH = 0x1000;
constexpr uint64_t HV_FEATURE_SNP = 1u << 0;
constexpr uint64_t HV_FEATURE_SVSM = 1u << 5;

// The fields of the SNP secrets page the bring-up reads.
constexpr uint64_t SECRETS_SVSM_MEMORY_SIZE = 0x148;
constexpr uint64_t SECRETS_SVSM_CALLING_AREA = 0x150;
constexpr uint64_t SECRETS_SVSM_GUEST_LEVEL = 0x15c;

bool cpuid_reports_sev(uint32_t *ebx)
{
    if (arch_cpuid(0x80000000, 0).eax < 0x8000001f)
        return false;
    cpuid_result r = arch_cpuid(0x8000001f, 0);
    *ebx = r.ebx;
    return r.eax & CPUID_8000001F_EAX_SEV;
}

// The blob's address: the EFI configuration table first, else the first setup_data record
// of type 7 (whose address 0 means none); 0 without one.
uint64_t find_cc_blob(const zero_page *block)
{
    uint64_t array = 0;
    uint32_t count = 0;
    // The array and count are used only when the lookup returns 0.
    if (boot_efi_config_tables(block, &array, &count) == 0) {
        uint64_t table = boot_efi_table_by_guid(block, array, count, CC_BLOB_TABLE_GUID);
        if (table)
            return table;
    }
    setup_data_walk walk;
    for (setup_data_record *r = setup_data_first(&walk, block); r; r = setup_data_next(&walk)) {
        if (r->type != SETUP_DATA_CC_BLOB)
            continue;
        uint32_t address = 0;
        if (r->len >= sizeof(address))
            boot::memcpy(&address, r->data, sizeof(address));
        // The first record of this type decides, even if it is too short to hold an address: the
        // result is then 0 and later records are not tried.
        return address;
    }
    return 0;
}

// Tries to set the permissions of VMPL 1 on the guest's own GHCB page. Only VMPL 0 may change
// those, so success proves the level.
bool runs_at_vmpl0()
{
    return arch_rmpadjust((uint64_t)(uintptr_t)&ghcb_page, 0, 1) == 0;
}

// The blob's tables: copies the CPUID table, finds the SVSM when the guest is not at VMPL 0.
void adopt_cc_blob(const cc_blob *blob)
{
    if (blob->magic != CC_BLOB_MAGIC)
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    if (!blob->cpuid_table_address || blob->cpuid_table_length < CPUID_TABLE_MIN_LENGTH)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_TABLE);
    const snp_cpuid_page *table = (const snp_cpuid_page *)(uintptr_t)blob->cpuid_table_address;
    if (table->count < 1 || table->count > SNP_CPUID_ENTRIES)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_TABLE);
    boot::memcpy(&cpuid_page_copy, table, sizeof(cpuid_page_copy));
    for (uint32_t i = 0; i < cpuid_page_copy.count; i++) {
        const snp_cpuid_entry &e = cpuid_page_copy.entries[i];
        if (e.leaf_in == 0)
            max_standard_leaf = e.eax;
        else if (e.leaf_in == 0x40000000)
            max_hypervisor_leaf = e.eax;
        else if (e.leaf_in == 0x80000000)
            max_extended_leaf = e.eax;
    }
    if (runs_at_vmpl0())
        return;
    if (!blob->secrets_page_address || blob->secrets_length != SECRETS_PAGE_LENGTH)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_SECRETS_PAGE);
    const uint8_t *secrets = (const uint8_t *)(uintptr_t)blob->secrets_page_address;
    uint64_t svsm_size, calling_area;
    boot::memcpy(&svsm_size, secrets + SECRETS_SVSM_MEMORY_SIZE, sizeof(svsm_size));
    boot::memcpy(&calling_area, secrets + SECRETS_SVSM_CALLING_AREA, sizeof(calling_area));
    uint8_t level = secrets[SECRETS_SVSM_GUEST_LEVEL];
    if (!svsm_size)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_NO_SVSM);
    if (!level)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_SVSM_VMPL0);
    guest_vmpl = level;
    if (calling_area & 0xfff)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_SVSM_CALLING_AREA);
    svsm_calling_area = svsm_calling_area_phys = calling_area;
    // So that the CPUID emulation reports the SVSM.
    for (uint32_t i = 0; i < cpuid_page_copy.count; i++)
        if (cpuid_page_copy.entries[i].leaf_in == 0x8000001f)
            cpuid_page_copy.entries[i].eax |= CPUID_8000001F_EAX_SVSM_CALLING_AREA_MSR;
}

void negotiate_protocol_version()
{
    uint64_t response = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQUEST);
    // Bits 48-63 hold the highest version the hypervisor speaks and bits 32-47 the lowest. A range
    // of 1 to 3 settles on 2, a highest of 1 settles on 1, and a lowest of 3 is refused.
    uint64_t highest = response >> 48, lowest = (response >> 32) & 0xffff;
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESPONSE || highest == 0 || lowest > 2)
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_PROTOCOL);
    ghcb_protocol_version = uint16_t(highest < 2 ? highest : 2);
}

void check_snp_hypervisor()
{
    // The feature request belongs to protocol version 2, so the version must have been negotiated
    // before this runs.
    if (ghcb_protocol_version < 2)
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    uint64_t response = ghcb_msr_exchange(GHCB_MSR_FEATURES_REQUEST);
    uint64_t features = response >> 12;
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_FEATURES_RESPONSE || !(features & HV_FEATURE_SNP))
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    // Running below VMPL 0 is accepted only if adopt_cc_blob recorded a level and the hypervisor
    // offers SVSM support. Without a blob guest_vmpl is still 0, and the guest ends here.
    if (!runs_at_vmpl0() && (guest_vmpl == 0 || !(features & HV_FEATURE_SVSM)))
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_NOT_VMPL0);
}

}  // namespace

sev_paging_ops sev_paging;
BOOT_MOVED_DATA uint64_t sev_status_copy = 0;
// Stays 0 unless detection passes all its checks.
BOOT_MOVED_DATA uint64_t memory_encryption_mask = 0;
BOOT_MOVED_DATA uint16_t ghcb_protocol_version = 0;
BOOT_MOVED_DATA snp_cpuid_page cpuid_page_copy = {};
BOOT_MOVED_DATA uint32_t max_standard_leaf = 0;
BOOT_MOVED_DATA uint32_t max_hypervisor_leaf = 0;
BOOT_MOVED_DATA uint32_t max_extended_leaf = 0;
// 0 selects direct PVALIDATE and any other value the SVSM; snp_probe stores 0xff, which is not an
// actual level.
BOOT_MOVED_DATA uint8_t guest_vmpl = 0;
BOOT_MOVED_DATA uint64_t svsm_calling_area = 0;
BOOT_MOVED_DATA uint64_t svsm_calling_area_phys = 0;
BOOT_MOVED_DATA uint64_t snp_cc_blob_address = 0;
BOOT_MOVED_DATA uint64_t snp_cpuid_table_address = 0;
BOOT_MOVED_DATA uint32_t snp_cpuid_table_length = 0;
// Remembers only a positive answer of snp_probe; a negative one is worked out again on the next
// call.
uint8_t snp_active_cache;

void detect_and_init_sev_guest(zero_page *block)
{
    if (block)
        block->cc_blob_address = 0;
    uint32_t ebx = 0;
    if (!cpuid_reports_sev(&ebx))
        return;
    // The status comes first: only an SEV-SNP guest may go on to the blob's checks and
    // RMPADJUST, which would raise an exception nothing handles elsewhere.
    sev_status_copy = arch_read_msr(MSR_SEV_STATUS);

    // Without SEV in the status no blob can be meant; not looking also keeps loader
    // addresses unread on processors that only look like SEV (CPU models of emulators).
    uint64_t blob_address = block && (sev_status_copy & SEV_STATUS_SEV) ? find_cc_blob(block) : 0;
    if (blob_address) {
        if (!(sev_status_copy & SEV_STATUS_SEV_SNP))
            fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
        const cc_blob *blob = (const cc_blob *)(uintptr_t)blob_address;
        adopt_cc_blob(blob);
        snp_cc_blob_address = blob_address;
        snp_cpuid_table_address = blob->cpuid_table_address;
        snp_cpuid_table_length = blob->cpuid_table_length;
        // A 32-bit field cannot hold a blob above 4 GiB: it stays 0 rather than wrong.
        if (blob_address <= 0xffffffffu)
            block->cc_blob_address = (uint32_t)blob_address;
        if (!cpuid_reports_sev(&ebx))
            fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    }

    unsigned position = ebx & 0x3f;
    if (!(sev_status_copy & SEV_STATUS_SEV))
        return;
    if (sev_status_copy & SEV_STATUS_SEV_ES)
        negotiate_protocol_version();
    if (sev_status_copy & SEV_STATUS_SEV_SNP)
        check_snp_hypervisor();
    memory_encryption_mask = 1ull << position;
}

uint64_t read_sev_status_msr()
{
    uint32_t ebx;
    return cpuid_reports_sev(&ebx) ? arch_read_msr(MSR_SEV_STATUS) : 0;
}

uint64_t sev_status_unsupported_bits(uint64_t status)
{
    return (status & SEV_STATUS_SEV_SNP) ? status & ~SEV_STATUS_SNP_HANDLED : 0;
}

void snp_reject_unsupported_features()
{
    if (!(sev_status_copy & SEV_STATUS_SEV_SNP))
        return;
    uint64_t bits = sev_status_copy & ~SEV_STATUS_SNP_HANDLED;
    if (!bits)
        return;
    if (ghcb_protocol_version < 2)
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    if (!active_ghcb && !ghcb_setup())
        request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    ghcb *g = (ghcb *)(uintptr_t)active_ghcb;
    ghcb_clear_request(g);
    g->exit_code = 0x8000fffe;  // termination request, with the bits it is about
    g->exit_info_1 = SEV_TERM_SET_GENERAL | SEV_TERM_SNP_UNSUPPORTED << 4;
    g->exit_info_2 = bits;
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_code));
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_1));
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_2));
    arch_write_msr(MSR_GHCB, active_ghcb);
    arch_vmgexit();
    arch_halt_forever();
}

void map_snp_boot_tables(uint64_t top_table)
{
    if ((sev_status_copy & SEV_STATUS_SEV_SNP) && snp_cc_blob_address && sev_paging.map_range) {
        sev_paging.map_range(snp_cc_blob_address, snp_cc_blob_address + sizeof(cc_blob));
        sev_paging.map_range(snp_cpuid_table_address, snp_cpuid_table_address + snp_cpuid_table_length);
    }
    // Runs for every guest, not only when the tables above were mapped.
    verify_encryption_bit_64(top_table);
}

bool snp_probe()
{
    if (snp_active_cache)
        return true;
    uint32_t ebx;
    if (!cpuid_reports_sev(&ebx) || !(arch_read_msr(MSR_SEV_STATUS) & SEV_STATUS_SEV_SNP))
        return false;
    snp_active_cache = 1;
    if (guest_vmpl == 0 && (arch_cpuid(0x8000001f, 0).eax & CPUID_8000001F_EAX_SVSM_CALLING_AREA_MSR)) {
        svsm_calling_area = svsm_calling_area_phys = arch_read_msr(MSR_SVSM_CALLING_AREA);
        guest_vmpl = 0xff;
    }
    return true;
}

bool snp_enabled_in_status()
{
    return sev_status_copy & SEV_STATUS_SEV_SNP;
}
