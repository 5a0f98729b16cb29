#pragma once
// CPU features by bit number, from a bit array filled from CPUID on the first question.
// Feature bit b is bit (b % 32) of word (b / 32).

#include "arch/compiler.h"

#define CPU_FEATURE_WORD_COUNT 22
#define CPU_FEATURE_BIT_COUNT (CPU_FEATURE_WORD_COUNT * 32)

// The bits the system asks for.
#define CPU_FEATURE_FPU 0               // word 0 bit 0: CPUID.1:EDX, or the FNINIT probe without CPUID
#define CPU_FEATURE_TSC 4               // word 0 bit 4: CPUID.1:EDX bit 4
#define CPU_FEATURE_RDRAND 158          // word 4 bit 30: CPUID.1:ECX bit 30
#define CPU_FEATURE_8000001F_EBX31 260  // word 8 bit 4: CPUID.0x8000001f:EBX bit 31

// Words 0 and 4: leaf 1 EDX and ECX; 1 and 6: leaf 0x80000001 EDX and ECX; 16: leaf 7
// sub-leaf 0 ECX; 8: only bit 4 (above). The others stay 0.
extern uint32_t cpu_feature_words[CPU_FEATURE_WORD_COUNT];
// 0 until the words have been filled; set before filling them.
extern uint8_t cpu_feature_words_filled;

// Fills the words once (FPU probe, then CPUID as far as the maximum leaves allow); later
// calls return at once. Clears CR0.TS and CR0.EM for good when set.
void read_cpu_feature_words();

// Fills the words if need be and returns the bit; a bit outside the words reads as absent.
bool cpu_feature_present(int bit);

// CPUID with the leaf in EAX and the sub-leaf in ECX; the four registers go through the
// four pointers.
void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
