/*
 * Runs the bring-up of an SEV guest from CPUID, the status register and the boot-time blob,
 * against a simulated hypervisor. The fixture builds a machine whose CPUID reports SEV while the
 * status register reads 0; snp_with_blob turns it into a valid SEV-SNP guest. A test then changes
 * or spoils something and checks the globals left behind, or the termination set and code. Since
 * the results live in globals, tests that run bring-up several times reset hv, and where needed
 * the guest state, between runs.
 */
#include "guest/sev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/encryption_check.h"
#include "guest/ghcb.h"
#include "runtime/boot_params.h"
#include "runtime/efi_facts.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/guest_state.h"
#include "tests/fakes/low_memory.h"
#include "tests/fakes/sev_hypervisor.h"

namespace {

// The blob, CPUID table, secrets page and setup_data record in memory below 4 GiB.
class SevBringUp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(memory.base, nullptr);
        memset(memory.base, 0, memory.size);
        sev_hypervisor_install(&hv);
        memset(&block, 0, sizeof(block));
        // Garbage that bring-up must replace: the tests expect either a real blob address or 0
        // here.
        block.cc_blob_address = 0xdead;
        fake_cpuid_set(0x80000000, 0, {0x80000021, 0, 0, 0});
        // The low six bits of EBX give the C-bit: 0x402f & 0x3f = 0x2f = 47, so the expected mask
        // is 1 << 47.
        fake_cpuid_set(0x8000001f, 0, {0x1b, 0x0000402f, 0, 0});  // SEV, C-bit 47
        fake.msrs[MSR_SEV_STATUS] = 0;
        // The record is at 0, the blob at 0x1000, the table at 0x2000 and the secrets at 0x4000.
        // Low memory is needed because the record and block.cc_blob_address hold 32-bit addresses.
        blob = (cc_blob *)(memory.base + 0x1000);
        table = (snp_cpuid_page *)(memory.base + 0x2000);
        secrets = memory.base + 0x4000;
        record = (setup_data_record *)memory.base;
    }
    // An SEV-SNP guest with a valid blob in a type-7 record.
    void snp_with_blob(uint32_t entries = 3)
    {
        fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        *blob = {0x45444d41, 0, (uint64_t)(uintptr_t)secrets, 0x1000, 0, (uint64_t)(uintptr_t)table, 0x1000, 0};
        // The count may exceed the three entries filled in below; BadBlobsAndTables uses that with
        // 64. The leaves 0xd and 0x80000021 in the first two entries become the range limits that
        // SnpWithBlob checks.
        table->count = entries;
        table->entries[0] = {0, 0, 0, 0, 0xd, 1, 2, 3, 0};
        table->entries[1] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};
        table->entries[2] = {0x8000001f, 0, 0, 0, 0x1b, 0x402f, 0, 0, 0};
        record->next = 0;
        record->type = 7;
        record->len = 4;
        uint32_t address = (uint32_t)(uintptr_t)blob;
        memcpy(record->data, &address, 4);
        block.hdr.setup_data = (uint64_t)(uintptr_t)record;
    }
    // A halt alone is not enough: the hypervisor must also have received a termination request
    // with exactly this set and code.
    bool terminates_with(uint32_t set, uint32_t code)
    {
        bool halted = fake_runs_into_halt([&] { detect_and_init_sev_guest(&block); });
        return halted && hv.terminated && hv.termination_set == set && hv.termination_code == code;
    }

    low_memory memory{0x8000};
    sev_hypervisor hv;
    zero_page block;
    cc_blob *blob;
    snp_cpuid_page *table;
    uint8_t *secrets;
    setup_data_record *record;
};

TEST_F(SevBringUp, MachineWithoutSev)
{
    fake_cpuid_set(0x8000001f, 0, {0, 0, 0, 0});
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(block.cc_blob_address, 0u);
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_EQ(sev_status_copy, 0u);
    EXPECT_EQ(fake.msrs.count(MSR_SEV_STATUS), 1u) << "preset, never read";
    EXPECT_EQ(hv.msr_requests.size(), 0u);
    // The highest extended leaf is now one below 0x8000001f, so that leaf must not be relied on.
    // The call also shows that a null block is accepted.
    fake_cpuid_set(0x80000000, 0, {0x8000001e, 0, 0, 0});
    detect_and_init_sev_guest(nullptr);
    EXPECT_EQ(memory_encryption_mask, 0u);
}

