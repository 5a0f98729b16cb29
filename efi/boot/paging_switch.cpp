#include "efi/boot/paging_switch.h"

#include "arch/cpu.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "guest/sev.h"
#include "paging/identity_map.h"
#include "paging/paging_depth.h"
#include "runtime/string_routines.h"

uint64_t stub_trampoline;

const uint64_t switch_gdt[3] = {
    0,
    0x00cf9b000000ffffull,  // 0x08: flat 32-bit code
    0x00af9b000000ffffull,  // 0x10: flat 64-bit code
};
static_assert(DEPTH_SWITCH_CODE32 == 0x08 && DEPTH_SWITCH_CODE64 == 0x10);

static bool processor_offers_la57()
{
    if (arch_cpuid(0, 0).eax <= 6)
        return false;
    return (arch_cpuid(7, 0).ecx & CPUID_7_ECX_LA57) != 0;
}

efi_status efi_setup_5level_paging()
{
    if (!firmware_is_64bit || !processor_offers_la57())
        return EFI_SUCCESS;
    uint64_t t = 0;
    efi_status status = alloc_pages_below(STUB_TRAMPOLINE_SIZE, &t, 0xffffffffull);
    if (status != EFI_SUCCESS)
        return status;
    uint8_t *code = (uint8_t *)(uintptr_t)t;
    boot::memcpy(code, depth_switch_trampoline, DEPTH_SWITCH_CODE_SIZE);
    stub_trampoline = t;
    boot::memset(code + DEPTH_SWITCH_CODE_SIZE, STUB_TRAMPOLINE_FILL, PAGE_SIZE_4K - DEPTH_SWITCH_CODE_SIZE);
    uint32_t target;
    boot::memcpy(&target, code + trampoline_patch_offset, sizeof target);
    target += (uint32_t)t;
    boot::memcpy(code + trampoline_patch_offset, &target, sizeof target);
    protect_code_range(t, PAGE_SIZE_4K);
    return EFI_SUCCESS;
}

void efi_switch_paging_depth()
{
    bool la57 = (arch_read_cr4() & CR4_LA57) != 0;
    if ((opt_no5lvl != 0) != la57)
        return;
    if (!stub_trampoline)
        return;
    uint64_t current = arch_read_cr3() & physical_address_mask & ~memory_encryption_mask & ~0xfffull;
    uint64_t *spare = (uint64_t *)(uintptr_t)(stub_trampoline + STUB_TRAMPOLINE_TABLE_OFFSET);
    uint64_t new_top;
    if (!la57) {
        boot::memset(spare, 0, PAGE_SIZE_4K);
        spare[0] = current | PTE_TABLE_FLAGS_WITH_USER;
        new_top = (uint64_t)(uintptr_t)spare;
    } else {
        // As on the boot-loader road, the encryption bit goes from this address too: it is
        // loaded into CR3 with paging off.
        new_top = *(const uint64_t *)(uintptr_t)current & physical_address_mask & ~memory_encryption_mask & ~0xfffull;
        if (new_top > 0xffffffffull) {
            boot::memcpy(spare, (const void *)(uintptr_t)new_top, PAGE_SIZE_4K);
            new_top = (uint64_t)(uintptr_t)spare;
        }
    }
    efi_run_depth_switch(stub_trampoline, new_top);
}
