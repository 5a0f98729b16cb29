/*
 * The protected-mode part of the image. Linked at REALMODE_PART_SIZE, its place in the
 * file, so that every address here is also a file offset and a PE virtual address.
 * Preprocessed with the layout headers; mkimage checks the result again.
 *
 * Order the running code relies on: the head, the payload right after it, then every
 * byte that runs or is written while the payload is unpacked in place (the unpacked
 * kernel grows up towards it), initialised data, zero-initialised data from image_stack
 * on (the head copies the image up to image_stack), page tables last.
 */
#include "image/image_layout.h"
#include "image/pe_header.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(head_entry32)
/* Roots of the section garbage collection wherever their code lives: the entries that
 * firmware and loaders find through the headers, and the block mkimage points at. */
EXTERN(head_entry64 pe_image_entry pe32_compat_entry handover32_entry handover64_entry kernel_info)

SECTIONS
{
    . = REALMODE_PART_SIZE;
    .text : {
        _head = .;
        KEEP(*(.head.text))
        /* What else must survive the move (the early NMI stub), after the entries. */
        KEEP(*(.head.text.*))
        _ehead = .;
        KEEP(*(.payload))
        _epayload = .;
        . = ALIGN(PAYLOAD_ALIGNMENT);
        _text = .;
        /* Unreferenced sections are dropped (each C and C++ function and object has its
         * own). What is found by address or by name rather than by reference stays: the
         * assembly's sections whole (entries, handover and 32-bit firmware entries,
         * exception stubs, descriptor tables), mkimage's words and the kernel-information
         * block. */
        KEEP(*(.text))
        *(.text.*)
        _etext = .;
    }
    .rodata : {
        KEEP(*(.rodata))
        KEEP(*(.rodata.kernel_info))
        *(.rodata.*)
        . = ALIGN(4);
        image_mem_size = .;
        LONG(_end - _head)
    }
    /* Must stay empty: the image relocates nothing of its own. */
    .rela.dyn : { *(.rela.*) *(.rel.*) }

    . = ALIGN(0x1000);
    .data : {
        _data = .;
        KEEP(*(.data))
        *(.data.*)
        *(.got .got.plt .igot .igot.plt)
        /* The CRC-32 trailer ends the file; the PE raw size is a multiple of 0x200. */
        . = ALIGN(. + 4, PE_FILE_ALIGNMENT) - 4;
        image_checksum = .;
        LONG(0)
        _edata = .;
    }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }

    .bss (NOLOAD) : ALIGN(64) {
        KEEP(*(.bss.image_stack))
        KEEP(*(.bss))
        *(.bss.*)
        *(COMMON)
        _ebss = .;
    }
    .page_tables (NOLOAD) : ALIGN(0x1000) {
        page_table_area = .;
        . += PAGE_TABLE_AREA_SIZE;
    }
    _end = .;

    /DISCARD/ : {
        *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp)
        *(.eh_frame) *(.eh_frame_hdr) *(.note.gnu.property) *(.note.gnu.build-id)
        *(.plt) *(.plt.*)
    }
}

ASSERT(head_entry32 == _head, "image: head_entry32 must be the first byte of the protected-mode part")
ASSERT(head_entry64 == _head + HEAD_ENTRY64_OFFSET, "image: head_entry64 must lie at _head + 0x200")
ASSERT(payload_data == _ehead, "image: the payload must follow the head directly")
ASSERT(_text >= _epayload && _etext <= ADDR(.rodata), "image: code must lie above the payload's end")
ASSERT(nmi_early_entry >= _head && nmi_early_entry < _ehead, "image: nmi_early_entry must lie in the head, which the move keeps")
ASSERT(handover64_entry == handover32_entry + HANDOVER64_DISTANCE, "image: handover64_entry must lie 0x200 after handover32_entry")
ASSERT(image_stack == ADDR(.bss) && image_stack_end - image_stack == IMAGE_STACK_SIZE, "image: image_stack must be 16 KiB at the start of the zero-initialised data")
ASSERT(image_stack == _edata || image_stack == ALIGN(_edata, ALIGNOF(.bss)), "image: zero-initialised data must follow the initialised data")
ASSERT(zero_page_scratch >= image_stack_end && zero_page_scratch < _ebss, "image: zero_page_scratch must lie in the zero-initialised data above the head's stack")
ASSERT(trampoline_save_area >= image_stack_end && trampoline_save_area < _ebss, "image: trampoline_save_area must lie in the zero-initialised data above the head's stack")
ASSERT(page_table_area == _end - PAGE_TABLE_AREA_SIZE && page_table_area % 0x1000 == 0, "image: the page-table area must be the last 33 pages")
ASSERT(SIZEOF(.rela.dyn) == 0, "image: dynamic relocations in the image")
ASSERT(SIZEOF(.init_array) == 0, "image: global constructors in the image")
ASSERT(_data % 0x1000 == 0 && _edata % PE_FILE_ALIGNMENT == 0, "image: .data must start on a page and end on a 0x200 boundary")
