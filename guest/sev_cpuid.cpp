/*
 * Fills the register fields of a cpuid_request, from cpuid_page_copy where there is one.
 * snp_cpuid_lookup copies the matching row, or zeroes the answer, then patches in values that
 * differ per processor or follow the current CR4, XCR0 and XSS. The per-processor values come
 * through cpuid_via_hypervisor, which uses the GHCB or, with a null g, one MSR exchange per
 * register. The table copy and the leaf limits must be set before the first lookup: a count of 0
 * yields CPUID_NO_TABLE and leaves the choice of another source to the caller.
 */
#include "guest/sev_cpuid.h"

#include "arch/cpu.h"
#include "arch/processor.h"
#include "guest/sev.h"
#include "runtime/status.h"

namespace {

constexpr uint64_t SUBLEAF_LEAVES = 0x10e195a890;  // bit n: leaf n, for leaves 4 to 0x24
constexpr uint32_t XSAVE_LEGACY_AND_HEADER = 0x240;

// XGETBV raises an invalid-opcode exception while CR4.OSXSAVE is clear, so the value is then taken
// as 1, x87 state alone.
uint64_t current_xcr0()
{
    return (arch_read_cr4() & CR4_OSXSAVE) ? arch_xgetbv(0) : 1;
}

// Asks into a separate request, so that callers can merge single bit fields into the values they
// already took from the table.
cpuid_request ask_hypervisor(ghcb *g, vc_context *context, uint32_t leaf, uint32_t subleaf)
{
    cpuid_request r = {leaf, subleaf, 0, 0, 0, 0};
    cpuid_via_hypervisor(g, context, &r);
    return r;
}

// EBX of leaf 0xd sub-leaf 0 or 1: the size of the XSAVE area for the features in use.
int xsave_area_size(cpuid_request *request)
{
    uint64_t features = current_xcr0();
    bool compacted = false;
    // Sub-leaf 1 relies on request->eax already holding the table's feature bits, which
    // snp_cpuid_lookup copies in first. XSS components count only with XSAVES.
    if (request->subleaf == 1) {
        if (request->eax & (1u << 3)) {  // XSAVES
            features |= arch_read_msr(MSR_XSS);
            compacted = true;
        } else if (request->eax & (1u << 1)) {  // XSAVEC
            compacted = true;
        } else {
            return BOOT_STATUS_INVALID;
        }
    }
    uint64_t size = XSAVE_LEGACY_AND_HEADER, seen = 0;
    for (uint32_t i = 0; i < cpuid_page_copy.count && i < SNP_CPUID_ENTRIES; i++) {
        const snp_cpuid_entry &e = cpuid_page_copy.entries[i];
        if (e.leaf_in != 0xd || e.subleaf_in < 2 || e.subleaf_in > 63)
            continue;
        uint64_t bit = 1ull << e.subleaf_in;
        // A repeated sub-leaf is skipped, or the compacted sum would count it twice.
        if (!(features & bit) || (seen & bit))
            continue;
        seen |= bit;
        // The compacted form adds sizes up, the standard form takes the furthest end. One
        // component of 0x100 bytes at offset 0x400 gives 0x240 + 0x100 = 0x340 compacted, but
        // 0x500 in the standard form.
        if (compacted) {
            size += e.eax;
        } else {
            uint64_t end = uint64_t(e.eax) + e.ebx;
            size = end > size ? end : size;
        }
    }
    if ((features & ~uint64_t(3)) != seen)
        return BOOT_STATUS_INVALID;  // an enabled component has no entry
    request->ebx = (uint32_t)size;
    return 0;
}

bool entry_matches(const snp_cpuid_entry &e, const cpuid_request *request)
{
    if (e.leaf_in != request->leaf)
        return false;
    if (cpuid_leaf_has_subleaf(request->leaf) && e.subleaf_in != request->subleaf)
        return false;
    // The XSAVE size entries of sub-leaves 0 and 1 serve only the x87/SSE base state.
    if (request->leaf == 0xd && (e.subleaf_in == 0 || e.subleaf_in == 1))
        return (e.xcr0_value & ~uint64_t(2)) == 1 && e.xss_value == 0;
    return true;
}

}  // namespace

bool cpuid_leaf_has_subleaf(uint32_t leaf)
{
    // The range check also keeps the shift below 64. Leaf 0xd finds bit 13 set, so its sub-leaf
    // matters; leaf 1 lies below the range and gives false.
    if (leaf >= 4 && leaf <= 0x24)
        return (SUBLEAF_LEAVES >> leaf) & 1;
    return leaf == 0x8000001d;
}

