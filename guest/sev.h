#pragma once
// SEV guest state and bring-up.

#include "arch/compiler.h"
#include "arch/processor.h"
#include "runtime/boot_params.h"

// The SEV-SNP status bits (MSR_SEV_STATUS) the system handles.
constexpr uint64_t SEV_STATUS_SNP_HANDLED = 0x824387;

// The firmware's CPUID table of an SEV-SNP guest, as far as the image copies it.
struct snp_cpuid_entry {
    uint32_t leaf_in;
    uint32_t subleaf_in;
    uint64_t xcr0_value;
    uint64_t xss_value;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t reserved;
};
CHECK_SIZE(snp_cpuid_entry, 48);

constexpr unsigned SNP_CPUID_ENTRIES = 64;

struct snp_cpuid_page {
    uint32_t count;  // 1 to 64 in a valid table
    uint8_t reserved[12];
    snp_cpuid_entry entries[SNP_CPUID_ENTRIES];
};
CHECK_OFFSET(snp_cpuid_page, entries, 16);
CHECK_SIZE(snp_cpuid_page, 0xc10);

// The confidential-computing blob of SEV-SNP firmware.
struct cc_blob {
    uint32_t magic;
    uint32_t reserved0;
    uint64_t secrets_page_address;
    uint32_t secrets_length;
    uint32_t reserved1;
    uint64_t cpuid_table_address;
    uint32_t cpuid_table_length;
    uint32_t reserved2;
};
CHECK_OFFSET(cc_blob, secrets_page_address, 8);
CHECK_OFFSET(cc_blob, secrets_length, 0x10);
CHECK_OFFSET(cc_blob, cpuid_table_address, 0x18);
CHECK_OFFSET(cc_blob, cpuid_table_length, 0x20);
CHECK_SIZE(cc_blob, 0x28);

extern "C" {

// Called by head_entry64 before the move with the loader's block: clears its
// `cc_blob_address` and sets up the SEV state. Returns, or ends the guest.
void detect_and_init_sev_guest(zero_page *block);
}

// What SEV support needs from the page tables, whose code includes this folder: filled by
// load_runtime_idt, before any runtime #VC can set up a GHCB and before the SEV-SNP boot
// tables are mapped. An empty entry counts as a failed change.
struct sev_paging_ops {
    int (*mark_unencrypted)(uint64_t address);
    int (*mark_encrypted)(uint64_t address);
    int (*mark_not_present)(uint64_t address);
    void (*map_range)(uint64_t start, uint64_t end);
};
extern sev_paging_ops sev_paging;

// The state the bring-up sets, in the initialised data so that it travels with the move.
// The SEV status register as read at bring-up; head_entry32 stores 1 in its low half when
// it finds an encryption bit.
extern uint64_t sev_status_copy;
// 1 << the memory-encryption bit position in an SEV guest, else 0. Every page-table entry
// the road writes carries it.
extern uint64_t memory_encryption_mask;
// The negotiated GHCB protocol version: 0 until negotiated, then 1 or 2.
extern uint16_t ghcb_protocol_version;
// The copy of the firmware's CPUID table (count 0 without one) and its range limits.
extern snp_cpuid_page cpuid_page_copy;
extern uint32_t max_standard_leaf;
extern uint32_t max_hypervisor_leaf;
extern uint32_t max_extended_leaf;
// 0 at VMPL 0; otherwise the VMPL an SVSM runs the guest at (0xff: found through the MSR).
extern uint8_t guest_vmpl;
extern uint64_t svsm_calling_area;
extern uint64_t svsm_calling_area_phys;
// Where the bring-up found the confidential-computing blob and the CPUID table (0 without
// a blob); the boot tables are mapped from these, whatever the block says.
extern uint64_t snp_cc_blob_address;
extern uint64_t snp_cpuid_table_address;
extern uint32_t snp_cpuid_table_length;
// 1 once snp_probe has seen SEV-SNP (zero-initialised data).
extern uint8_t snp_active_cache;

// Called by setup_identity_page_tables before its tables are loaded: in an SEV-SNP guest
// maps the confidential-computing blob and the CPUID page into the on-demand identity map,
// then checks the encryption bit with the tables under top_table. Returns, or halts.
void map_snp_boot_tables(uint64_t top_table);

// True in SEV-SNP guests (cached once seen); in a guest whose SVSM the secrets page did
// not name, takes the calling area from its MSR. Called by memory acceptance.
bool snp_probe();

// Bit 2 of sev_status_copy.
bool snp_enabled_in_status();

// Returns top_table when memory written through the current tables reads back the same
// through those under top_table, or there is nothing to check; halts otherwise.
uint64_t verify_encryption_bit_64(uint64_t top_table);

// Called by setup_identity_page_tables last: returns when the SEV-SNP features in force
// are all supported, ends the guest otherwise.
void snp_reject_unsupported_features();

// The SEV status register when CPUID reports SEV, else 0. Called by efi_stub_entry.
uint64_t read_sev_status_msr();

// The SEV-SNP features active in status that the system does not handle; 0 outside
// SEV-SNP. Called by efi_stub_entry.
uint64_t sev_status_unsupported_bits(uint64_t status);
