#pragma once
// The real-mode setup's seam for privileged instructions and segment registers. The image
// links the 16-bit inline-asm versions (bios_setup/x86/); host tests link a fake BIOS
// machine (tests/fakes/bios_fake.h) with the same names.

#include <stddef.h>
#include <stdint.h>

// Port input and output: one IN or OUT instruction each.
uint8_t rm_arch_in8(uint16_t port);
void rm_arch_out8(uint8_t value, uint16_t port);
void rm_arch_out16(uint16_t value, uint16_t port);

// Segment registers. DS is the setup segment.
uint16_t rm_arch_read_ds();
uint16_t rm_arch_read_fs();
uint16_t rm_arch_read_gs();
void rm_arch_write_fs(uint16_t segment);
void rm_arch_write_gs(uint16_t segment);
// The stack pointer of the caller (SS = DS).
uint32_t rm_arch_read_sp();

// Memory through FS and GS: offsets within those segments.
uint8_t rm_arch_fs_read8(uint32_t offset);
void rm_arch_fs_write8(uint32_t offset, uint8_t value);
uint32_t rm_arch_fs_read32(uint32_t offset);
void rm_arch_fs_write32(uint32_t offset, uint32_t value);
uint32_t rm_arch_gs_read32(uint32_t offset);

// Memory of the setup segment by offset, and the offset of setup data (what a BIOS call
// takes in DI, SI or BX with ES or DS = the setup segment).
void *rm_arch_segment_pointer(uint32_t offset);
uint32_t rm_arch_segment_offset(const void *pointer);

// The processor.
int rm_arch_eflags_bit_toggles(uint32_t mask);  // 1 when those EFLAGS bits can be flipped
void rm_arch_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
uint32_t rm_arch_read_cr0();
void rm_arch_write_cr0(uint32_t value);
uint64_t rm_arch_read_msr(uint32_t msr);
void rm_arch_write_msr(uint32_t msr, uint64_t value);
// FNINIT, then FNSTSW and FNSTCW over the caller's cells.
void rm_arch_fpu_init_and_store(uint16_t *status_word, uint16_t *control_word);
void rm_arch_pause();
void rm_arch_disable_interrupts();

// Descriptor tables: six-byte pseudo-descriptors (u16 limit, u32 base).
void rm_arch_load_idt(const void *pseudo_descriptor);
void rm_arch_load_gdt(const void *pseudo_descriptor);

// A far call to segment:offset (high and low 16 bits); the loader's switch hook.
void rm_arch_far_call(uint32_t segment_offset);

// HLT, and back to HLT after every wake-up; the interrupt flag is left as it is. Host
// fakes return to the test instead.
[[noreturn]] void rm_arch_halt_forever();
