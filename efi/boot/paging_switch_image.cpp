#include "arch/cpu.h"
#include "efi/boot/paging_switch.h"

void efi_run_depth_switch(uint64_t trampoline, uint64_t new_top)
{
    // The firmware's GDT need not hold the trampoline's selectors; this one stays loaded
    // when the kernel is entered.
    descriptor_table_pointer gdt{sizeof switch_gdt - 1, (uint64_t)(uintptr_t)switch_gdt};
    arch_load_gdt(&gdt);
    ((void (*)(uint64_t))(uintptr_t)trampoline)(new_top);
}
