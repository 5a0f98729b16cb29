// A boot-sector loader of the tests: enters the image's real-mode setup with a stack the
// scenario chooses, which no loader at hand does (SS different from DS without the heap
// flag, a heap end whose stack room carries out of the segment, SP 2 in the setup's own
// segment).
//
// Disk layout: sector 0 this loader, sector 1 the scenario's settings (below), from
// sector 2 the image. The real-mode part goes to setup_segment:0, the rest to 1 MiB
// (through a buffer at 0x30000 and INT 15h AH = 0x87). Before the jump the loader fills
// the setup segment from the end of the real-mode part to its end, and the first KiB
// above it, with the pattern, so that the probe kernel's scan shows where the setup wrote.

#define SETTINGS 0x7e00
#define SET_SETUP_SEGMENT (SETTINGS + 0x00)
#define SET_STACK_SEGMENT (SETTINGS + 0x02)
#define SET_STACK_POINTER (SETTINGS + 0x04)
#define SET_HEAP_FLAG (SETTINGS + 0x06)  // 1: set the heap flag, 0: clear it
#define SET_HEAP_END (SETTINGS + 0x08)
#define SET_PATTERN (SETTINGS + 0x0c)
#define SET_IMAGE_SECTORS (SETTINGS + 0x10)
#define SET_VID_MODE (SETTINGS + 0x14)  // what a loader makes of "vga="
#define SET_CMDLINE (SETTINGS + 0x40)  // NUL-terminated

#define BOUNCE_SEGMENT 0x3000
#define CHUNK_SECTORS 64
#define HIGH_LOAD 0x100000

// The loader's variables, in free low memory.
#define drive 0x600
#define setup_count 0x602
#define lba 0x604

#define HDR_SETUP_SECTS 0x1f1
#define HDR_VID_MODE 0x1fa
#define HDR_TYPE_OF_LOADER 0x210
#define HDR_LOADFLAGS 0x211
#define HDR_HEAP_END_PTR 0x224
#define HDR_CMD_LINE_PTR 0x228
#define LOADFLAG_HEAP_OK 0x80

    .code16
    .text
    .globl _start
_start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $0x7c00, %sp
    ljmp $0, $1f
1:  sti
    cld
    movb %dl, drive

    // The settings sector.
    movw $1, %ax
    movw $1, %cx
    movw $SETTINGS >> 4, %bx
    call read_sectors

    // The real-mode part: its first sector tells its length.
    movw SET_SETUP_SEGMENT, %bx
    movw $2, %ax
    movw $1, %cx
    call read_sectors
    movw SET_SETUP_SEGMENT, %es
    movzbw %es:HDR_SETUP_SECTS, %cx
    testw %cx, %cx
    jnz 2f
    movw $4, %cx
2:  incw %cx
    movw %cx, setup_count
    movw $2, %ax
    call read_sectors

    // The protected-mode part, a chunk at a time.
    movl SET_IMAGE_SECTORS, %esi
    movzwl setup_count, %eax
    subl %eax, %esi
    addw $2, %ax
    movw %ax, lba
3:  testl %esi, %esi
    jz 5f
    movw $CHUNK_SECTORS, %cx
    cmpl $CHUNK_SECTORS, %esi
    jae 4f
    movw %si, %cx
4:  movzwl %cx, %ecx
    subl %ecx, %esi
    pushl %esi
    pushw %cx
    movw lba, %ax
    addw %cx, lba
    movw $BOUNCE_SEGMENT, %bx
    call read_sectors
    popw %cx
    shlw $8, %cx                // words
    pushw %cx
    xorw %ax, %ax
    movw %ax, %es
    movw $move_table, %si
    movb $0x87, %ah
    int $0x15
    jc fail
    popw %cx
    movzwl %cx, %ecx
    shll $1, %ecx
    addl %ecx, move_target_base  // low 24 bits of the target's base; the byte above
    popl %esi                    // (bits 24-31) stays 0 below 16 MiB
    jmp 3b

    // The header a loader fills, then the pattern.
5:  movw SET_SETUP_SEGMENT, %es
    movb $0xff, %es:HDR_TYPE_OF_LOADER
    andb $~LOADFLAG_HEAP_OK, %es:HDR_LOADFLAGS
    cmpb $0, SET_HEAP_FLAG
    je 6f
    orb $LOADFLAG_HEAP_OK, %es:HDR_LOADFLAGS
6:  movw SET_HEAP_END, %ax
    movw %ax, %es:HDR_HEAP_END_PTR
    movw SET_VID_MODE, %ax
    movw %ax, %es:HDR_VID_MODE
    movl $SET_CMDLINE, %es:HDR_CMD_LINE_PTR
    movl SET_PATTERN, %eax
    movw setup_count, %di
    shlw $9, %di
    movw $0, %cx
    subw %di, %cx
    shrw $2, %cx
    rep stosl
    movw %es, %bx
    addw $0x1000, %bx
    movw %bx, %es
    xorw %di, %di
    movw $0x100, %cx
    rep stosl

    // Into the setup: its code segment is the setup segment + 0x20, offset 0. No push
    // after the stack is set: the jump is patched in place.
    movw SET_SETUP_SEGMENT, %ax
    movw %ax, %bx
    addw $0x20, %bx
    movw %bx, jump_segment
    movw SET_STACK_SEGMENT, %dx
    movw SET_STACK_POINTER, %cx
    cli
    movw %dx, %ss
    movw %cx, %sp
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    .byte 0xea                   // ljmp
    .word 0
jump_segment:
    .word 0

// Reads CX sectors from LBA AX to BX:0.
read_sectors:
    movw %cx, dap_count
    movw %bx, dap_segment
    movw %ax, dap_lba
    movw $dap, %si
    movb $0x42, %ah
    movb drive, %dl
    int $0x13
    jc fail
    ret

fail:
    movw $0x3f8, %dx
    movw $message, %si
1:  lodsb
    testb %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b
2:  hlt
    jmp 2b

message:
    .asciz "realmode loader: a disk read or move failed\n"

    // The disk signature a scenario writes; the tables after it.
    .org 0x1b8
    .long 0

// INT 15h AH = 0x87: the null descriptor, the table's own (the BIOS fills it), source,
// target, and two the BIOS uses.
move_table:
    .quad 0, 0
    .word 0xffff                 // source: the bounce buffer
    .byte 0, 0, BOUNCE_SEGMENT >> 12
    .byte 0x93, 0, 0
    .word 0xffff                 // target: from 1 MiB on
move_target_base:
    .byte 0, 0, HIGH_LOAD >> 16
    .byte 0x93, 0, 0
    .quad 0, 0

dap:
    .byte 16, 0
dap_count:
    .word 0
    .word 0                      // offset
dap_segment:
    .word 0
dap_lba:
    .long 0, 0

    .org 510
    .byte 0x55, 0xaa
