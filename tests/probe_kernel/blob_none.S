// The small variant carries no bulk data.
    .section .data.probe_blob, "aw"
    .balign 8
    .globl probe_blob
probe_blob:
    .quad 0
    .long 0
    .long 0
    .long 0
    .long 0

    .section .note.GNU-stack, "", @progbits
