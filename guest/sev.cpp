#include "guest/sev.h"

#include "arch/cpu.h"

BOOT_MOVED_DATA uint64_t sev_status_copy = 0;
BOOT_MOVED_DATA uint64_t memory_encryption_mask = 0;
BOOT_MOVED_DATA uint16_t ghcb_protocol_version = 0;
BOOT_MOVED_DATA snp_cpuid_page cpuid_page_copy = {};
BOOT_MOVED_DATA uint32_t max_standard_leaf = 0;
BOOT_MOVED_DATA uint32_t max_hypervisor_leaf = 0;
BOOT_MOVED_DATA uint32_t max_extended_leaf = 0;
BOOT_MOVED_DATA uint8_t guest_vmpl = 0;
BOOT_MOVED_DATA uint64_t svsm_calling_area = 0;
BOOT_MOVED_DATA uint64_t svsm_calling_area_phys = 0;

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
    if (arch_cpuid(0x80000000, 0).eax < 0x8000001f || !(arch_cpuid(0x8000001f, 0).eax & 2))
        return 0;
    return arch_read_msr(SEV_STATUS_MSR);
}

uint64_t sev_status_unsupported_bits(uint64_t status)
{
    return (status & SEV_STATUS_SEV_SNP) ? status & ~SEV_STATUS_SNP_HANDLED : 0;
}

// No SEV-SNP guest is known to this image yet.
bool snp_probe()
{
    return false;
}