TEST_F(SevBringUp, ProcessorThatOnlyLooksLikeSev)
{
    // CPUID reports SEV, the status register does not (an emulator's CPU model).
    snp_with_blob();
    fake.msrs[MSR_SEV_STATUS] = 0;
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(block.cc_blob_address, 0u);
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_EQ(cpuid_page_copy.count, 0u) << "no blob is looked at";
    EXPECT_TRUE(fake.rmpadjust_addresses.empty());
}

TEST_F(SevBringUp, PlainSevAndSevEs)
{
    fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV;
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(memory_encryption_mask, 1ull << 47);
    EXPECT_EQ(ghcb_protocol_version, 0) << "no negotiation without SEV-ES";
    EXPECT_TRUE(hv.msr_requests.empty());

    fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(hv.msr_requests, std::vector<uint64_t>{0x002});
    EXPECT_TRUE(fake.rmpadjust_addresses.empty()) << "SEV-ES never asks for its VMPL";
}

TEST_F(SevBringUp, ProtocolVersions)
{
    struct row {
        // The guest takes the highest version both sides know, out of 1 and 2: the range 1 to 5
        // gives 2, 1 to 1 gives 1, while 3 to 5 has nothing in common and terminates.
        uint16_t min, max;
        int want;  // the version, or -1 for termination (0, 1)
    } rows[] = {{1, 5, 2}, {1, 2, 2}, {1, 1, 1}, {2, 2, 2}, {3, 5, -1}, {0, 0, -1}, {1, 0, -1}};
    for (const row &r : rows) {
        hv = sev_hypervisor{};
        hv.version_min = r.min;
        hv.version_max = r.max;
        ghcb_protocol_version = 0;
        fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        if (r.want < 0) {
            EXPECT_TRUE(terminates_with(0, 1)) << r.min << "-" << r.max;
        } else {
            detect_and_init_sev_guest(&block);
            EXPECT_EQ(ghcb_protocol_version, r.want) << r.min << "-" << r.max;
        }
    }
    hv = sev_hypervisor{};
    hv.wrong_response_codes = true;
    EXPECT_TRUE(terminates_with(0, 1));
}

TEST_F(SevBringUp, SnpWithBlob)
{
    snp_with_blob();
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(block.cc_blob_address, (uint32_t)(uintptr_t)blob);
    EXPECT_EQ(cpuid_page_copy.count, 3u);
    EXPECT_EQ(max_standard_leaf, 0xdu);
    EXPECT_EQ(max_extended_leaf, 0x80000021u);
    EXPECT_EQ(max_hypervisor_leaf, 0u);
    EXPECT_EQ(memory_encryption_mask, 1ull << 47);
    EXPECT_EQ(guest_vmpl, 0);
    EXPECT_EQ(snp_cc_blob_address, (uint64_t)(uintptr_t)blob);
    EXPECT_EQ(snp_cpuid_table_address, (uint64_t)(uintptr_t)table);
    // Order matters: first the version query (0x002), then the feature query (0x080), as SEV-SNP
    // needs version 2.
    EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{0x002, 0x080}));
    EXPECT_EQ(fake.rmpadjust_addresses.size(), 2u);
}

