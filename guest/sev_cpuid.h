#pragma once
// CPUID in SEV-ES and SEV-SNP guests, where the instruction raises #VC: answered from the
// copy of the firmware's CPUID table with a few values of the running processor filled in,
// or by the hypervisor through the GHCB or, without one, the GHCB MSR protocol.

#include <stdint.h>

#include "guest/ghcb.h"

struct cpuid_request {
    uint32_t leaf;
    uint32_t subleaf;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

constexpr int CPUID_NO_TABLE = -95;
constexpr int CPUID_BAD_RESPONSE = -5;

// True for the leaves whose sub-leaf selects the answer.
bool cpuid_leaf_has_subleaf(uint32_t leaf);

// The four registers one at a time through the MSR protocol: 0, -22 for a sub-leaf the
// protocol cannot carry, -5 for a malformed response.
int cpuid_via_msr_protocol(cpuid_request *request);

// The four registers from the hypervisor: through g, or the MSR protocol when g is null.
// Ends the guest with (1, 5) on any failure, so it returns only with results.
void cpuid_via_hypervisor(ghcb *g, vc_context *context, cpuid_request *request);

// The answer of the CPUID table copy with its fix-ups (which ask the hypervisor through g
// and context, or the MSR protocol): 0, -22 when it cannot be answered as asked, -95
// without a table.
int snp_cpuid_lookup(ghcb *g, vc_context *context, cpuid_request *request);
