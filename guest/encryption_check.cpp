#include "guest/encryption_check.h"

#include "arch/cpu.h"
#include "arch/processor.h"
#include "guest/sev.h"

namespace {

constexpr uint64_t UNUSABLE_STACK = 0xfffffffffffff000;

}  // namespace

BOOT_MOVED_DATA uint64_t encryption_check_scratch = 0;

uint64_t verify_encryption_bit_64(uint64_t top_table)
{
    if (!memory_encryption_mask || !sev_status_copy)
        return top_table;
    // Without global pages, loading CR3 drops every cached translation.
    uint64_t cr4 = arch_read_cr4();
    arch_write_cr4(cr4 & ~CR4_PGE);
    uint64_t value;
    // RDRAND can come up empty for a moment, so it is retried until it delivers.
    while (!arch_rdrand64(&value)) {
    }
    volatile uint64_t *scratch = &encryption_check_scratch;
    *scratch = value;
    uint64_t cr3 = arch_read_cr3();
    arch_write_cr3(top_table);
    uint64_t read_back = *scratch;
    // The old tables return before CR4 does, so global pages are off during both switches.
    arch_write_cr3(cr3);
    arch_write_cr4(cr4);
    if (read_back != value)
        arch_halt_forever_on_stack(UNUSABLE_STACK);
    return top_table;
}
