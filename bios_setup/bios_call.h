#pragma once
// Every BIOS call of the setup goes through one routine with one register image.

// Offsets that the assembly of bios_call also uses.
#define BIOS_REG_IMAGE_SIZE 44
#define BIOS_REG_IMAGE_EFLAGS 40

#include "arch/processor.h"

#ifndef __ASSEMBLER__

#include "arch/compiler.h"

// Byte and word registers are the low parts of these fields (AH is bits 8-15 of eax).
struct bios_reg_image {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t esp;  // ignored on input, meaningless on output
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};
CHECK_SIZE(bios_reg_image, BIOS_REG_IMAGE_SIZE);
CHECK_OFFSET(bios_reg_image, ebx, 16);
CHECK_OFFSET(bios_reg_image, eax, 28);
CHECK_OFFSET(bios_reg_image, gs, 32);
CHECK_OFFSET(bios_reg_image, ds, 38);
CHECK_OFFSET(bios_reg_image, eflags, BIOS_REG_IMAGE_EFLAGS);

// All zero but eflags = carry (so a call the BIOS does not implement reads as failed, with
// interrupts masked during the call), DS = ES = the setup segment, FS and GS as they are;
// then the four given registers (one call instead of four stores at every call site).
void bios_reg_image_init(bios_reg_image *image, uint32_t eax = 0, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0);

// Loads every register from `in`, executes INT `interrupt_number` and stores every
// register into `out` when it is not null. The caller's general registers, FS, GS and
// EFLAGS survive; DS and ES are the setup segment again afterwards.
extern "C" void bios_call(uint8_t interrupt_number, const bios_reg_image *in, bios_reg_image *out);

// Register halves of an image field.
inline uint8_t reg_low8(uint32_t reg)
{
    return (uint8_t)reg;
}
inline uint8_t reg_high8(uint32_t reg)
{
    return (uint8_t)(reg >> 8);
}
inline uint16_t reg_low16(uint32_t reg)
{
    return (uint16_t)reg;
}

#endif
