#include "guest/page_state.h"

#include "arch/cpu.h"
#include "arch/processor.h"
#include "guest/ghcb.h"
#include "guest/sev.h"
#include "runtime/cpu_features.h"
#include "runtime/print.h"

namespace {

constexpr uint64_t PAGE_STATE_PRIVATE = 1;
constexpr uint64_t PAGE_STATE_SHARED = 2;
constexpr uint64_t FRAME_MASK = 0xffffffffff000;
constexpr uint64_t SVSM_PVALIDATE = 1;  // core protocol 0, call 1
constexpr uint64_t SVSM_INCOMPLETE = 0x80000000;
constexpr uint64_t SVSM_BUSY = 0x80000007;
constexpr uint64_t EXIT_RUN_AT_VMPL = 0x80000018;

// The SVSM calling area: pending flag at 0, the PVALIDATE request at 8, its entries at 16.
constexpr uint64_t CALLING_AREA_REQUEST = 8;
constexpr uint64_t CALLING_AREA_ENTRY = 16;

void page_state_change(uint64_t address, uint64_t operation)
{
    uint64_t saved = arch_read_msr(MSR_GHCB);
    uint64_t response = ghcb_msr_exchange((address & FRAME_MASK) | operation << 52 | GHCB_MSR_PAGE_STATE_REQUEST);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_PAGE_STATE_RESPONSE || (response >> 32) != 0)
        request_termination(SEV_TERM_SET_BOOT, SEV_TERM_PAGE_STATE);
    arch_write_msr(MSR_GHCB, saved);
}

[[noreturn]] void validation_failed()
{
    request_termination(SEV_TERM_SET_BOOT, SEV_TERM_VALIDATION);
}

// One call of the SVSM; returns its RAX.
uint64_t svsm_attempt()
{
    volatile uint8_t *area = (volatile uint8_t *)(uintptr_t)svsm_calling_area;
    uint64_t request = svsm_calling_area_phys + CALLING_AREA_REQUEST;
    uint64_t result;
    if (active_ghcb) {
        ghcb *g = (ghcb *)(uintptr_t)active_ghcb;
        ghcb_clear_request(g);
        g->request_version = ghcb_protocol_version;
        g->usage_code = 0;
        g->exit_code = EXIT_RUN_AT_VMPL;
        g->exit_info_1 = 0;
        g->exit_info_2 = 0;
        ghcb_mark_valid(g, GHCB_VALID_BIT(exit_code));
        ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_1));
        ghcb_mark_valid(g, GHCB_VALID_BIT(exit_info_2));
        arch_write_msr(MSR_GHCB, active_ghcb);
        area[0] = 1;
        result = arch_svsm_call(SVSM_PVALIDATE, request, 0, 0, 0);
        if (__atomic_exchange_n(&area[0], 0, __ATOMIC_SEQ_CST) != 0)
            validation_failed();
        uint32_t status = (uint32_t)g->exit_info_1;
        if (status == 1) {
            uint64_t event = g->exit_info_2, vector = event & 0xff, type = (event >> 8) & 7;
            if ((event & 0x80000000u) && (vector == 13 || vector == 6) && type == 3)
                fatal_error_formatted("SNP: Hypervisor requested exception\n");
        }
        if (status != 0)
            validation_failed();
    } else {
        uint64_t saved = arch_read_msr(MSR_GHCB);
        arch_write_msr(MSR_GHCB, GHCB_MSR_VMPL_REQUEST);
        area[0] = 1;
        result = arch_svsm_call(SVSM_PVALIDATE, request, 0, 0, 0);
        uint8_t pending = __atomic_exchange_n(&area[0], 0, __ATOMIC_SEQ_CST);
        uint64_t response = arch_read_msr(MSR_GHCB);
        arch_write_msr(MSR_GHCB, saved);
        if (pending || (response & GHCB_MSR_CODE_MASK) != GHCB_MSR_VMPL_RESPONSE || (response >> 32) != 0)
            validation_failed();
    }
    return result;
}

}  // namespace

void validate_page(uint64_t address, uint64_t physical_address, bool validate)
{
    if (guest_vmpl == 0) {
        bool unchanged = false;
        if (arch_pvalidate(address, 0, validate ? 1 : 0, &unchanged) != 0 || unchanged)
            validation_failed();
    } else {
        uint64_t flags = arch_read_flags();
        arch_write_flags(flags & ~EFLAGS_INTERRUPT);
        volatile uint8_t *area = (volatile uint8_t *)(uintptr_t)svsm_calling_area;
        *(volatile uint32_t *)(area + CALLING_AREA_REQUEST) = 1;  // one entry, none done yet
        *(volatile uint64_t *)(area + CALLING_AREA_ENTRY) =
            (physical_address & ~uint64_t(0xfff)) | uint64_t(validate ? 1 : 0) << 2;
        for (;;) {
            uint64_t result = svsm_attempt();
            if (result == 0)
                break;
            if (result != SVSM_INCOMPLETE && result != SVSM_BUSY)
                validation_failed();
        }
        if (flags & EFLAGS_INTERRUPT)
            arch_write_flags(arch_read_flags() | EFLAGS_INTERRUPT);
    }
    // Without coherent encrypted-memory caching, touch the page's first and last byte so no
    // stale line of its old state survives.
    if (validate && !cpu_feature_present(CPU_FEATURE_8000001F_EBX31)) {
        (void)*(volatile uint8_t *)(uintptr_t)address;
        (void)*(volatile uint8_t *)(uintptr_t)(address + 0xfff);
    }
}

void make_page_private(uint64_t page)
{
    if (!(sev_status_copy & SEV_STATUS_SEV_SNP))
        return;
    // The hypervisor must assign the page first, as only an assigned page can be validated.
    // Passing page as both addresses requires an identity mapping.
    page_state_change(page, PAGE_STATE_PRIVATE);
    validate_page(page, page, true);
}

void make_page_shared(uint64_t page)
{
    if (!(sev_status_copy & SEV_STATUS_SEV_SNP))
        return;
    // Rescinding comes first, while the page still belongs to the guest.
    validate_page(page, page, false);
    page_state_change(page, PAGE_STATE_SHARED);
}

void snp_validate_range(uint64_t start, uint64_t end)
{
    for (uint64_t address = start; address < end; address += 0x1000) {
        page_state_change(address, PAGE_STATE_PRIVATE);
        validate_page(address, address, true);
        // Adding 0x1000 to 0xfffffffffffff000 would wrap to 0, and the loop would start over from
        // the bottom of memory.
        if (address > UINT64_MAX - 0x1000)
            break;  // the last page of the address space
    }
}
