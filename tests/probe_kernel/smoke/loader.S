// A minimal multiboot starter for smoke tests of the probe kernel without the image.
// QEMU loads it with -kernel and, as its module, a kernel already placed and relocated by
// pack.py. It copies the kernel to the first 2 MiB boundary above the module (plus the
// module's extra offset), fills a boot parameter block, builds an identity map of the low
// 4 GiB, enters long mode and jumps to the entry with RSI at the block.
// Module header (pack.py): magic, entry offset, image size, extra offset, flags
// (1 interrupts on, 2 RSI zero, 4 no "HdrS"), command-line offset (0: none), loadflags,
// xloadflags; the kernel image follows at 0x1000.
#include "arch/asm.h"

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003 // page-aligned modules, memory map
#define MULTIBOOT_BOOTED 0x2badb002
#define SMOKE_MAGIC 0x4d534b50 // "PKSM"
#define SMOKE_IMAGE 0x1000
#define FLAG_INTERRUPTS 1
#define FLAG_NO_PARAMS 2
#define FLAG_NO_MAGIC 4
#define DEBUG_EXIT_PORT 0xf4

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
FUNCTION(smoke_start)
    cli
    cld
    movl $stack_top, %esp
    cmpl $MULTIBOOT_BOOTED, %eax
    jne fail
    movl %ebx, %ebp
    testl $8, (%ebp) // module list valid
    jz fail
    cmpl $1, 20(%ebp)
    jb fail
    movl 24(%ebp), %eax
    movl (%eax), %esi
    movl 4(%eax), %edx
    cmpl $SMOKE_MAGIC, (%esi)
    jne fail
    movl %esi, module
    addl $0x1fffff, %edx
    andl $~0x1fffff, %edx
    addl 12(%esi), %edx
    movl %edx, output

    movl $boot_params, %edi
    movl $1024, %ecx
    xorl %eax, %eax
    rep stosl
    testl $FLAG_NO_MAGIC, 16(%esi)
    jnz 1f
    movl $0x53726448, boot_params + 0x202
1:  movl 24(%esi), %eax
    movb %al, boot_params + 0x211
    movl 28(%esi), %eax
    movw %ax, boot_params + 0x236
    movl 20(%esi), %eax
    testl %eax, %eax
    jz 2f
    addl %esi, %eax
    movl %eax, boot_params + 0x228

    // The multiboot memory map's entries are e820 records behind a size word.
2:  xorl %edx, %edx
    testl $0x40, (%ebp)
    jz 4f
    movl 48(%ebp), %ebx
    movl 44(%ebp), %eax
    addl %ebx, %eax
    movl $boot_params + 0x2d0, %edi
3:  cmpl %eax, %ebx
    jae 4f
    cmpl $128, %edx
    jae 4f
    leal 4(%ebx), %esi
    movl $20, %ecx
    rep movsb
    addl (%ebx), %ebx
    addl $4, %ebx
    incl %edx
    jmp 3b
4:  movb %dl, boot_params + 0x1e8

    movl module, %esi
    movl 8(%esi), %ecx
    addl $3, %ecx
    shrl $2, %ecx
    addl $SMOKE_IMAGE, %esi
    movl output, %edi
    rep movsl

    movl $pml4, %edi
    movl $6 * 1024, %ecx
    xorl %eax, %eax
    rep stosl
    movl $pdpt + 3, pml4
    movl $pd + 0x0003, pdpt
    movl $pd + 0x1003, pdpt + 8
    movl $pd + 0x2003, pdpt + 16
    movl $pd + 0x3003, pdpt + 24
    movl $pd, %edi
    movl $0x83, %eax // present, writable, 2 MiB page
    movl $2048, %ecx
5:  movl %eax, (%edi)
    addl $0x200000, %eax
    addl $8, %edi
    loop 5b

    // What the 64-bit part needs, in registers: it cannot address these cells absolutely.
    movl module, %esi
    movl output, %ebx
    addl 4(%esi), %ebx
    movl 16(%esi), %ebp

    lgdt gdt_pointer
    movl %cr4, %eax
    orl $0x20, %eax // PAE
    movl %eax, %cr4
    movl $pml4, %eax
    movl %eax, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    orl $0x100, %eax // EFER.LME
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax // PG, PE
    movl %eax, %cr0
    ljmp $0x10, $long_mode

    .code64
long_mode:
    movl $0x18, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    // 32-bit moves: the upper halves are undefined after the switch.
    movl %ebx, %edi
    movl %ebp, %ecx
    movl $boot_params, %esi
    testl $FLAG_NO_PARAMS, %ecx
    jz 1f
    xorl %esi, %esi
1:  testl $FLAG_INTERRUPTS, %ecx
    jz 2f
    // Every interrupt line masked: the flag is set, but nothing arrives.
    movb $0xff, %al
    outb %al, $0x21
    outb %al, $0xa1
    sti
2:  jmp *%rdi

    .code32
fail:
    movb $0x31, %al
    outb %al, $DEBUG_EXIT_PORT
6:  hlt
    jmp 6b
END_FUNCTION(smoke_start)

    .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff // 0x08: 32-bit code
    .quad 0x00af9a000000ffff // 0x10: 64-bit code
    .quad 0x00cf92000000ffff // 0x18: data
gdt_end:
gdt_pointer:
    .word gdt_end - gdt - 1
    .long gdt
module:
    .long 0
output:
    .long 0

    .bss
    .balign 4096
pml4:
    .skip 4096
pdpt:
    .skip 4096
pd:
    .skip 4 * 4096
boot_params:
    .skip 4096
    .skip 0x4000
stack_top:

    .section .note.GNU-stack, "", @progbits
