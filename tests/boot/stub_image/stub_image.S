// A stand-in image for checking the probe loader on its own: a boot-protocol header and,
// in its protected-mode part, two entries that check what the loader promised (block in
// ESI/RSI with "HdrS" and a type_of_loader, code selector 0x10, data 0x18, paging off
// at the 32-bit entry, long mode at the 64-bit one) and report one line on COM1 before
// stopping QEMU (33 when the checks hold, 35 otherwise).

#define COM1 0x3f8
#define EXIT_PORT 0xf4

    .section .text, "ax"
    .code16
    .org 0x1f1
    .byte 1                             // setup_sects: protected-mode part at 0x400
    .org 0x1fe
    .word 0xaa55
    .byte 0xeb, 0x6a
    .ascii "HdrS"
    .word 0x020f
    .org 0x211
    .byte 0x01                          // loadflags
    .org 0x214
    .long 0x100000                      // code32_start
    .org 0x230
    .long 0x200000                      // kernel_alignment
    .byte 1, 0x15
    .word 0x0001                        // xloadflags: 64-bit entry
    .org 0x260
    .long 0x100000                      // init_size
    .org 0x400

    .code32
entry32:
    call 1f
1:  popl %ebp
    subl $(1b - entry32), %ebp
    cmpl $0x53726448, 0x202(%esi)       // "HdrS"
    jne bad32
    cmpb $0, 0x210(%esi)                // type_of_loader: set by every loader
    je bad32
    movl %cs, %eax
    cmpl $0x10, %eax
    jne bad32
    movl %ds, %eax
    cmpl $0x18, %eax
    jne bad32
    movl %cr0, %eax
    testl $0x80000000, %eax
    jnz bad32
    leal (ok32_text - entry32)(%ebp), %ebx
    movb $0x10, %ah
    jmp report32
bad32:
    leal (bad32_text - entry32)(%ebp), %ebx
    movb $0x11, %ah
report32:
    movb %ah, %cl
1:  movb (%ebx), %al
    testb %al, %al
    jz 3f
    movw $COM1 + 5, %dx
2:  movb %al, %ch
    inb %dx, %al
    testb $0x20, %al
    movb %ch, %al
    jz 2b
    movw $COM1, %dx
    outb %al, %dx
    incl %ebx
    jmp 1b
3:  movb %cl, %al
    movw $EXIT_PORT, %dx
    outb %al, %dx
4:  cli
    hlt
    jmp 4b

    .org 0x600
    .code64
entry64:
    cmpl $0x53726448, 0x202(%rsi)
    jne bad64
    cmpb $0, 0x210(%rsi)
    je bad64
    movl %cs, %eax
    cmpl $0x10, %eax
    jne bad64
    movl $0xc0000080, %ecx
    rdmsr
    testl $0x400, %eax                  // EFER.LMA
    jz bad64
    leaq ok64_text(%rip), %rbx
    movb $0x10, %cl
    jmp report64
bad64:
    leaq bad64_text(%rip), %rbx
    movb $0x11, %cl
report64:
1:  movb (%rbx), %al
    testb %al, %al
    jz 3f
    movw $COM1 + 5, %dx
2:  movb %al, %ch
    inb %dx, %al
    testb $0x20, %al
    movb %ch, %al
    jz 2b
    movw $COM1, %dx
    outb %al, %dx
    incq %rbx
    jmp 1b
3:  movb %cl, %al
    movw $EXIT_PORT, %dx
    outb %al, %dx
4:  cli
    hlt
    jmp 4b

ok32_text:  .asciz "stub: entry32 ok\n"
bad32_text: .asciz "stub: entry32 BAD\n"
ok64_text:  .asciz "stub: entry64 ok\n"
bad64_text: .asciz "stub: entry64 BAD\n"
    .balign 512
