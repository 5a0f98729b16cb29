// The head: the two protected-mode entries at the start of the protected-mode part, the
// move of the image to the top of the buffer that init_size describes, and the
// continuation in the moved copy.
//
// The image applies no relocations to itself. The 32-bit code finds its own base and
// works in offsets from it; the 64-bit code addresses memory RIP-relative only.
//
// Register use across both entries once they have their bearings:
//   32-bit: ESI block, EBP run-time _head, EDI move target, EBX high dword of entries.
//   64-bit: R12 block, R13 output, R14 move target, R15 run-time _head.

#include "arch/asm.h"
#include "arch/processor.h"
#include "image/image_layout.h"
#include "paging/interrupts.h"
#include "runtime/boot_params.h"
#include "unpack/head.h"

#define CR0_PROTECTED_PAGED (CR0_PG | CR0_AM | CR0_WP | CR0_NE | CR0_ET | CR0_MP | CR0_PE)
#define CR4_KEPT (CR4_PAE | CR4_MCE | CR4_LA57)
#define ENTRY32_TABLE_PAGES 6
// The interrupt table and the GDT that stand in while the image copies itself.
#define HEAD_STAND_IN_SIZE (IDT_STAND_IN_SIZE + IMAGE_GDT_LIMIT + 1)

    .section .head.text, "ax"
    .code32

