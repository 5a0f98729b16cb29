#pragma once
// Where the probe kernel is linked and the absolute values some of its relocation sites
// refer to. Shared by the linker script, the assembly and the C++ (plain #defines only).

// Link-time virtual base and physical start of the first loadable segment. Every segment
// keeps the same virtual-to-physical distance, so a physical offset from the kernel's
// first byte is also the offset from the virtual base.
#define PROBE_LINK_BASE 0xffffffff81000000
#define PROBE_PHYS_START 0x1000000
#define PROBE_LINK_TO_PHYS 0xffffffff80000000
#define PROBE_SEGMENT_ALIGN 0x200000

// Offset of the entry point from the kernel's first byte. Not 0, so that a jump to the
// kernel's start instead of its entry shows up as a wrong entry.
#define PROBE_ENTRY_OFFSET 0x40

// Absolute symbols (SHN_ABS): one just above 0, one in the top 2 GiB below the kernel.
// PC-relative fields from the kernel to them must shrink when the kernel moves up;
// absolute fields holding them must stay as they are.
#define PROBE_ABSOLUTE_LOW 0x5a5a0
#define PROBE_ABSOLUTE_HIGH 0xffffffff80c3c000

#define PROBE_STACK_SIZE 0x4000

// Kinds of relocation site (see sites.h).
#define PROBE_SITE_ADD64 1
#define PROBE_SITE_ADD32S 2
#define PROBE_SITE_CALL32S 3
#define PROBE_SITE_SUB32 4
#define PROBE_SITE_KEEP64 5
#define PROBE_SITE_KEEP32 6
#define PROBE_SITE_KEEP_PCREL32 7
#define PROBE_SITE_ENTRY_SIZE 24
