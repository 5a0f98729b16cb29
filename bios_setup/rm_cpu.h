#pragma once
// The setup's processor check: long mode and every required feature bit, after the vendor
// fix-ups that make a few processors show a feature they hide.

#include "arch/compiler.h"

#define RM_FEATURE_WORDS 22
#define RM_REQUIRED_LEVEL 64

// Feature bit n is bit n % 32 of word n / 32.
struct rm_cpu_record {
    uint32_t cpu_level;  // 3, 4, the CPUID family, or 64 with long mode
    uint32_t model;
    uint32_t rm_cpu_feature_words[RM_FEATURE_WORDS];
};

extern rm_cpu_record rm_cpu;
extern char cpu_vendor[12];  // CPUID leaf 0: EBX, EDX, ECX
extern uint8_t cpu_flags_loaded;
extern const uint32_t required_feature_words[RM_FEATURE_WORDS];
extern uint32_t missing_feature_words[RM_FEATURE_WORDS];

// Main sequence: 0 when the processor is suitable; otherwise what is missing has been
// written and the result is -1.
int rm_validate_cpu();
// 0 when the level is at least 64 and nothing is missing, else -1; each out pointer may be
// null; *missing gets missing_feature_words when something is missing, null otherwise.
int rm_check_cpu(int *level, int *required_level, const uint32_t **missing);
// Fills the feature words the first time; later calls do nothing.
void rm_read_cpu_flags();
// Computes missing_feature_words; bit i is set when word i lacks a required bit.
uint32_t rm_missing_feature_mask();
// 1 when those EFLAGS bits can be flipped and read back flipped.
int rm_eflags_bit_toggles(uint32_t mask);
