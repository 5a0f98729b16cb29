#pragma once
// The processor's numbers, shared by C++ and assembly: control-register and flag bits,
// MSRs and their bits, the CPUID bits asked in more than one place, exception vectors,
// page-table entry bits and page sizes; and the PC's BIOS data area in low memory, with
// the one reader of it for code that runs on an identity map. Each is defined here only.
//
// Masks are unsigned 64-bit in C++, so that ~MASK clears one bit of a 64-bit register and
// no more (CPUID's, for 32-bit registers, unsigned 32-bit); the assembler, whose
// arithmetic is 64-bit already, sees the plain number.
// Where an instruction takes a bit number (BTS, BTR, BTC), the _BIT name gives it.

#ifdef __ASSEMBLER__
#define ARCH_U64(value) value
#define ARCH_U32(value) value
#else
#define ARCH_U64(value) value##ull
#define ARCH_U32(value) value##u
#endif

// CR0.
#define CR0_PE ARCH_U64(0x1)
#define CR0_MP ARCH_U64(0x2)
#define CR0_EM ARCH_U64(0x4)
#define CR0_TS ARCH_U64(0x8)
#define CR0_ET ARCH_U64(0x10)
#define CR0_NE ARCH_U64(0x20)
#define CR0_WP ARCH_U64(0x10000)
#define CR0_AM ARCH_U64(0x40000)
#define CR0_PG ARCH_U64(0x80000000)
#define CR0_PG_BIT 31

// CR4.
#define CR4_PAE ARCH_U64(0x20)
#define CR4_MCE ARCH_U64(0x40)
#define CR4_PGE ARCH_U64(0x80)
#define CR4_LA57 ARCH_U64(0x1000)
#define CR4_LA57_BIT 12
#define CR4_OSXSAVE ARCH_U64(0x40000)
#define CR4_PKE ARCH_U64(0x400000)

// EFLAGS.
#define EFLAGS_CARRY ARCH_U64(0x1)
#define EFLAGS_ZERO ARCH_U64(0x40)
#define EFLAGS_INTERRUPT ARCH_U64(0x200)
#define EFLAGS_DIRECTION ARCH_U64(0x400)
#define EFLAGS_AC ARCH_U64(0x40000)
#define EFLAGS_ID ARCH_U64(0x200000)

// MSRs.
#define MSR_MISC_ENABLE 0x1a0
#define MISC_ENABLE_XD_DISABLE_HIGH_BIT 2  // bit 34: bit 2 of the high half (EDX)
#define MSR_XSS 0xda0
#define MSR_VIA_FCR 0x1107
#define MSR_EFER 0xc0000080
#define EFER_LME ARCH_U64(0x100)
#define EFER_LME_BIT 8
#define MSR_AMD_HWCR 0xc0010015
#define MSR_GHCB 0xc0010130
#define MSR_SEV_STATUS 0xc0010131
#define SEV_STATUS_SEV ARCH_U64(0x1)
#define SEV_STATUS_SEV_BIT 0
#define SEV_STATUS_SEV_ES ARCH_U64(0x2)  // #VC exceptions arise
#define SEV_STATUS_SEV_SNP ARCH_U64(0x4)
#define MSR_SVSM_CALLING_AREA 0xc001f000
#define MSR_TRANSMETA_CPUID_MASK 0x80860004

// CPUID.
// Leaf 1 EDX: FPU PSE MSR PAE CX8 CMOV FXSR SSE SSE2, what the kernel cannot run without.
#define CPUID_1_EDX_REQUIRED ARCH_U32(0x07008169)
#define CPUID_7_ECX_LA57 ARCH_U32(0x10000)
#define CPUID_80000001_EDX_LONG_MODE ARCH_U32(0x20000000)
#define CPUID_80000001_EDX_LONG_MODE_BIT 29
#define CPUID_8000001F_EAX_SEV ARCH_U32(0x2)
#define CPUID_8000001F_EAX_SEV_BIT 1
#define CPUID_8000001F_EAX_SVSM_CALLING_AREA_MSR ARCH_U32(0x10000000)

