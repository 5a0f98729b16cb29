// The seam of bios_setup/rm_arch.h for the image: 16-bit code with 32-bit operands, run
// with CS = DS = ES = SS = the setup segment.
#include "bios_setup/rm_arch.h"

uint8_t rm_arch_in8(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void rm_arch_out8(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

void rm_arch_out16(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %w1" : : "a"(value), "Nd"(port));
}

uint16_t rm_arch_read_ds()
{
    uint16_t segment;
    asm volatile("movw %%ds, %0" : "=rm"(segment));
    return segment;
}

uint16_t rm_arch_read_fs()
{
    uint16_t segment;
    asm volatile("movw %%fs, %0" : "=rm"(segment));
    return segment;
}

uint16_t rm_arch_read_gs()
{
    uint16_t segment;
    asm volatile("movw %%gs, %0" : "=rm"(segment));
    return segment;
}

void rm_arch_write_fs(uint16_t segment)
{
    // The memory clobber keeps the compiler from moving memory accesses across the change of
    // segment.
    asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory");
}

void rm_arch_write_gs(uint16_t segment)
{
    asm volatile("movw %0, %%gs" : : "rm"(segment) : "memory");
}

uint32_t rm_arch_read_sp()
{
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

uint8_t rm_arch_fs_read8(uint32_t offset)
{
    uint8_t value;
    // The address register is 32 bits wide, but the real-mode limit still holds: an offset above
    // 0xffff faults instead of wrapping round.
    asm volatile("movb %%fs:(%1), %0" : "=q"(value) : "r"(offset) : "memory");
    return value;
}

void rm_arch_fs_write8(uint32_t offset, uint8_t value)
{
    asm volatile("movb %1, %%fs:(%0)" : : "r"(offset), "q"(value) : "memory");
}

uint32_t rm_arch_fs_read32(uint32_t offset)
{
    uint32_t value;
    asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset) : "memory");
    return value;
}

void rm_arch_fs_write32(uint32_t offset, uint32_t value)
{
    asm volatile("movl %1, %%fs:(%0)" : : "r"(offset), "r"(value) : "memory");
}

uint32_t rm_arch_gs_read32(uint32_t offset)
{
    uint32_t value;
    asm volatile("movl %%gs:(%1), %0" : "=r"(value) : "r"(offset) : "memory");
    return value;
}

void *rm_arch_segment_pointer(uint32_t offset)
{
    // Pointers are plain offsets here because DS, ES and SS all hold the setup segment; memory
    // elsewhere is reached through FS or GS.
    return (void *)(uintptr_t)offset;
}

uint32_t rm_arch_segment_offset(const void *pointer)
{
    return (uint32_t)(uintptr_t)pointer;
}

int rm_arch_eflags_bit_toggles(uint32_t mask)
{
    uint32_t before, after;
    // The first pushfl keeps the caller's flags for the last popfl; in between, the masked bits
    // are flipped, loaded and read back. The outputs are early-clobber because the mask is still
    // read after the first of them is written.
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after)
                 : "ri"(mask)
                 : "cc");
    // A bit that will not change is one the processor lacks or holds fixed: mask 0x200000, the ID
    // flag, gives 1 where CPUID exists. With several bits in the mask, one change is enough.
    return ((before ^ after) & mask) != 0;
}

void rm_arch_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    // ECX is loaded whatever the leaf, because some leaves answer by subleaf and would otherwise
    // depend on what the register held.
    asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(subleaf));
}

uint32_t rm_arch_read_cr0()
{
    uint32_t value;
    asm volatile("movl %%cr0, %0" : "=r"(value));
    return value;
}

void rm_arch_write_cr0(uint32_t value)
{
    asm volatile("movl %0, %%cr0" : : "r"(value) : "memory");
}

uint64_t rm_arch_read_msr(uint32_t msr)
{
    uint32_t low, high;
    // The value comes in two halves, EDX high and EAX low; a register the processor does not have
    // raises a general protection fault.
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return (uint64_t)high << 32 | low;
}

void rm_arch_write_msr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
}

void rm_arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    // Without a coprocessor the stores write nothing, so the words are in-out operands and keep
    // what the caller put there. With one, fninit leaves status 0 and control 0x037f.
    asm volatile("fninit\n\t"
                 "fnstsw %0\n\t"
                 "fnstcw %1"
                 : "+m"(*status_word), "+m"(*control_word));
}

void rm_arch_pause()
{
    asm volatile("rep; nop");
}

void rm_arch_disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

// The 32-bit forms: in 16-bit code the plain forms would load only 24 bits of the base.
void rm_arch_load_idt(const void *pseudo_descriptor)
{
    asm volatile("lidtl (%0)" : : "r"(pseudo_descriptor) : "memory");
}

void rm_arch_load_gdt(const void *pseudo_descriptor)
{
    asm volatile("lgdtl (%0)" : : "r"(pseudo_descriptor) : "memory");
}

// The low word is the offset and the high word the segment: 0x90001234 calls 9000:1234. EBP is
// saved by hand, as it is not in the clobber list.
void rm_arch_far_call(uint32_t segment_offset)
{
    // The hook may use any register; only the segment registers are ours to restore.
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushw %%fs\n\t"
                 "pushw %%gs\n\t"
                 "lcallw *%0\n\t"
                 "popw %%gs\n\t"
                 "popw %%fs\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 :
                 : "m"(segment_offset)
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

void rm_arch_halt_forever()
{
    // An interrupt ends hlt, so it is executed again.
    for (;;)
        asm volatile("hlt");
}
