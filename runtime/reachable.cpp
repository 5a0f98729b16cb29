#include "runtime/reachable.h"

#include "arch/cpu.h"
#include "arch/processor.h"

BOOT_MOVED_DATA uint8_t reachable_physical_bits_cache = 0;

uint32_t reachable_physical_bits()
{
    if (reachable_physical_bits_cache == 0) {
        uint32_t bits = REACHABLE_DEFAULT_PHYSICAL_BITS;
        if (arch_cpuid(0x80000000u, 0).eax >= REACHABLE_ADDRESS_LEAF) {
            uint32_t reported = arch_cpuid(REACHABLE_ADDRESS_LEAF, 0).eax & 0xff;
            // A leaf that reports nothing sensible is treated as missing.
            if (reported >= 32)
                bits = reported > REACHABLE_MAX_PHYSICAL_BITS ? REACHABLE_MAX_PHYSICAL_BITS : reported;
        }
        reachable_physical_bits_cache = (uint8_t)bits;
    }
    return reachable_physical_bits_cache;
}

uint64_t reachable_end()
{
    uint32_t canonical =
        (arch_read_cr4() & CR4_LA57) ? REACHABLE_CANONICAL_BITS_5_LEVEL : REACHABLE_CANONICAL_BITS_4_LEVEL;
    uint32_t bits = reachable_physical_bits();
    return 1ull << (bits < canonical ? bits : canonical);
}

bool reachable_range(uint64_t start, uint64_t size)
{
    uint64_t end = reachable_end();
    if (start >= end)
        return false;
    return size <= end - start;
}
