#pragma once
// The scenario a boot test asks the loader for, read from the loader's own command line:
// words "name=value" up to a word "--"; the text after "--" is the kernel command line.
// The first word is the loader's file name, which multiboot loaders put in front.
// QEMU: -kernel probe_loader.elf -initrd "IMAGE[,INITRD]" -append "OPTIONS -- CMDLINE".
//   entry=32|64             which protected-mode entry (default 32)
//   load=ADDR               where the protected-mode part goes (default code32_start)
//   kernel_alignment=N      written into the block's header copy
//   init_size=N             likewise
//   loadflags_set=N, loadflags_clear=N, xloadflags_set=N, xloadflags_clear=N
//   misc_enable=N           WRMSR 0x1a0 just before the jump
//   poison=PATTERN          fill usable RAM below 4 GiB after the loaded file, sparing the
//                           loader, the block, the command line and the initrd
//   sentinel=N              the block's sentinel byte (asks the image to sanitise it)
//   overlap_ok=1            jump even when the image's working range overlaps the loader,
//                           the block or the initrd (the image is to refuse it first)
//   initrd_at=ADDR          copy the initrd there (even into the image's working range)
//   plant=N                 the byte N in every field sanitising clears (the high halves of
//                           the initrd and command-line addresses only with a sentinel)
//   setup_data=TYPE:LEN     one more setup_data record (at most 4)
//   setup_data_loop=1       the last record's next points back at the first
//   setup_data_next=ADDR    the last record's next (the block's setup_data field when
//                           there is no record) is ADDR, a 64-bit value: a hostile chain
//   ext_cmd_line_ptr=N      the high half of the command-line address (the command line
//                           itself still lies low): a hostile pointer
//   tight_map=N             (entry=64) map only what the boot protocol requires, in 2 MiB
//                           pages: the loader itself (it turns paging on), the block with
//                           the command line and setup_data, the running image and its
//                           move target, each N bytes (the image's memory size)
//   vga_text=1              the block describes the colour text screen QEMU's BIOS left
//                           (mode 3, 80 x 25, cursor at the top left)
//   srat=START:SIZE         ACPI tables at a fixed low place (root pointer, RSDT, SRAT)
//                           whose only fixed memory is [START, START + SIZE); 64-bit values
//   e820=START:SIZE:TYPE    one more e820 entry after the firmware's (at most 4), which may
//                           overlap them; 64-bit start and size
//   five_level=1            (entry=64) enter with 5-level paging (CR4.LA57)
//   cmdline_unterminated_at=ADDR  the kernel command line goes to ADDR (64-bit, may lie
//                           above 4 GiB), padded with blanks to 2048 bytes and no NUL;
//                           with entry=64 the 2 MiB page holding it is mapped too
//   acpi_rsdp=ADDR          the block's acpi_rsdp_addr (64-bit)
//   xsdt=ADDR               a revision-2 root pointer at a fixed low place whose XSDT
//                           address is ADDR (64-bit) and whose RSDT address is 0; the
//                           block's acpi_rsdp_addr points at it
//   efi=64|32               efi_info names 64-bit or 32-bit firmware ("EL64", "EL32")
//                           and a system table at a fixed low place, whose configuration
//                           tables hold one entry, no ACPI one
//   efi_system_table=ADDR   efi_info's system table instead (64-bit)
//   efi_config_tables=ADDR  the system table's configuration-table address instead
//   efi_tables_record=ADDR  one more setup_data record, of type 4, naming the
//                           configuration tables at ADDR (64-bit)
//   efi_memmap=ADDR:BYTES   efi_info's memory map (48-byte descriptors); 64-bit address
//   low_pattern=PATTERN     fill [0x80000, 0x9f000), the low memory a paging-depth switch
//                           borrows, with the 32-bit pattern just before the jump
// Numbers are decimal or 0x-hexadecimal, with an optional K, M or G.

#include <stddef.h>
#include <stdint.h>

#define LOADER_MAX_SETUP_DATA 4
#define LOADER_MAX_E820_EXTRA 4

struct loader_setup_data_request {
    uint32_t type;
    uint32_t len;
    bool tables_set;  // a type-4 record: data offset 0x10 holds `tables`
    uint64_t tables;
};

struct loader_e820_request {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};

struct loader_options {
    uint32_t entry_bits;  // 32 or 64
    bool load_address_set;
    uint32_t load_address;  // where the protected-mode part goes
    bool kernel_alignment_set;
    uint32_t kernel_alignment;
    bool init_size_set;
    uint32_t init_size;
    uint8_t loadflags_set;  // bits or-ed into the header copy, then the clear bits removed
    uint8_t loadflags_clear;
    uint16_t xloadflags_set;
    uint16_t xloadflags_clear;
    bool misc_enable_set;
    uint64_t misc_enable;  // written to MSR 0x1a0 before the jump
    bool poison;
    uint32_t poison_pattern;
    uint8_t sentinel;
    uint8_t plant;  // 0: nothing planted
    bool overlap_ok;
    bool initrd_at_set;
    uint32_t initrd_at;
    uint32_t tight_map_image_size;  // 0: the usual map of 4 GiB or more
    bool five_level;
    bool low_pattern_set;
    uint32_t low_pattern;
    bool vga_text;
    uint32_t setup_data_count;
    bool setup_data_loop;
    bool setup_data_next_set;
    uint64_t setup_data_next;
    bool ext_cmd_line_ptr_set;
    uint32_t ext_cmd_line_ptr;
    bool srat_set;
    uint64_t srat_start;
    uint64_t srat_size;
    bool cmdline_unterminated_set;
    uint64_t cmdline_unterminated_at;
    bool acpi_rsdp_set;
    uint64_t acpi_rsdp;
    bool xsdt_set;
    uint64_t xsdt;
    uint32_t efi_bits;  // 0: no efi_info
    bool efi_system_table_set;
    uint64_t efi_system_table;
    bool efi_config_tables_set;
    uint64_t efi_config_tables;
    bool efi_memmap_set;
    uint64_t efi_memmap;
    uint64_t efi_memmap_bytes;
    loader_setup_data_request setup_data[LOADER_MAX_SETUP_DATA];
    uint32_t e820_extra_count;
    loader_e820_request e820_extra[LOADER_MAX_E820_EXTRA];
    // Points into the parsed text; null when there is no "--" (the block gets no command
    // line at all), empty when "--" ends the text.
    const char *kernel_cmdline;
};

// Parses `text`. Returns null on success, otherwise a message naming the bad word; the
// word itself is copied to `bad_word` (at most `bad_word_size` - 1 bytes).
const char *parse_loader_options(const char *text, loader_options *out, char *bad_word, size_t bad_word_size);

// Reads an unsigned number: decimal or 0x-hexadecimal, optionally followed by K, M or G.
// The whole of [text, end) must be used. Returns false on anything else or on overflow.
bool parse_loader_number(const char *text, const char *end, uint64_t *value);
