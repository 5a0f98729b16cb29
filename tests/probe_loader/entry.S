// The multiboot header, the loader's first instructions and the two ways into the image.

#include "arch/asm.h"
#include "tests/probe_loader/multiboot.h"

#define MULTIBOOT_FLAGS 0x3             // page-aligned modules, memory information
#define SELECTOR_LOADER_CODE 0x08
#define SELECTOR_BOOT_CODE 0x10         // the protocol's code selector at the jump
#define SELECTOR_BOOT_DATA 0x18
#define CR4_PAE 0x20
#define CR0_PAGING 0x80000000
#define MSR_EFER 0xc0000080
#define EFER_LME 0x100

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_HEADER_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
// Entered by the multiboot loader: protected mode, paging off, EAX magic, EBX the
// information record. Its GDT is unknown, so the loader loads its own first.
FUNCTION(loader_start)
    cli
    cld
    movl %eax, %ebp
    lgdt loader_gdt_pointer
    ljmp $SELECTOR_LOADER_CODE, $1f
1:  movl $SELECTOR_BOOT_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    // Zero-initialised data may hold anything: a multiboot loader need not clear it.
    movl $loader_bss_start, %edi
    movl $loader_memory_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    movl $loader_stack_top, %esp
    xorl %eax, %eax
    pushl %eax                          // keeps the stack 16-byte aligned at the call
    pushl %eax
    pushl %ebx
    pushl %ebp
    call loader_main
2:  cli
    hlt
    jmp 2b
END_FUNCTION(loader_start)

// enter_entry32(entry, block): the 32-bit entry's conditions of the boot protocol: flat
// code at selector 0x10, flat data at 0x18, interrupts off, ESI = block, EBP, EDI and EBX
// zero.
FUNCTION(enter_entry32)
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    ljmp $SELECTOR_BOOT_CODE, $1f
1:  xorl %ebp, %ebp
    xorl %edi, %edi
    xorl %ebx, %ebx
    jmp *%eax
END_FUNCTION(enter_entry32)

// enter_entry64(entry, block, top table, cr4 bits): long mode on the loader's identity map
// (5-level when the CR4 bits hold LA57, which must be set before paging is on), code at
// selector 0x10 (turned into a 64-bit segment here), RSI = block.
FUNCTION(enter_entry64)
    movl 4(%esp), %edi
    movl 8(%esp), %esi
    movl 12(%esp), %eax
    movl %eax, %cr3
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    orl 16(%esp), %eax
    movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    // CS still holds the 32-bit loader segment's cached descriptor, so rewriting the
    // selector's slot takes effect only at the far jump below.
    movl $0x0000ffff, loader_gdt + SELECTOR_BOOT_CODE
    movl $0x00af9a00, loader_gdt + SELECTOR_BOOT_CODE + 4
    movl %cr0, %eax
    orl $CR0_PAGING, %eax
    movl %eax, %cr0
    ljmp $SELECTOR_BOOT_CODE, $1f
    .code64
1:  movl %edi, %eax                     // 32-bit moves clear the upper halves
    movl %esi, %esi
    xorl %ebp, %ebp
    xorl %edi, %edi
    xorl %ebx, %ebx
    jmp *%rax
    .code32
END_FUNCTION(enter_entry64)

    .data
    .balign 8
loader_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff            // 0x08 loader code, 32-bit flat
    .quad 0x00cf9a000000ffff            // 0x10 boot code, 32-bit flat until the 64-bit jump
    .quad 0x00cf92000000ffff            // 0x18 data, flat
loader_gdt_end:
    .balign 4
    .word 0
loader_gdt_pointer:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .section .bss.stack, "aw", @nobits
    .balign 16
    .skip 0x4000
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
