/*
 * Wraps single machine instructions in stateless inline functions, so they can be called in
 * whatever order a report needs. Two generator macros stamp out the control-register and segment
 * readers, and the bit masks pick flags out of the values returned. Reading control registers or
 * MSRs and halting need ring 0; elsewhere they fault.
 */
#pragma once
// The probe kernel's own access to the processor: it is not part of the image, so it
// reads the machine state directly instead of through the image's seam.

#include <stdint.h>

#define PROBE_CR0_PE (1ull << 0)
#define PROBE_CR0_PG (1ull << 31)
#define PROBE_CR4_PAE (1ull << 5)
#define PROBE_CR4_LA57 (1ull << 12)
#define PROBE_EFER_LMA (1ull << 10)
#define PROBE_RFLAGS_IF (1ull << 9)
#define PROBE_MSR_EFER 0xc0000080u
#define PROBE_MSR_MISC_ENABLE 0x1a0u

// Packed because sgdt and sidt store 10 contiguous bytes in 64-bit mode; natural alignment would
// move base from offset 2 to 8.
struct probe_table_register {
    uint16_t limit;
    uint64_t base;
} __attribute__((packed));
static_assert(sizeof(probe_table_register) == 10);

inline void probe_out8(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t probe_in8(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

// The argument is both pasted into the name and stringized into the instruction: 3 gives
// probe_read_cr3 and "mov %cr3".
#define PROBE_READ_CR(n)                                  \
    inline uint64_t probe_read_cr##n()                    \
    {                                                     \
        uint64_t value;                                   \
        asm volatile("mov %%cr" #n ", %0" : "=r"(value)); \
        return value;                                     \
    }
PROBE_READ_CR(0)
PROBE_READ_CR(3)
PROBE_READ_CR(4)
#undef PROBE_READ_CR

inline uint64_t probe_read_msr(uint32_t msr)
{
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low
    // 0x500 give 0x100000500.
    return static_cast<uint64_t>(high) << 32 | low;
}

inline void probe_cpuid(uint32_t leaf, uint32_t regs[4])
{
    // ECX is fixed at 0, so leaves with subleaves report only their first.
    asm volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(leaf), "c"(0));
}

#define PROBE_READ_SEGMENT(name)                           \
    inline uint16_t probe_read_##name()                    \
    {                                                      \
        uint16_t value;                                    \
        asm volatile("mov %%" #name ", %0" : "=r"(value)); \
        return value;                                      \
    }
PROBE_READ_SEGMENT(cs)
PROBE_READ_SEGMENT(ds)
PROBE_READ_SEGMENT(es)
PROBE_READ_SEGMENT(ss)
PROBE_READ_SEGMENT(fs)
PROBE_READ_SEGMENT(gs)
#undef PROBE_READ_SEGMENT

inline probe_table_register probe_read_gdtr()
{
    probe_table_register value;
    asm volatile("sgdt %0" : "=m"(value));
    return value;
}

inline probe_table_register probe_read_idtr()
{
    probe_table_register value;
    asm volatile("sidt %0" : "=m"(value));
    return value;
}

[[noreturn]] inline void probe_halt_forever()
{
    // An NMI can end hlt even with interrupts off, hence the loop.
    for (;;)
        asm volatile("cli; hlt");
}
