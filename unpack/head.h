#pragma once
// The head (unpack/head.S): the protected-mode entries, the move of the image and the
// continuation in the moved copy. Its GDT's selectors, for every entry that loads it.

#define IMAGE_GDT_CODE32 0x08
#define IMAGE_GDT_CODE64 0x10
#define IMAGE_GDT_DATA 0x18
#define IMAGE_GDT_TASK 0x20
#define IMAGE_GDT_LIMIT 0x2f