TEST_F(SevBringUp, BlobFromTheEfiTableAbove4GiB)
{
    // The blob and its table in ordinary (high) memory, named by the EFI configuration
    // table, which wins over the type-7 record.
    snp_with_blob();
    std::vector<uint8_t> high(0x4000, 0);
    ASSERT_GT((uint64_t)(uintptr_t)high.data(), 0xffffffffu);
    // Copies just the blob; its table and secrets pointers still lead to the low memory. The
    // record also still names the low blob, so snp_cc_blob_address tells which source won.
    memcpy(high.data(), blob, sizeof(*blob));
    uint8_t system_table[0x78] = {};
    efi_config_entry64 entry = {{0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}},
                                (uint64_t)(uintptr_t)high.data()};
    uint64_t count = 1, tables = (uint64_t)(uintptr_t)&entry;
    memcpy(system_table + EFI_SYSTEM_TABLE64_TABLE_COUNT, &count, 8);
    memcpy(system_table + EFI_SYSTEM_TABLE64_TABLES, &tables, 8);
    memcpy(&block.efi.loader_tag, "EL64", 4);
    uint64_t st = (uint64_t)(uintptr_t)system_table;
    block.efi.system_table_low = (uint32_t)st;
    block.efi.system_table_high = (uint32_t)(st >> 32);
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(snp_cc_blob_address, (uint64_t)(uintptr_t)high.data());
    EXPECT_EQ(block.cc_blob_address, 0u) << "never written truncated";
    EXPECT_EQ(cpuid_page_copy.count, 3u);
}

TEST_F(SevBringUp, SnpWithoutBlobIsNoFailure)
{
    snp_with_blob();
    // Cuts the chain at its head: the blob is still in memory but nothing leads to it. The
    // encryption mask does not depend on the blob and must be set all the same.
    block.hdr.setup_data = 0;
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(block.cc_blob_address, 0u);
    EXPECT_EQ(cpuid_page_copy.count, 0u);
    EXPECT_EQ(memory_encryption_mask, 1ull << 47);
}

// The first type-7 record decides, even with address 0; a search that went on would find the valid
// second one and copy its table.
TEST_F(SevBringUp, TypeSevenRecordWithAddressZeroMeansNoBlob)
{
    snp_with_blob();
    // A second, valid type-7 record behind a first one of address 0.
    setup_data_record *second = (setup_data_record *)(memory.base + 0x800);
    *second = *record;
    memcpy(second->data, record->data, 4);
    uint32_t zero = 0;
    memcpy(record->data, &zero, 4);
    record->next = (uint64_t)(uintptr_t)second;
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(block.cc_blob_address, 0u);
    EXPECT_EQ(cpuid_page_copy.count, 0u);
}

