/* Linker script of the probe kernel, run through the C preprocessor with PROBE_LARGE 0 or 1.
 * Virtual and physical addresses differ by PROBE_LINK_TO_PHYS in every segment; the file
 * offsets follow the 2 MiB alignment, so each segment sits 2 MiB above its place in the
 * file and every move of the unpacker goes down, never over a later segment's source. */
#include "layout.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_entry_physical)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
#if PROBE_LARGE
    blob PT_LOAD FLAGS(4);
#endif
}

SECTIONS
{
    . = PROBE_LINK_BASE;
    .text : AT(ADDR(.text) - PROBE_LINK_TO_PHYS) {
        probe_kernel_start = .;
        KEEP(*(.text.probe_head))
        *(.text .text.*)
    } :text
    .rodata : AT(ADDR(.rodata) - PROBE_LINK_TO_PHYS) {
        *(.rodata .rodata.*)
        . = ALIGN(8);
        probe_sites_start = .;
        KEEP(*(.probe_sites))
        probe_sites_end = .;
    } :text

    . = ALIGN(PROBE_SEGMENT_ALIGN);
    .data : AT(ADDR(.data) - PROBE_LINK_TO_PHYS) {
        *(.data .data.*)
    } :data
    /* Beyond the file size of the segment: the unpacker does not zero it, the entry does. */
    .bss : AT(ADDR(.bss) - PROBE_LINK_TO_PHYS) {
        probe_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        probe_bss_end = .;
    } :data

#if PROBE_LARGE
    . = ALIGN(PROBE_SEGMENT_ALIGN);
    .blob : AT(ADDR(.blob) - PROBE_LINK_TO_PHYS) {
        KEEP(*(.blob_head))
        KEEP(*(.blob))
    } :blob
#endif

    probe_entry_physical = ABSOLUTE(probe_entry - PROBE_LINK_TO_PHYS);

    /DISCARD/ : {
        *(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr)
        *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

ASSERT(probe_entry - probe_kernel_start == PROBE_ENTRY_OFFSET, "probe kernel entry moved")
ASSERT(SIZEOF(.data) > 0, "probe kernel data segment is empty")
