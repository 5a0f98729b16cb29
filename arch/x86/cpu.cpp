/*
 * Wraps x86 instructions that C++ cannot express, so that callers pass plain integers and pointers
 * while the operand constraints place them in the registers each instruction fixes. The functions
 * keep no state of their own; what they change lives in the processor, in devices or in memory.
 * Volatile keeps the compiler from dropping an access or merging two, and a "memory" clobber,
 * where given, stops it from moving memory accesses across the instruction.
 */
#include "arch/cpu.h"

uint8_t arch_in8(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void arch_out8(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void arch_out16(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

cpuid_result arch_cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t arch_read_msr(uint32_t msr)
{
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    // RDMSR splits the value over two registers; the cast widens before the shift, since shifting
    // a 32-bit value by 32 is undefined. High 0x1 and low 0x10 give 0x100000010.
    return (uint64_t)high << 32 | low;
}

void arch_write_msr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
}

#define CONTROL_REGISTER_ACCESSORS(n)                     \
    uint64_t arch_read_cr##n()                            \
    {                                                     \
        uint64_t value;                                   \
        asm volatile("mov %%cr" #n ", %0" : "=r"(value)); \
        return value;                                     \
    }
CONTROL_REGISTER_ACCESSORS(0)
CONTROL_REGISTER_ACCESSORS(2)
CONTROL_REGISTER_ACCESSORS(3)
CONTROL_REGISTER_ACCESSORS(4)
#undef CONTROL_REGISTER_ACCESSORS

void arch_write_cr0(uint64_t value)
{
    asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

void arch_write_cr3(uint64_t value)
{
    asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

void arch_write_cr4(uint64_t value)
{
    asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

uint64_t arch_read_flags()
{
    uint64_t value;
    asm volatile("pushfq; popq %0" : "=r"(value));
    return value;
}

void arch_write_flags(uint64_t value)
{
    asm volatile("pushq %0; popfq" : : "r"(value) : "memory", "cc");
}

void arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    // Read-write operands keep the caller's preset values alive: without an FPU the stores may
    // leave the cells untouched, so the compiler must not drop the presets as overwritten.
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status_word), "+m"(*control_word));
}

void arch_load_idt(const descriptor_table_pointer *pointer)
{
    asm volatile("lidt %0" : : "m"(*pointer));
}

void arch_load_gdt(const descriptor_table_pointer *pointer)
{
    // LGDT leaves the segment registers with their cached descriptors; the new table takes effect
    // for each one when it is next loaded.
    asm volatile("lgdt %0" : : "m"(*pointer));
}

bool arch_rdrand64(uint64_t *value)
{
    bool ok;
    // The register is stored to *value even when carry is clear, so only a true result makes it
    // usable.
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

uint64_t arch_read_tsc()
{
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (uint64_t)high << 32 | low;
}

void arch_memory_fence()
{
    asm volatile("mfence" : : : "memory");
}

void arch_flush_cache_line(uint64_t address)
{
    asm volatile("clflush %0" : : "m"(*(volatile uint8_t *)address) : "memory");
}

void arch_pause()
{
    asm volatile("pause");
}

uint64_t arch_xgetbv(uint32_t index)
{
    uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (uint64_t)high << 32 | low;
}

void arch_vmgexit()
{
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory");
}

uint64_t arch_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9)
{
    // No constraint letter names R8 or R9 alone, so register variables bind them; all five
    // operands are read-write because the call may change them.
    register uint64_t r8_value asm("r8") = r8;
    register uint64_t r9_value asm("r9") = r9;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9"
                 : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_value), "+r"(r9_value)
                 :
                 : "memory");
    return rax;
}

uint32_t arch_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes)
{
    uint32_t result;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(result)
                 : "a"(address), "c"(page_size), "d"(attributes)
                 : "memory", "cc");
    return result;
}

uint32_t arch_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool *carry)
{
    uint32_t result;
    bool c;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(result), "=@ccc"(c)
                 : "a"(address), "c"(page_size), "d"(validate)
                 : "memory");
    *carry = c;
    return result;
}

void arch_halt_forever_on_stack(uint64_t rsp)
{
    // The stack switch and the halt loop share one asm statement, so no compiler-generated stack
    // access can fall between them.
    asm volatile("movq %0, %%rsp\n1: hlt\njmp 1b" : : "r"(rsp) : "memory");
    __builtin_unreachable();
}

void arch_halt_forever()
{
    for (;;)
        asm volatile("hlt");
}