TEST_F(SevBringUp, BadBlobsAndTables)
{
    // Each row starts from a valid blob and table and breaks one field, so the code belongs to
    // that field alone. The limits are tested at their edges: 0xfff is one byte short of 0x1000,
    // and counts 0 and 65 fail where 64 passes below.
    struct row {
        const char *what;
        void (*spoil)(cc_blob *, snp_cpuid_page *);
        uint32_t set, code;
    } rows[] = {
        {"magic", [](cc_blob *b, snp_cpuid_page *) { b->magic = 0x45444d42; }, 0, 2},
        {"no table", [](cc_blob *b, snp_cpuid_page *) { b->cpuid_table_address = 0; }, 1, 4},
        {"short table", [](cc_blob *b, snp_cpuid_page *) { b->cpuid_table_length = 0xfff; }, 1, 4},
        {"count 0", [](cc_blob *, snp_cpuid_page *t) { t->count = 0; }, 1, 4},
        {"count 65", [](cc_blob *, snp_cpuid_page *t) { t->count = 65; }, 1, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        snp_with_blob();
        r.spoil(blob, table);
        EXPECT_TRUE(terminates_with(r.set, r.code));
    }
    hv = sev_hypervisor{};
    snp_with_blob(64);
    detect_and_init_sev_guest(&block);
    EXPECT_EQ(cpuid_page_copy.count, 64u) << "64 entries are accepted";
}

TEST_F(SevBringUp, BlobWithoutSnpInTheStatusStopsBeforeRmpadjust)
{
    // RMPADJUST is an SEV-SNP instruction, so a blob that contradicts the status register must
    // stop the guest before one is executed and before the table is copied.
    snp_with_blob();
    fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    EXPECT_TRUE(fake_runs_into_halt([&] { detect_and_init_sev_guest(&block); }));
    EXPECT_TRUE(fake.rmpadjust_addresses.empty());
    EXPECT_EQ(cpuid_page_copy.count, 0u);
}

TEST_F(SevBringUp, SnpHypervisorChecks)
{
    snp_with_blob();
    hv.version_max = 1;
    EXPECT_TRUE(terminates_with(0, 2)) << "SEV-SNP needs version 2";
    hv = sev_hypervisor{};
    hv.features = 0;
    EXPECT_TRUE(terminates_with(0, 2)) << "no SEV-SNP feature";
}

TEST_F(SevBringUp, SvsmFromTheSecretsPage)
{
    // At every lower level the probe of VMPL 0 fails, whatever the level.
    for (uint8_t level = 1; level <= 3; level++) {
        SCOPED_TRACE(level);
        guest_state_reset();
        snp_with_blob();
        fake.vmpl = level;
        uint64_t size = 0x100000, area = 0x7f000;
        // In the secrets page the SVSM's size is at 0x148, its calling area at 0x150 and the
        // guest's level at 0x15c.
        memcpy(secrets + 0x148, &size, 8);
        memcpy(secrets + 0x150, &area, 8);
        secrets[0x15c] = level;
        detect_and_init_sev_guest(&block);
        EXPECT_EQ(guest_vmpl, level);
        EXPECT_EQ(svsm_calling_area, area);
        EXPECT_EQ(svsm_calling_area_phys, area);
        // Entry 2 is leaf 0x8000001f. Bit 28 is added in the copy, so later lookups there find it:
        // 0x1b becomes 0x1000001b.
        EXPECT_EQ(cpuid_page_copy.entries[2].eax, 0x1bu | 1u << 28) << "CPUID reports the SVSM";
    }

    // Each row departs from a working setup in one value and gets its own code. The last one
    // leaves the secrets page intact and takes 0x20 out of the features, 0x21 to 0x1.
    struct row {
        const char *what;
        uint64_t size, area;
        uint8_t level;
        uint32_t secrets_length;
        uint64_t features;
        uint32_t code;
    } rows[] = {
        {"secrets page length", 0x100000, 0x7f000, 2, 0x2000, 0x21, 6},
        {"no SVSM", 0, 0x7f000, 2, 0x1000, 0x21, 7},
        {"level 0", 0x100000, 0x7f000, 0, 0x1000, 0x21, 8},
        {"calling area alignment", 0x100000, 0x7f008, 2, 0x1000, 0x21, 9},
        {"hypervisor without SVSM support", 0x100000, 0x7f000, 2, 0x1000, 0x1, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hv = sev_hypervisor{};
        hv.features = r.features;
        guest_state_reset();
        snp_with_blob();
        fake.vmpl = 2;
        blob->secrets_length = r.secrets_length;
        memcpy(secrets + 0x148, &r.size, 8);
        memcpy(secrets + 0x150, &r.area, 8);
        secrets[0x15c] = r.level;
        EXPECT_TRUE(terminates_with(1, r.code));
    }
}

TEST_F(SevBringUp, UnsupportedFeatureBits)
{
    EXPECT_EQ(sev_status_unsupported_bits(0x7 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000 | 0x800000), 0u);
    EXPECT_EQ(sev_status_unsupported_bits(0x7 | 0x8), 0x8u);
    // 0x3 lacks 0x4, the SEV-SNP bit, so bit 0x8 is not reported this time.
    EXPECT_EQ(sev_status_unsupported_bits(0x3 | 0x8 | 0x10000000), 0u) << "without SEV-SNP";

    // The refusal goes through the GHCB, set up for it.
    int (*ok)(uint64_t) = [](uint64_t) { return 0; };
    // Hooks for the GHCB setup; they are global, so the end of the test empties them again.
    sev_paging = {ok, ok, ok, nullptr};
    sev_status_copy = 0x7 | 0x8;
    ghcb_protocol_version = 2;
    EXPECT_TRUE(fake_runs_into_halt([] { snp_reject_unsupported_features(); }));
    EXPECT_TRUE(hv.terminated);
    EXPECT_EQ(hv.ghcb_termination_info, 0x20u);
    EXPECT_EQ(hv.ghcb_termination_bits, 0x8u);
    // Version 1 cannot carry it.
    hv = sev_hypervisor{};
    active_ghcb = 0;
    ghcb_protocol_version = 1;
    EXPECT_TRUE(fake_runs_into_halt([] { snp_reject_unsupported_features(); }));
    EXPECT_EQ(hv.termination_code, 2u);
    // Everything handled: nothing happens.
    hv = sev_hypervisor{};
    sev_status_copy = 0x7 | 0x800000;
    snp_reject_unsupported_features();
    EXPECT_FALSE(hv.terminated);
    sev_paging = {};
}

TEST_F(SevBringUp, StatusReadOnlyWhenCpuidReportsSev)
{
    fake.msrs[MSR_SEV_STATUS] = 0x7;
    EXPECT_EQ(read_sev_status_msr(), 0x7u);
    // EAX bit 1 reports SEV: 0x1b has it, 0x1 does not. The answer has to be 0 although the
    // register still holds 0x7.
    fake_cpuid_set(0x8000001f, 0, {0x1, 0, 0, 0});
    EXPECT_EQ(read_sev_status_msr(), 0u);
}

TEST_F(SevBringUp, SnpProbe)
{
    fake.msrs[MSR_SEV_STATUS] = 0x3;
    // A negative answer is not kept, so the probe after the status change can still turn positive;
    // a positive one is kept, as the last call shows.
    EXPECT_FALSE(snp_probe());
    EXPECT_FALSE(snp_probe());
    EXPECT_EQ(snp_active_cache, 0);
    fake.msrs[MSR_SEV_STATUS] = 0x7;
    // With bit 28 set the calling area comes from an MSR, here 0x8000, and guest_vmpl becomes 0xff
    // rather than an exact level.
    fake_cpuid_set(0x8000001f, 0, {0x1b | 1u << 28, 0x2f, 0, 0});
    fake.msrs[0xc001f000] = 0x8000;
    EXPECT_TRUE(snp_probe());
    EXPECT_EQ(guest_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area, 0x8000u);
    fake.msrs[MSR_SEV_STATUS] = 0;  // cached from now on
    EXPECT_TRUE(snp_probe());
}

TEST_F(SevBringUp, MapBootTablesFromTheSavedAddresses)
{
    // Static so that the hook, a lambda without captures, can reach it; it therefore survives a
    // repeated run of the test and is cleared first.
    static std::vector<std::pair<uint64_t, uint64_t>> mapped;
    mapped.clear();
    sev_paging.map_range = [](uint64_t start, uint64_t end) { mapped.push_back({start, end}); };
    snp_with_blob();
    detect_and_init_sev_guest(&block);
    block.cc_blob_address = 0;   // what the block says does not matter
    memory_encryption_mask = 0;  // nothing to verify
    map_snp_boot_tables(0x1000);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].first, (uint64_t)(uintptr_t)blob);
    EXPECT_EQ(mapped[0].second, (uint64_t)(uintptr_t)blob + 0x28);
    EXPECT_EQ(mapped[1].first, (uint64_t)(uintptr_t)table);
    EXPECT_EQ(mapped[1].second, (uint64_t)(uintptr_t)table + 0x1000);
    sev_paging = {};
}

TEST_F(SevBringUp, EncryptionCheck64)
{
    fake.cr3 = 0x5000;
    fake.cr4 = 0x80 | 0x20;
    EXPECT_EQ(verify_encryption_bit_64(0x9000), 0x9000u);
    EXPECT_TRUE(fake.cr3_writes.empty()) << "no mask: nothing touched";
    EXPECT_EQ(fake.rdrand_calls, 0);

    memory_encryption_mask = 1ull << 47;
    sev_status_copy = 1;
    // RDRAND fails twice and delivers at the third try, hence three calls. The check loads the new
    // page table at 0x9000, then goes back to the old one at 0x5000.
    fake.rdrand_failures = 2;
    fake.rdrand_value = 0x1234;
    EXPECT_EQ(verify_encryption_bit_64(0x9000), 0x9000u);
    EXPECT_EQ(fake.rdrand_calls, 3);
    EXPECT_EQ(fake.cr3_writes, (std::vector<uint64_t>{0x9000, 0x5000}));
    EXPECT_EQ(fake.cr4, 0xa0u) << "CR4 restored";
    EXPECT_EQ(encryption_check_scratch, 0x1234u);
}

}  // namespace
