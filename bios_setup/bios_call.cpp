/*
 * Fills a register image for bios_call, clearing it first so that the arguments, carry flag and
 * live segment registers stored afterwards survive.
 */
#include "bios_setup/bios_call.h"

#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_string.h"

void bios_reg_image_init(bios_reg_image *image, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
{
    rm_memset(image, 0, sizeof *image);
    image->eax = eax;
    image->ebx = ebx;
    image->ecx = ecx;
    image->edx = edx;
    image->eflags = EFLAGS_CARRY;
    image->ds = image->es = rm_arch_read_ds();
    image->fs = rm_arch_read_fs();
    image->gs = rm_arch_read_gs();
}