// Exception vectors.
#define IDT_VECTOR_NMI 2
#define IDT_VECTOR_PAGE_FAULT 14
#define IDT_VECTOR_VC 29

// Page tables: 4 KiB tables of 512 entries.
#define PAGE_TABLE_ENTRIES 512
#define PAGE_TABLE_INDEX_MASK 511
#define PAGE_SHIFT_4K 12
#define PAGE_SHIFT_2M 21
#define PAGE_SHIFT_1G 30
#define PAGE_SHIFT_512G 39
#define PAGE_SHIFT_256T 48
#define PAGE_SIZE_4K ARCH_U64(0x1000)
#define PAGE_SIZE_2M ARCH_U64(0x200000)
#define PAGE_SIZE_1G ARCH_U64(0x40000000)
#define PAGE_SIZE_512G (ARCH_U64(1) << PAGE_SHIFT_512G)
#define PAGE_TABLE_SIZE PAGE_SIZE_4K

// Page-table entry bits.
#define PTE_PRESENT ARCH_U64(0x1)
#define PTE_WRITABLE ARCH_U64(0x2)
#define PTE_USER ARCH_U64(0x4)
#define PTE_ACCESSED ARCH_U64(0x20)
#define PTE_DIRTY ARCH_U64(0x40)
#define PTE_LARGE ARCH_U64(0x80)  // 2 MiB leaf in a page directory, 1 GiB leaf in a PDPT
#define PTE_GLOBAL ARCH_U64(0x100)
// Ignored by the processor; set in every PML5 and PML4 entry the C++ road writes.
#define PTE_TOP_LEVEL_MARK ARCH_U64(0x0400000000000000)
#define PTE_FLAGS_MASK ARCH_U64(0xfff)

// The entries the C++ road writes: present, writable, accessed, dirty for every entry
// that points to a table; plus large and global for every 2 MiB leaf.
#define PTE_TABLE_FLAGS (PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY)
#define PTE_LEAF_FLAGS (PTE_TABLE_FLAGS | PTE_LARGE | PTE_GLOBAL)
// A new PML5 entry over a PML4 already in force: the user bit too, so that the user
// bits of the tables below keep their meaning.
#define PTE_TABLE_FLAGS_WITH_USER (PTE_TABLE_FLAGS | PTE_USER)
// The 32-bit entry's 4 GiB identity map: table entries present, writable and user (the
// tables below decide), leaves present, writable, 2 MiB and global; accessed and dirty
// are left for the processor to set.
#define PTE_ENTRY32_TABLE_FLAGS (PTE_PRESENT | PTE_WRITABLE | PTE_USER)
#define PTE_ENTRY32_LEAF_FLAGS (PTE_PRESENT | PTE_WRITABLE | PTE_LARGE | PTE_GLOBAL)

// The BIOS data area at physical 0x400 (segment 0 offsets are physical addresses).
#define BDA_EBDA_SEGMENT 0x40e     // u16: the extended BIOS data area's segment
#define BDA_BASE_MEMORY_KIB 0x413  // u16: conventional memory below the EBDA, in KiB
#define BDA_TEXT_COLUMNS 0x44a     // u16
#define BDA_TEXT_ROWS 0x484        // u8, lines - 1
#define BDA_FONT_HEIGHT 0x485      // u16, scan lines per character

#ifndef __ASSEMBLER__

#include <stdint.h>

// Physical address 0 as a pointer the compiler cannot see through, for code on an
// identity map: reads from low memory are meant, not a null dereference.
inline const uint8_t *arch_low_memory()
{
    uintptr_t zero = 0;
    asm("" : "+r"(zero));
    return (const uint8_t *)zero;
}

// The u16 at a physical address below 1 MiB, through low_memory: arch_low_memory() in the
// image, a buffer standing in for the first MiB in host tests. Unaligned reads are fine.
inline uint16_t arch_low_memory_read16(const uint8_t *low_memory, uint32_t address)
{
    uint16_t value;
    __builtin_memcpy(&value, low_memory + address, sizeof value);
    return value;
}

#endif