int cpuid_via_msr_protocol(cpuid_request *request)
{
    if (cpuid_leaf_has_subleaf(request->leaf) && request->subleaf != 0)
        return BOOT_STATUS_INVALID;
    uint32_t *registers[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
    for (uint64_t reg = 0; reg < 4; reg++) {
        // The leaf fills the upper half and the register number bits 30 and 31, which leaves no
        // room for a sub-leaf. ECX of leaf 1 is asked for with 0x180000000 plus the request code.
        uint64_t response = ghcb_msr_exchange(uint64_t(request->leaf) << 32 | reg << 30 | GHCB_MSR_CPUID_REQUEST);
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESPONSE)
            return CPUID_BAD_RESPONSE;
        *registers[reg] = (uint32_t)(response >> 32);
    }
    return 0;
}

void cpuid_via_hypervisor(ghcb *g, vc_context *context, cpuid_request *request)
{
    if (!g) {
        if (cpuid_via_msr_protocol(request) != 0)
            request_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_HYPERVISOR);
        return;
    }
    g->rax = request->leaf;
    ghcb_mark_valid(g, GHCB_VALID_BIT(rax));
    g->rcx = request->subleaf;
    ghcb_mark_valid(g, GHCB_VALID_BIT(rcx));
    g->xcr0 = current_xcr0();
    ghcb_mark_valid(g, GHCB_VALID_BIT(xcr0));
    if (ghcb_call(g, context, 0x72, 0, 0) != GHCB_OK)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_HYPERVISOR);
    // The call can succeed without all four registers being supplied; one not marked valid must
    // not be read as an answer.
    if (!ghcb_is_valid(g, GHCB_VALID_BIT(rax)) || !ghcb_is_valid(g, GHCB_VALID_BIT(rbx)) ||
        !ghcb_is_valid(g, GHCB_VALID_BIT(rcx)) || !ghcb_is_valid(g, GHCB_VALID_BIT(rdx)))
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_HYPERVISOR);
    request->eax = (uint32_t)g->rax;
    request->ebx = (uint32_t)g->rbx;
    request->ecx = (uint32_t)g->rcx;
    request->edx = (uint32_t)g->rdx;
}

int snp_cpuid_lookup(ghcb *g, vc_context *context, cpuid_request *request)
{
    if (cpuid_page_copy.count == 0)
        return CPUID_NO_TABLE;
    uint32_t leaf = request->leaf;
    bool found = false;
    for (uint32_t i = 0; i < cpuid_page_copy.count && i < SNP_CPUID_ENTRIES; i++) {
        const snp_cpuid_entry &e = cpuid_page_copy.entries[i];
        if (entry_matches(e, request)) {
            request->eax = e.eax;
            request->ebx = e.ebx;
            request->ecx = e.ecx;
            request->edx = e.edx;
            found = true;
            break;
        }
    }
    if (!found) {
        // A leaf without a row still succeeds, with zeros. Only standard leaves within the limit
        // and 0x8000001e go on to the fix-ups below.
        request->eax = request->ebx = request->ecx = request->edx = 0;
        bool standard = leaf <= max_standard_leaf;
        bool extended_1e = leaf >= 0x80000000 && leaf <= max_extended_leaf && leaf == 0x8000001e;
        if (!standard && !extended_1e)
            return 0;
    }

    uint64_t cr4 = arch_read_cr4();
    switch (leaf) {
    case 1: {
        // The top byte of EBX is the initial APIC ID and EDX bit 9 the APIC flag, both tied to the
        // running processor; ECX bit 27 mirrors CR4.OSXSAVE.
        cpuid_request hv = ask_hypervisor(g, context, 1, request->subleaf);
        request->ebx = (request->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);
        request->edx = (request->edx & ~(1u << 9)) | (hv.edx & (1u << 9));
        if (cr4 & CR4_OSXSAVE)
            request->ecx |= 1u << 27;
        break;
    }
    case 7:
        request->ecx = (request->ecx & ~(1u << 4)) | ((cr4 & CR4_PKE) ? 1u << 4 : 0);
        break;
    case 0xb: {
        // EDX is this processor's x2APIC ID, the same for each sub-leaf, so sub-leaf 0 is asked
        // for: the MSR protocol refuses others.
        cpuid_request hv = ask_hypervisor(g, context, 0xb, 0);
        request->edx = hv.edx;
        break;
    }
    case 0xd:
        if (request->subleaf <= 1)
            return xsave_area_size(request);
        break;
    case 0x8000001e: {
        cpuid_request hv = ask_hypervisor(g, context, 0x8000001e, request->subleaf);
        request->eax = hv.eax;
        request->ebx = (request->ebx & ~0xffu) | (hv.ebx & 0xff);
        request->ecx = (request->ecx & ~0xffu) | (hv.ecx & 0xff);
        break;
    }
    }
    return 0;
}
