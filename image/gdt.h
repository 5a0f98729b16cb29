#pragma once
// The selectors of image_gdt (unpack/head.S): every entry that loads it, the interrupt gates
// that point at it and the paging-depth trampoline that far-jumps through it. Safe from
// assembly.

#define IMAGE_GDT_CODE32 0x08
#define IMAGE_GDT_CODE64 0x10
#define IMAGE_GDT_DATA 0x18
#define IMAGE_GDT_TASK 0x20
#define IMAGE_GDT_LIMIT 0x2f