// Entered in 32-bit protected mode, paging off, flat segments, ESI = boot parameter
// block. Builds a 4 GiB identity map in the page-table area of the move target, enters
// long mode and goes on at head_entry64 (or, on 32-bit firmware, mixed_mode_entry_64).
FUNCTION(head_entry32)
    cld
    cli
    // The block's scratch field is a one-slot stack, just enough to learn where we run.
    leal ZERO_PAGE_SCRATCH_END(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - head_entry32), %ebp

    // The null slot doubles as the GDT pointer: limit 0x2f in its first two bytes, the
    // run-time base written into the next four.
    leal (image_gdt - head_entry32)(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $IMAGE_GDT_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal (image_stack_end - head_entry32)(%ebp), %esp
    pushl $IMAGE_GDT_CODE32
    leal (2f - head_entry32)(%ebp), %eax
    pushl %eax
    lretl
2:
    call load_idt_32
    // Clobbers EBX, ECX, EDX; keeps ESI, EDI and EBP.
    call cpu_check
    testl %eax, %eax
    jnz halt_forever

    // output = _head rounded up to kernel_alignment, all in 32 bits, and at least 16 MiB
    // unless the firmware is 32-bit: that road loads the image lower (4 MiB) and keeps
    // the tables, which live until the kernel runs, inside it. A sum that carries would
    // put the tables at a wrapped address: halt instead.
    movl ZERO_PAGE_KERNEL_ALIGNMENT_OFFSET(%esi), %ecx
    decl %ecx
    movl %ebp, %edi
    addl %ecx, %edi
    jc halt_forever
    notl %ecx
    andl %ecx, %edi
    cmpb $0, (firmware_is_64bit - head_entry32)(%ebp)
    je 3f
    cmpl $KERNEL_PHYS_START, %edi
    jae 3f
    movl $KERNEL_PHYS_START, %edi
3:
    // move_target = output + init_size - IMAGE_MEM_SIZE, rounded down to a page. An
    // init_size below the image's own size would wrap the distance: halt instead.
    leal (_end - head_entry32)(%ebp), %ecx
    subl %ebp, %ecx                     // IMAGE_MEM_SIZE
    movl ZERO_PAGE_INIT_SIZE_OFFSET(%esi), %eax
    subl %ecx, %eax
    jb halt_forever
    addl %eax, %edi
    jc halt_forever
    andl $~(PAGE_SIZE_4K - 1), %edi
    movl %edi, %eax
    addl %ecx, %eax
    jc halt_forever

    // PAE on; LA57 off, whatever the starter left, so the tables below are walked as
    // four levels.
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    andl $~CR4_LA57, %eax
    movl %eax, %cr4

    // In an SEV guest every entry carries the encryption bit, which lies in the high
    // dword; a position below 32 cannot be expressed there.
    xorl %ebx, %ebx
    call encryption_bit_position_32
    testl %eax, %eax
    jz 4f
    cmpl $32, %eax
    jb halt_forever
    leal -32(%eax), %ecx
    movl $1, %ebx
    shll %cl, %ebx
    movl $1, (sev_status_copy - head_entry32)(%ebp)
4:
    // EDI = page 0 of the page-table area at the move target.
    leal (page_table_area - head_entry32)(%ebp), %eax
    subl %ebp, %eax
    addl %eax, %edi
    pushl %edi
    xorl %eax, %eax
    movl $(ENTRY32_TABLE_PAGES * PAGE_SIZE_4K / 4), %ecx
    rep stosl
    popl %edi

    // Page 0: PML4 entry 0 -> page 1.
    leal (PAGE_SIZE_4K + PTE_ENTRY32_TABLE_FLAGS)(%edi), %eax
    movl %eax, 0(%edi)
    movl %ebx, 4(%edi)
    // Page 1: PDPT entries 0-3 -> pages 2-5.
    leal (2 * PAGE_SIZE_4K + PTE_ENTRY32_TABLE_FLAGS)(%edi), %eax
    leal PAGE_SIZE_4K(%edi), %edx
    movl $4, %ecx
5:  movl %eax, 0(%edx)
    movl %ebx, 4(%edx)
    addl $PAGE_SIZE_4K, %eax
    addl $8, %edx
    decl %ecx
    jnz 5b
    // Pages 2-5: 2048 entries of 2 MiB each, the first 4 GiB.
    movl $PTE_ENTRY32_LEAF_FLAGS, %eax
    leal (2 * PAGE_SIZE_4K)(%edi), %edx
    movl $2048, %ecx
6:  movl %eax, 0(%edx)
    movl %ebx, 4(%edx)
    addl $PAGE_SIZE_2M, %eax
    addl $8, %edx
    decl %ecx
    jnz 6b

    movl %edi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl $IMAGE_GDT_TASK, %eax
    ltr %ax

    call verify_encryption_bit_32

    // Paging on with LME set activates long mode; the far return lands in 64-bit code.
    leal (head_entry64 - head_entry32)(%ebp), %eax
    cmpb $0, (firmware_is_64bit - head_entry32)(%ebp)
    jne 7f
    leal (mixed_mode_entry_64 - head_entry32)(%ebp), %eax
7:  pushl $IMAGE_GDT_CODE64
    pushl %eax
    movl $CR0_PROTECTED_PAGED, %eax
    movl %eax, %cr0
    lretl
END_FUNCTION(head_entry32)

    // The boot protocol fixes the 64-bit entry at _head + 0x200; .org refuses to move
    // backwards, so a longer head_entry32 fails the assembly.
    .org head_entry32 + 0x200, 0xcc

// The address of symbol in the image's copy: its distance from _head (R15) added to the
// move target (R14).
.macro copy_address symbol, reg
    leaq \symbol(%rip), \reg
    subq %r15, \reg
    addq %r14, \reg
.endm

    .code64
// Entered in long mode on the loader's identity map with RSI = boot parameter block, or
// from head_entry32. Moves the image to the top of [output, output + init_size) and goes
// on in the copy.
FUNCTION(head_entry64)
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    movq %rsi, %r12
    leaq head_entry32(%rip), %r15

    // output = _head rounded up to kernel_alignment, at least 16 MiB.
    movl ZERO_PAGE_KERNEL_ALIGNMENT_OFFSET(%r12), %eax
    decl %eax
    leaq (%r15,%rax), %r13
    notq %rax
    andq %rax, %r13
    movl $KERNEL_PHYS_START, %eax
    cmpq %rax, %r13
    cmovbq %rax, %r13

    // move_target = output + (init_size - IMAGE_MEM_SIZE), rounded down to a page, so the
    // page tables are aligned. It must not lie below _head (the backward copy would
    // overwrite what it has yet to read) and must be either _head itself or so far above
    // it that the copy cannot overwrite the head: the code below that runs it and the
    // early NMI stub.
    leaq _end(%rip), %rcx
    subq %r15, %rcx                     // IMAGE_MEM_SIZE
    movl ZERO_PAGE_INIT_SIZE_OFFSET(%r12), %eax
    subq %rcx, %rax
    jb halt_forever
    leaq (%r13,%rax), %r14
    andq $~(PAGE_SIZE_4K - 1), %r14
    movq %r14, %rax
    subq %r15, %rax
    jb halt_forever
    jz 1f
    leaq _ehead(%rip), %rcx
    subq %r15, %rcx
    cmpq %rcx, %rax
    jb halt_forever
1:
    // The stack of the copy-to-be lies above everything the copy overwrites.
    leaq image_stack_end(%rip), %rax
    subq %r15, %rax
    leaq (%r14,%rax), %rsp
    andq $~15, %rsp

    // The descriptor holds the GDT's distance from itself; make it absolute.
    leaq image_gdt_descriptor(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $IMAGE_GDT_CODE64
    leaq 2f(%rip), %rax
    pushq %rax
    lretq
2:
    xorl %ebp, %ebp
    call load_early_idt
    movq %r12, %rdi
    call detect_and_init_sev_guest

    movq %cr4, %rax
    andq $CR4_KEPT, %rax
    movq %rax, %cr4

    // The switched top-level table goes into the last page of the copy's page-table area.
    leaq (_end - PAGE_SIZE_4K)(%rip), %rsi
    subq %r15, %rsi
    addq %r14, %rsi
    movq %r12, %rdi
    call choose_paging_depth

    // When the target lies close above, the copy overwrites the GDT and the early interrupt
    // table, and an NMI may come at any instruction: meanwhile both registers point at
    // stand-ins on the copy-to-be's stack, which the copy never reaches. The NMI gate leads
    // to the stub in the head, which the copy never overwrites either.
    subq $HEAD_STAND_IN_SIZE, %rsp
    movq %rsp, %rdi
    call load_stand_in_idt
    leaq image_gdt(%rip), %rsi
    leaq IDT_STAND_IN_SIZE(%rsp), %rdi
    movl $((IMAGE_GDT_LIMIT + 1) / 8), %ecx
    rep movsq
    leaq IDT_STAND_IN_SIZE(%rsp), %rax
    pushq %rax
    pushw $IMAGE_GDT_LIMIT
    lgdt (%rsp)
    addq $10, %rsp

    pushq $0
    popfq

    // Copy [_head, start of zero-initialised data) to the move target, highest quadword
    // first: the target is never below the source, so overlapping ranges copy correctly.
    leaq image_stack(%rip), %rcx
    subq %r15, %rcx
    shrq $3, %rcx
    leaq -8(%r15,%rcx,8), %rsi
    leaq -8(%r14,%rcx,8), %rdi
    std
    rep movsq
    cld

    // From here on only the copy's data counts.
    copy_address image_gdt, %rax
    copy_address image_gdt_descriptor, %rcx
    movq %rax, 2(%rcx)
    lgdt (%rcx)
    // The copy's table leads NMIs to the stub in the head, like the stand-in, which the
    // continuation clears with the stack.
    copy_address image_idt, %rax
    copy_address image_idt_descriptor, %rcx
    movq %rax, 2(%rcx)
    lidt (%rcx)
    copy_address head_relocated, %rax
    jmp *%rax
END_FUNCTION(head_entry64)
    .if HEAD_STAND_IN_SIZE % 16
    .error "the stand-ins must keep the stack aligned for the call"
    .endif

// The continuation runs while the kernel is unpacked over the payload and the head below
// it (in place, without randomization), so it and everything it returns into lie above
// the payload's end.
    .text

// Runs in the moved copy. R12 = block, R13 = output.
FUNCTION(head_relocated)
    // Clear the zero-initialised data (stack, heap, globals), not the page-table area,
    // which already holds the 32-bit entry's map or the switched top-level table.
    leaq image_stack(%rip), %rdi
    leaq page_table_area(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    leaq image_stack_end(%rip), %rsp
    andq $~15, %rsp

    xorl %ebp, %ebp
    call load_runtime_idt
    movq %r12, %rdi
    call setup_identity_page_tables
    movq %r12, %rdi
    movq %r13, %rsi
    call decompressor_main
    movq %r12, %rsi
    jmp *%rax
END_FUNCTION(head_relocated)

// Used in 32-bit and 64-bit mode alike: the same bytes mean the same in both.
FUNCTION(halt_forever)
1:  hlt
    jmp 1b
END_FUNCTION(halt_forever)

    .data
    .balign 16
// limit, then the GDT's distance from this descriptor; head_entry64 adds the descriptor's
// own run-time address.
OBJECT(image_gdt_descriptor)
    .word IMAGE_GDT_LIMIT
    .quad image_gdt - image_gdt_descriptor
END_OBJECT(image_gdt_descriptor)
    .fill 6, 1, 0
OBJECT(image_gdt)
    .word IMAGE_GDT_LIMIT               // the null slot doubles as the 32-bit GDT pointer
    .word 0, 0, 0
    .quad 0x00cf9a000000ffff            // 0x08: 32-bit code, base 0, 4 GiB
    .quad 0x00af9a000000ffff            // 0x10: 64-bit code
    .quad 0x00cf92000000ffff            // 0x18: data, base 0, 4 GiB
    .quad 0x0080890000000000            // 0x20: available task state, base 0, limit 0
    .quad 0
END_OBJECT(image_gdt)
    .if (image_gdt - image_gdt_descriptor) != 0x10
    .error "image_gdt must lie 0x10 bytes after its descriptor"
    .endif
    .if (. - image_gdt) != IMAGE_GDT_LIMIT + 1
    .error "image_gdt has six slots"
    .endif
