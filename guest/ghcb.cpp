#include "guest/ghcb.h"

#include "arch/cpu.h"
#include "arch/processor.h"
#include "guest/opcode_tables.h"
#include "guest/sev.h"
#include "runtime/cpu_features.h"
#include "runtime/messages.h"
#include "runtime/string_routines.h"

namespace {

constexpr uint64_t PAGE_MASK = ~uint64_t(0xfff);

uint64_t ghcb_page_address()
{
    return (uint64_t)(uintptr_t)&ghcb_page;
}

}  // namespace

alignas(4096) ghcb ghcb_page;
uint64_t active_ghcb;

uint64_t ghcb_msr_exchange(uint64_t request)
{
    arch_write_msr(MSR_GHCB, request);
    arch_vmgexit();
    return arch_read_msr(MSR_GHCB);
}

void request_termination(uint32_t set, uint32_t code)
{
    arch_write_msr(MSR_GHCB, GHCB_MSR_TERMINATE_REQUEST | uint64_t(set) << 12 | uint64_t(code) << 16);
    arch_vmgexit();
    arch_halt_forever();
}

bool ghcb_setup()
{
    uint64_t page = ghcb_page_address();
    if (!sev_paging.mark_unencrypted || sev_paging.mark_unencrypted(page) != 0)
        return false;
    // Cleared after the mapping changes, so the zeros are written unencrypted and the hypervisor
    // sees them as zeros.
    boot::memset(&ghcb_page, 0, sizeof(ghcb_page));
    // The decoder's tables are reached through references only code can write; the #VC
    // handler decodes only with a GHCB, so this is the one place that needs them.
    fill_opcode_table_refs();
    active_ghcb = page;
    if (sev_status_copy & SEV_STATUS_SEV_SNP) {
        uint64_t response = ghcb_msr_exchange(page | GHCB_MSR_REGISTER_REQUEST);
        // The page is 4096-aligned, which leaves the low 12 bits for the code. The reply has to
        // carry the same page frame back.
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_REGISTER_RESPONSE || (response >> 12) != (page >> 12))
            request_termination(SEV_TERM_SET_BOOT, SEV_TERM_GHCB_REGISTRATION);
    }
    return true;
}

int ghcb_call(ghcb *g, vc_context *context, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2)
{
    g->usage_code = 0;
    g->request_version = ghcb_protocol_version;
    g->exit_code = exit_code;
    g->exit_info_1 = exit_info_1;
    g->exit_info_2 = exit_info_2;
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_code));
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_1));
    ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_2));
    arch_write_msr(MSR_GHCB, (uint64_t)(uintptr_t)g);
    arch_vmgexit();

    uint32_t result = (uint32_t)g->exit_info_1;
    if (result == 0)
        return GHCB_OK;
    if (result != 1)
        return GHCB_HV_ERROR;
    // An event the hypervisor asks the guest to take: only #GP and #UD, as exceptions, and
    // only when its valid bit (31) is set.
    uint64_t event = g->exit_info_2;
    if (!(event & 0x80000000u))
        return GHCB_HV_ERROR;
    uint64_t vector = event & 0xff, type = (event >> 8) & 7;
    if ((vector != 13 && vector != 6) || type != 3 || !context)
        return GHCB_HV_ERROR;
    context->vector = vector;
    if (event & 0x800)
        context->error_code = event >> 32;
    return GHCB_EXCEPTION;
}

bool is_ghcb_page_address(uint64_t address)
{
    return (address & PAGE_MASK) == ghcb_page_address();
}

void ghcb_page_teardown()
{
    if (!active_ghcb)
        return;
    if (!cpu_feature_present(CPU_FEATURE_RDRAND))
        fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    // Cleared before the mapping changes, so code that tests active_ghcb stops using the page
    // first, and a second teardown returns at once.
    active_ghcb = 0;
    uint64_t page = ghcb_page_address();
    if (!sev_paging.mark_encrypted || sev_paging.mark_encrypted(page) != 0)
        fatal_error("Can't map GHCB page encrypted");
    // With the page unmapped, a stray later access faults instead of going unnoticed.
    if (!sev_paging.mark_not_present || sev_paging.mark_not_present(page) != 0)
        fatal_error("Can't unmap GHCB page");
}
