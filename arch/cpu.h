#pragma once
// The one seam for privileged instructions. The image links the inline-asm versions
// (arch/x86/); host tests link fakes (tests/fakes/) that model the hardware.

#include <stdint.h>

// Port input/output: one IN or OUT instruction each.
uint8_t arch_in8(uint16_t port);
void arch_out8(uint8_t value, uint16_t port);
void arch_out16(uint16_t value, uint16_t port);

struct cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// CPUID with the leaf in EAX and the sub-leaf in ECX.
cpuid_result arch_cpuid(uint32_t leaf, uint32_t subleaf);

uint64_t arch_read_msr(uint32_t msr);
void arch_write_msr(uint32_t msr, uint64_t value);

uint64_t arch_read_cr0();
void arch_write_cr0(uint64_t value);
uint64_t arch_read_cr2();
uint64_t arch_read_cr3();
void arch_write_cr3(uint64_t value);
uint64_t arch_read_cr4();
void arch_write_cr4(uint64_t value);

// RFLAGS as a whole (PUSHF / POPF).
uint64_t arch_read_flags();
void arch_write_flags(uint64_t value);

// FNINIT, then stores the FPU status and control words (cells preset by the caller).
void arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word);

struct descriptor_table_pointer {
    uint16_t limit;
    uint64_t base;
} __attribute__((packed));
static_assert(sizeof(descriptor_table_pointer) == 10);

void arch_load_idt(const descriptor_table_pointer *pointer);
void arch_load_gdt(const descriptor_table_pointer *pointer);

// RDRAND of 64 bits: true and *value on success, false when the processor had no number
// ready (carry clear). Only for processors that report RDRAND.
bool arch_rdrand64(uint64_t *value);

// RDTSC: EDX in the high half, EAX in the low half. Only for processors with a TSC.
uint64_t arch_read_tsc();

// MFENCE, then CLFLUSH of the cache line holding address: what the page-attribute change
// needs before the memory-encryption bit of a page changes.
void arch_memory_fence();
void arch_flush_cache_line(uint64_t address);

// PAUSE: spin-wait hint.
void arch_pause();

// XGETBV: the extended control register index (0: XCR0). Only with CR4.OSXSAVE set.
uint64_t arch_xgetbv(uint32_t index);

// The confidential-guest instructions, written as bytes for assemblers without their
// mnemonics. Only inside an AMD SEV-ES or SEV-SNP guest: elsewhere they raise #UD.
// VMGEXIT (f3 0f 01 d9): the hypervisor reads the GHCB MSR and answers in it.
void arch_vmgexit();
// VMGEXIT with the registers of an SVSM call (RAX, RCX, RDX, R8, R9); returns the SVSM's
// RAX. Every other register survives.
uint64_t arch_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9);
// RMPADJUST (f3 0f 01 fe): RAX address, RCX page size, RDX attributes; returns EAX.
uint32_t arch_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes);
// PVALIDATE (f2 0f 01 ff): RAX address, ECX page size, EDX validate; returns EAX and the
// carry flag (set: the page was already in the asked state).
uint32_t arch_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool *carry);

// Loads the stack pointer with rsp (making the stack unusable) and halts for good.
[[noreturn]] void arch_halt_forever_on_stack(uint64_t rsp);

// Halts the processor for good: HLT in a loop, a wake-up returns to HLT; the interrupt
// flag is not touched. Host fakes return to the test instead.
[[noreturn]] void arch_halt_forever();
