// A multiboot program that starts the image the way a boot-protocol loader does, with the
// boot parameter block, load address and machine state a boot test asks for, then enters
// the image's 32-bit or 64-bit protected-mode entry. Everything it does is logged on COM1
// as "loader: ..." lines; the last one before the jump names the entry and the block.

#include "tests/probe_loader/boot_block.h"
#include "tests/probe_loader/cpu.h"
#include "tests/probe_loader/multiboot.h"
#include "tests/probe_loader/options.h"
#include "tests/probe_loader/serial.h"

extern "C" {
// Only the addresses of these two symbols mean anything: loader_main turns them into the first
// spared range, and the tight map uses them to map the loader's own pages.
extern uint8_t loader_memory_start[];  // from the linker script: the loader's whole memory,
extern uint8_t loader_memory_end[];    // zero-initialised data and stack included
[[noreturn]] void enter_entry32(uint32_t entry, uint32_t block);
// The tables behind top_table must be complete before this call, since the entry runs on them at
// once and control does not come back.
[[noreturn]] void enter_entry64(uint32_t entry, uint32_t block, uint32_t top_table, uint32_t cr4_bits);
void *memmove(void *to, const void *from, size_t n);
[[noreturn]] void loader_main(uint32_t magic, uint32_t info_address);
}

// Low memory that the image treats as the loader's: the block, the command line and the
// setup_data records. Below the image's default load address and never poisoned.
#define BLOCK_ADDRESS 0x20000u
#define CMDLINE_ADDRESS 0x21000u
// Counts the terminating NUL, so the longest text is 0xfff bytes. The areas from 0x21000 to
// 0x24000 abut, and enlarging one means moving those after it.
#define CMDLINE_AREA_SIZE 0x1000u
#define SETUP_DATA_ADDRESS 0x22000u
#define SETUP_DATA_AREA_SIZE 0x2000u
#define ACPI_TABLES_ADDRESS 0x24000u
#define ROOT_POINTER_ADDRESS 0x24100u
#define EFI_TABLES_ADDRESS 0x24200u
// Everything from BLOCK_ADDRESS up to here is spared and mapped as one range, so a new low area
// has to end at or below this value.
#define LOW_AREA_END 0x25000u

#define GIB 0x40000000ull
#define MAPPED_GIB_MIN 4
// Sizes `directories`, so both map builders must stay below this many GiB or they write past the
// array.
#define MAPPED_GIB_MAX 8
#define PAGE_TABLE_LINK 0x3  // present, writable
#define PAGE_LARGE 0x83      // present, writable, 2 MiB page
#define MSR_MISC_ENABLE 0x1a0
#define ENTRY64_OFFSET 0x200
#define XLOADFLAG_ENTRY64 0x1
#define FOUR_GIB 0x100000000ull
#define CR4_LA57 0x1000
#define LOW_PATTERN_START 0x80000u       // the low memory a depth switch may borrow; the probe
#define LOW_PATTERN_END 0x9f000u         // kernel checks the same range
#define CMDLINE_UNTERMINATED_SIZE 2048u  // cmdline_size (2047) and the NUL the image allows
#define CR0_PG 0x80000000u
#define CR4_PAE 0x20u
// 1 GiB exactly, which makes pae_pointers[1] the entry that translates it; under PAE the top two
// address bits pick one of four pointers.
#define PAE_WINDOW 0x40000000u  // where the page being written appears under PAE paging

namespace {

// The identity map for the 64-bit entry: 4 GiB or more in 2 MiB pages, enough to cover
// the image's working range, which the image's entry runs on until it has its own tables.
alignas(4096) uint64_t top_table[512];
// Entry 0 is the one filled. It covers the low 48 address bits, so four-level and five-level
// paging translate these addresses alike.
alignas(4096) uint64_t five_level_table[512];  // over top_table with five_level=1
alignas(4096) uint64_t directory_pointers[512];
// One directory per GiB: 512 entries of 2 MiB each.
alignas(4096) uint64_t directories[MAPPED_GIB_MAX][512];

// A page above the 8 GiB the identity map covers (the unterminated command line's).
alignas(4096) uint64_t extra_directory_pointers[512];
// A single directory, so it can serve new pages within one GiB only; one extra page is added per
// run.
alignas(4096) uint64_t extra_directory[512];

// Brief PAE paging for a write above 4 GiB: the first GiB identity mapped, the 2 MiB page
// being written at PAE_WINDOW.
alignas(32) uint64_t pae_pointers[4];
// Filled and used only inside copy_to_physical. The 64-bit entry's map is built separately, in the
// tables above.
alignas(4096) uint64_t pae_low_directory[512];
alignas(4096) uint64_t pae_window_directory[512];

// At most three are used: the loader itself, the low area, and an initrd left where it was loaded.
#define MAX_SPARED 4
// Half-open ranges, of which the first `count` are valid. The same list serves the overlap check
// before the image is moved and the poisoning after it.
struct spared_ranges {
    loader_memory_range range[MAX_SPARED];
    uint32_t count;
};

// Half-open on both sides, so ranges that merely touch do not overlap: [0x1000, 0x2000) and
// [0x2000, 0x3000) give false.
bool overlaps(const loader_memory_range &a, const loader_memory_range &b)
{
    return a.start < b.end && b.start < a.end;
}

void fill32(uint32_t start, uint32_t words, uint32_t pattern)
{
    asm volatile("cld; rep stosl" : "+D"(start), "+c"(words) : "a"(pattern) : "memory");
}

// Fills [start, end) with the pattern except where a spared range lies; 4-byte granular.
void poison_range(uint64_t start, uint64_t end, const spared_ranges &spared, uint32_t pattern)
{
    // Rounds inwards so that no byte outside the range is written: [0x1001, 0x100a) becomes
    // [0x1004, 0x1008), one word. A range too small to hold an aligned word ends up empty and
    // returns below.
    start = (start + 3) & ~3ull;
    end &= ~3ull;
    if (start >= end) {
        return;
    }
    loader_memory_range here{start, end};
    // The first spared range that overlaps splits the work in two, and each part is checked
    // against the whole list again. With [0x2000, 0x3000) spared, [0x1000, 0x5000) becomes
    // [0x1000, 0x2000) and [0x3000, 0x5000). A spared range reaching past either end leaves an
    // empty part there, which the check above drops. Neither part overlaps that spared range any
    // more, so the recursion ends.
    for (uint32_t i = 0; i < spared.count; ++i) {
        if (overlaps(here, spared.range[i])) {
            poison_range(start, spared.range[i].start, spared, pattern);
            poison_range(spared.range[i].end, end, spared, pattern);
            return;
        }
    }
    // The casts lose nothing, because poison_after has already cut the range at 4 GiB.
    fill32(static_cast<uint32_t>(start), static_cast<uint32_t>((end - start) >> 2), pattern);
}

// Walks the block's own e820 table, so entries added by the scenario count too, and fills what is
// usable from `from` up to 4 GiB. The module holding the image is not spared, so the image must be
// at its load address before this runs.
void poison_after(const uint8_t *block, uint64_t from, const spared_ranges &spared, uint32_t pattern)
{
    uint32_t count = block_read8(block, BLOCK_E820_ENTRIES);
    for (uint32_t i = 0; i < count; ++i) {
        // A record is 20 bytes: address at 0, size at 8, type at 16.
        uint32_t record = BLOCK_E820_TABLE + i * 20;
        if (block_read32(block, record + 16) != E820_USABLE) {
            continue;
        }
        uint64_t start = block_read64(block, record);
        uint64_t end = start + block_read64(block, record + 8);
        // RAM that begins below the image's end is poisoned from that end on. With `from`
        // 0x1800000, an entry [0x100000, 0x3ffe0000) yields 0x1800000-0x3ffe0000, and an entry
        // wholly below it yields nothing.
        if (start < from) {
            start = from;
        }
        // The fill takes 32-bit addresses, so RAM above 4 GiB keeps its contents.
        if (end > FOUR_GIB) {
            end = FOUR_GIB;
        }
        if (start < end) {
            serial_print("loader: poison 0x%llx-0x%llx with 0x%x\n", start, end, pattern);
            poison_range(start, end, spared, pattern);
        }
    }
}

// One 2 MiB page after another over [start, end), below MAPPED_GIB_MAX GiB.
void map_2m_pages(uint64_t start, uint64_t end)
{
    // Each call writes the same link, so the ranges of a tight map can be added one after another
    // without undoing earlier ones.
    top_table[0] = reinterpret_cast<uint32_t>(directory_pointers) | PAGE_TABLE_LINK;
    // Starts at the page that holds `start`, so each page touched by the range gets mapped:
    // [0x1ffffc, 0x200004) maps the pages at 0 and at 0x200000.
    for (uint64_t a = start & ~0x1fffffull; a < end; a += 0x200000) {
        uint32_t g = static_cast<uint32_t>(a >> 30);
        // Checked before the index is used, since `directories` has no table for a higher GiB.
        if (g >= MAPPED_GIB_MAX) {
            loader_fail("tight map: 0x%llx lies beyond %u GiB", a, MAPPED_GIB_MAX);
        }
        directory_pointers[g] = reinterpret_cast<uint32_t>(directories[g]) | PAGE_TABLE_LINK;
        // Two ranges may share a page; the second writes the value already there.
        directories[g][(a >> 21) & 511] = a | PAGE_LARGE;
    }
    serial_print("loader: map 0x%llx-0x%llx\n", start & ~0x1fffffull, (end + 0x1fffff) & ~0x1fffffull);
}

[[noreturn]] void jump_entry64(uint32_t load, const loader_options &options)
{
    uint32_t top = reinterpret_cast<uint32_t>(top_table);
    uint32_t cr4_bits = 0;
    // The four-level map stays as it is and gets one more table on top, whose entry 0 links to it.
    // CR4_LA57 must go with that table, or the processor would walk one level too few.
    if (options.five_level) {
        five_level_table[0] = top | PAGE_TABLE_LINK;
        top = reinterpret_cast<uint32_t>(five_level_table);
        cr4_bits = CR4_LA57;
        serial_print("loader: 5-level paging\n");
    }
    serial_print("loader: jump entry64 0x%x rsi 0x%x\n", load + ENTRY64_OFFSET, BLOCK_ADDRESS);
    enter_entry64(load + ENTRY64_OFFSET, BLOCK_ADDRESS, top, cr4_bits);
}

// Copies n bytes to a physical address that may lie above 4 GiB, within one 2 MiB page.
// The loader, its stack and `from` lie in the first GiB, which stays identity mapped.
void copy_to_physical(uint64_t to, const char *from, uint32_t n)
{
    // An end at exactly 4 GiB still takes this road, as the last byte is then 0xffffffff. Paging
    // is off here, so the address is used directly.
    if (to + n <= FOUR_GIB) {
        memmove(reinterpret_cast<void *>(static_cast<uint32_t>(to)), from, n);
        return;
    }
    // Only one window page is mapped. At 0xfffffff800, 0x800 bytes just fit: offset 0x1ff800 plus
    // 0x800 is 0x200000.
    if ((to & 0x1fffff) + n > 0x200000) {
        loader_fail("0x%llx + 0x%x crosses a 2 MiB page", to, n);
    }
    for (uint32_t i = 0; i < 512; ++i) {
        // Code, stack and tables must keep their addresses while paging is on, hence the identity
        // mapping: 512 pages of 2 MiB make the first GiB.
        pae_low_directory[i] = static_cast<uint64_t>(i) << 21 | PAGE_LARGE;
    }
    pae_window_directory[0] = (to & ~0x1fffffull) | PAGE_LARGE;
    // Under PAE the writable bit is reserved in these four entries, and setting it would fault
    // when they are loaded.
    pae_pointers[0] = reinterpret_cast<uint32_t>(pae_low_directory) | 1;  // present only
    pae_pointers[1] = reinterpret_cast<uint32_t>(pae_window_directory) | 1;
    uint32_t cr0, cr4;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    // The order matters: PAE and the table address have to be in place before CR0 turns paging on,
    // or the first fetch would be translated through the wrong tables.
    asm volatile("mov %0, %%cr4" : : "r"(cr4 | CR4_PAE));
    asm volatile("mov %0, %%cr3" : : "r"(reinterpret_cast<uint32_t>(pae_pointers)));
    asm volatile("mov %0, %%cr0" : : "r"(cr0 | CR0_PG) : "memory");
    // Window base plus the offset within the 2 MiB page. Being volatile, the byte writes stay
    // between the two writes of CR0.
    volatile char *window = reinterpret_cast<volatile char *>(PAE_WINDOW + static_cast<uint32_t>(to & 0x1fffff));
    for (uint32_t i = 0; i < n; ++i) {
        window[i] = from[i];
    }
    // Paging goes off before PAE does, since clearing PAE first would have the processor read
    // these tables in another format. Both registers get their old values back, so the rest of the
    // loader runs unpaged as before.
    asm volatile("mov %0, %%cr0" : : "r"(cr0) : "memory");
    asm volatile("mov %0, %%cr4" : : "r"(cr4));
}

// Adds the 2 MiB page at address to the 64-bit entry's identity map.
void map_extra_2m_page(uint64_t address)
{
    // Takes address bits 39-47; bits 30-38 and 21-29 index the next two levels. For 0xfffffff800
    // the three indices are 1, 511 and 511.
    uint32_t t = static_cast<uint32_t>(address >> 39) & 511;
    // An entry already present is reused, so a page in the first 512 GiB joins directory_pointers.
    // This is why the main map must be built before the call: the builders write top_table[0]
    // themselves.
    if ((top_table[t] & 1) == 0) {
        top_table[t] = reinterpret_cast<uint32_t>(extra_directory_pointers) | PAGE_TABLE_LINK;
    }
    // Masks off the flag bits to get the table's address back. The tables are the loader's own and
    // lie below 4 GiB, so 32 bits hold it.
    uint64_t *pointers = reinterpret_cast<uint64_t *>(static_cast<uint32_t>(top_table[t] & ~0xfffull));
    uint32_t g = static_cast<uint32_t>(address >> 30) & 511;
    // The GiB may be partly mapped already, as under a tight map; the page then goes into that
    // GiB's directory and its other pages stay.
    if ((pointers[g] & 1) == 0) {
        pointers[g] = reinterpret_cast<uint32_t>(extra_directory) | PAGE_TABLE_LINK;
    }
    uint64_t *directory = reinterpret_cast<uint64_t *>(static_cast<uint32_t>(pointers[g] & ~0xfffull));
    directory[(address >> 21) & 511] = (address & ~0x1fffffull) | PAGE_LARGE;
    serial_print("loader: map 0x%llx-0x%llx\n", address & ~0x1fffffull, (address & ~0x1fffffull) + 0x200000);
}

// `gib` must not exceed MAPPED_GIB_MAX, which the caller checks.
void build_identity_map(uint32_t gib)
{
    top_table[0] = reinterpret_cast<uint32_t>(directory_pointers) | PAGE_TABLE_LINK;
    for (uint32_t g = 0; g < gib; ++g) {
        directory_pointers[g] = reinterpret_cast<uint32_t>(directories[g]) | PAGE_TABLE_LINK;
        for (uint32_t i = 0; i < 512; ++i) {
            // Address and flags share no bits: GiB 1, page 3 gives 0x40000000 | 0x600000 | 0x83 =
            // 0x40600083.
            directories[g][i] = (static_cast<uint64_t>(g) << 30 | static_cast<uint64_t>(i) << 21) | PAGE_LARGE;
        }
    }
}

// What the processor model offers, so that a test of the image's CPU check can see that
// the model lacks what it is meant to lack. Leaves beyond the reported maxima are not read.
void log_processor()
{
    cpuid_result leaf0 = cpuid(0);
    char vendor[13];
    // The vendor text comes in the order EBX, EDX, ECX, four characters in each, lowest byte
    // first.
    const uint32_t words[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
    for (uint32_t i = 0; i < 12; ++i) {
        vendor[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
    }
    vendor[12] = '\0';
    // Zeroed, so a leaf the processor lacks is logged as 0.
    cpuid_result leaf1{};
    if (leaf0.eax >= 1) {
        leaf1 = cpuid(1);
    }
    cpuid_result extended0 = cpuid(0x80000000);
    cpuid_result extended1{};
    // Without extended leaves the answer to 0x80000000 can be unrelated data, so the value must
    // also look like an extended maximum before leaf 0x80000001 is read.
    if (extended0.eax >= 0x80000001 && extended0.eax <= 0x8000ffff) {
        extended1 = cpuid(0x80000001);
    }
    serial_print("loader: cpuid max 0x%x vendor %s signature 0x%x edx 0x%x extended max 0x%x edx 0x%x\n", leaf0.eax,
                 vendor, leaf1.eax, leaf1.edx, extended0.eax, extended1.edx);
}

uint32_t string_length(const char *s)
{
    uint32_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

}  // namespace

// Runs in a fixed order: check what the multiboot loader handed over, build the block and the low
// tables, apply the scenario's overrides, compute the image's range, move the image, disturb the
// remaining memory, and jump. Steps that read the block rely on the overrides being in it, and
// nothing may need the original module once poisoning starts. A failed check ends in loader_fail.
void loader_main(uint32_t magic, uint32_t info_address)
{
    serial_start();
    serial_print("loader: start\n");
    // Checked before info_address is used, because only this magic says that it points to a
    // multiboot_info.
    if (magic != MULTIBOOT_BOOT_MAGIC) {
        loader_fail("not started by a multiboot loader (eax 0x%x)", magic);
    }
    const multiboot_info *info = reinterpret_cast<const multiboot_info *>(info_address);
    // The flag tells whether the cmdline field is valid; without it the field is not read.
    const char *own_cmdline =
        (info->flags & MULTIBOOT_INFO_CMDLINE) != 0 ? reinterpret_cast<const char *>(info->cmdline) : "";
    serial_print("loader: cmdline \"%s\"\n", own_cmdline);
    log_processor();
    loader_options options;
    char bad_word[64];
    if (const char *error = parse_loader_options(own_cmdline, &options, bad_word, sizeof bad_word)) {
        loader_fail("%s \"%s\"", error, bad_word);
    }
    // Module 0 is the image and is required; module 1, if there is one, is the initrd.
    if ((info->flags & MULTIBOOT_INFO_MODULES) == 0 || info->mods_count == 0) {
        loader_fail("no image module");
    }
    if ((info->flags & MULTIBOOT_INFO_MEMORY_MAP) == 0) {
        loader_fail("no memory map");
    }
    const multiboot_module *modules = reinterpret_cast<const multiboot_module *>(info->mods_addr);
    const uint8_t *image = reinterpret_cast<const uint8_t *>(modules[0].mod_start);
    uint32_t image_size = modules[0].mod_end - modules[0].mod_start;
    serial_print("loader: image 0x%x size 0x%x\n", modules[0].mod_start, image_size);

    loader_image_facts facts;
    if (const char *error = read_image_facts(image, image_size, &facts)) {
        loader_fail("image: %s", error);
    }
    serial_print("loader: protocol 0x%x setup_sects 0x%x protected part at 0x%x size 0x%x\n", facts.version,
                 facts.setup_sects, facts.protected_offset, facts.protected_size);
    // Looks at the image's own header rather than the block, so xloadflags_clear=1 can hide the
    // bit from the image and still enter at the 64-bit entry.
    if (options.entry_bits == 64 && (block_read16(image, HDR_XLOADFLAGS) & XLOADFLAG_ENTRY64) == 0) {
        loader_fail("image has no 64-bit entry");
    }

    uint8_t *block = reinterpret_cast<uint8_t *>(BLOCK_ADDRESS);
    // Must come before the other writes to the block, since it clears whatever it does not copy
    // from the header.
    block_start(block, image, facts);
    uint32_t e820_count =
        block_add_memory_map(block, reinterpret_cast<const uint8_t *>(info->mmap_addr), info->mmap_length);
    serial_print("loader: e820 %u entries\n", e820_count);
    if (options.e820_extra_count != 0) {
        e820_count = block_add_e820_extra(block, options);
        serial_print("loader: e820 %u entries with the scenario's\n", e820_count);
    }

    if (options.kernel_cmdline != nullptr && options.cmdline_unterminated_set) {
        // The text, then blanks to the last byte the image may read, and no NUL.
        static char line[CMDLINE_UNTERMINATED_SIZE];
        uint32_t length = string_length(options.kernel_cmdline);
        // Exactly 2048 characters are accepted: the text then fills the buffer with no blanks
        // after it.
        if (length > CMDLINE_UNTERMINATED_SIZE) {
            loader_fail("kernel command line longer than 0x%x bytes", CMDLINE_UNTERMINATED_SIZE);
        }
        for (uint32_t i = 0; i < CMDLINE_UNTERMINATED_SIZE; ++i) {
            line[i] = i < length ? options.kernel_cmdline[i] : ' ';
        }
        uint64_t at = options.cmdline_unterminated_at;
        copy_to_physical(at, line, CMDLINE_UNTERMINATED_SIZE);
        // The address is split over two fields: 0xfffffff800 is stored as 0xfffff800 here and 0xff
        // in the high half.
        block_write32(block, HDR_CMD_LINE_PTR, static_cast<uint32_t>(at));
        block_write32(block, BLOCK_EXT_CMD_LINE_PTR, static_cast<uint32_t>(at >> 32));
        serial_print("loader: kernel cmdline \"%s\" at 0x%llx, blanks to 0x%llx, no NUL\n", options.kernel_cmdline, at,
                     at + CMDLINE_UNTERMINATED_SIZE);
        if ((at >> 32) != 0) {
            serial_print("loader: ext_cmd_line_ptr 0x%x\n", static_cast<uint32_t>(at >> 32));
        }
    } else if (options.kernel_cmdline != nullptr) {
        uint32_t length = string_length(options.kernel_cmdline);
        // Uses >= to leave room for the NUL, which the copy of length + 1 bytes takes along.
        if (length >= CMDLINE_AREA_SIZE) {
            loader_fail("kernel command line longer than 0x%x bytes", CMDLINE_AREA_SIZE - 1);
        }
        memmove(reinterpret_cast<void *>(CMDLINE_ADDRESS), options.kernel_cmdline, length + 1);
        block_write32(block, HDR_CMD_LINE_PTR, CMDLINE_ADDRESS);
        serial_print("loader: kernel cmdline \"%s\" at 0x%x\n", reinterpret_cast<const char *>(CMDLINE_ADDRESS),
                     CMDLINE_ADDRESS);
    } else {
        serial_print("loader: kernel cmdline none\n");
    }

    // Stays empty when there is no initrd or when initrd_at= moved it. In the second case it is
    // neither spared nor checked for overlap, so the image or the poison may overwrite it.
    loader_memory_range initrd{0, 0};
    if (info->mods_count > 1) {
        uint32_t size = modules[1].mod_end - modules[1].mod_start;
        uint32_t at = modules[1].mod_start;
        if (options.initrd_at_set) {
            // Deliberately wherever the scenario says, the image's own range included.
            memmove(reinterpret_cast<void *>(options.initrd_at), reinterpret_cast<const void *>(at), size);
            at = options.initrd_at;
        } else {
            initrd = {modules[1].mod_start, modules[1].mod_end};
        }
        block_write32(block, HDR_RAMDISK_IMAGE, at);
        block_write32(block, HDR_RAMDISK_SIZE, size);
        serial_print("loader: initrd 0x%x size 0x%x\n", at, size);
    }
    // Called even with no records, because setup_data_next= alone makes the header's pointer lead
    // somewhere.
    if (!block_add_setup_data(block, reinterpret_cast<uint8_t *>(SETUP_DATA_ADDRESS), SETUP_DATA_ADDRESS,
                              SETUP_DATA_AREA_SIZE, options)) {
        loader_fail("setup_data records do not fit in 0x%x bytes", SETUP_DATA_AREA_SIZE);
    }
    if (options.setup_data_count != 0) {
        serial_print("loader: setup_data %u records from 0x%x\n", options.setup_data_count,
                     static_cast<uint32_t>(block_read64(block, HDR_SETUP_DATA)));
    }
    if (options.srat_set) {
        uint32_t rsdp = build_srat_tables(reinterpret_cast<uint8_t *>(ACPI_TABLES_ADDRESS), ACPI_TABLES_ADDRESS,
                                          options.srat_start, options.srat_size);
        serial_print("loader: acpi root pointer 0x%x srat 0x%llx size 0x%llx\n", rsdp, options.srat_start,
                     options.srat_size);
    }
    if (options.xsdt_set) {
        uint32_t rsdp = build_xsdt_root_pointer(reinterpret_cast<uint8_t *>(ROOT_POINTER_ADDRESS), ROOT_POINTER_ADDRESS,
                                                options.xsdt);
        // An address given with acpi_rsdp= wins over the table just built. This has to happen
        // before block_set_efi, which writes the field.
        if (!options.acpi_rsdp_set) {
            options.acpi_rsdp_set = true;
            options.acpi_rsdp = rsdp;
        }
        serial_print("loader: acpi root pointer 0x%x xsdt 0x%llx\n", rsdp, options.xsdt);
    }
    uint32_t system_table = 0;
    if (options.efi_bits != 0) {
        uint8_t *tables = reinterpret_cast<uint8_t *>(EFI_TABLES_ADDRESS);
        system_table = build_efi_tables(tables, EFI_TABLES_ADDRESS, options.efi_bits);
        // Redirects the configuration table pointer in the finished system table. Its offset and
        // width depend on the firmware's bitness, and a 32-bit table takes only the low half of
        // the address.
        if (options.efi_config_tables_set && options.efi_bits == 64) {
            block_write64(tables, EFI_SYSTEM_TABLE64_ARRAY, options.efi_config_tables);
        } else if (options.efi_config_tables_set) {
            block_write32(tables, EFI_SYSTEM_TABLE32_ARRAY, static_cast<uint32_t>(options.efi_config_tables));
        }
    }
    // Also called without efi=, since it stores acpi_rsdp as well.
    block_set_efi(block, options, system_table);
    if (options.acpi_rsdp_set) {
        serial_print("loader: acpi_rsdp_addr 0x%llx\n", options.acpi_rsdp);
    }
    if (options.efi_bits != 0) {
        serial_print("loader: efi_info EL%u system table 0x%llx configuration tables 0x%llx memory map 0x%llx "
                     "bytes 0x%llx\n",
                     options.efi_bits, options.efi_system_table_set ? options.efi_system_table : system_table,
                     options.efi_config_tables_set ? options.efi_config_tables : system_table + EFI_LOADER_ARRAY_OFFSET,
                     options.efi_memmap, options.efi_memmap_bytes);
    }
    // Has to precede the reads of code32_start, kernel_alignment and init_size below, so that the
    // working range follows the overridden header.
    block_apply_options(block, options);
    if (options.ext_cmd_line_ptr_set) {
        serial_print("loader: ext_cmd_line_ptr 0x%x\n", options.ext_cmd_line_ptr);
    }
    if (uint32_t planted = block_plant(block, options)) {
        serial_print("loader: planted %u bytes 0x%x outside the kept fields\n", planted, options.plant);
    }
    serial_print("loader: block 0x%x kernel_alignment 0x%x init_size 0x%x loadflags 0x%x "
                 "xloadflags 0x%x sentinel 0x%x\n",
                 BLOCK_ADDRESS, block_read32(block, HDR_KERNEL_ALIGNMENT), block_read32(block, HDR_INIT_SIZE),
                 block_read8(block, HDR_LOADFLAGS), block_read16(block, HDR_XLOADFLAGS),
                 block_read8(block, BLOCK_SENTINEL));

    uint32_t load = options.load_address_set ? options.load_address : block_read32(block, HDR_CODE32_START);
    uint64_t load_end = static_cast<uint64_t>(load) + facts.protected_size;
    loader_memory_range working = image_working_range(block, load);
    // A small init_size= can put the working end below the end of the copied bytes. Widening the
    // range makes the overlap check cover the whole move.
    if (working.end < load_end) {
        working.end = load_end;
    }
    serial_print("loader: load 0x%x-0x%llx, image works in 0x%llx-0x%llx\n", load, load_end, working.start,
                 working.end);
    spared_ranges spared{};
    spared.range[spared.count++] = {reinterpret_cast<uint32_t>(loader_memory_start),
                                    reinterpret_cast<uint32_t>(loader_memory_end)};
    spared.range[spared.count++] = {BLOCK_ADDRESS, LOW_AREA_END};
    if (initrd.end != 0) {
        spared.range[spared.count++] = initrd;
    }
    // Done before the move, as an overlap would overwrite the running loader, the block or the
    // initrd. With overlap_ok=1 the run goes on regardless.
    for (uint32_t i = 0; i < spared.count; ++i) {
        if (overlaps(working, spared.range[i]) && !options.overlap_ok) {
            loader_fail("the image's range 0x%llx-0x%llx overlaps 0x%llx-0x%llx (loader, block or initrd)",
                        working.start, working.end, spared.range[i].start, spared.range[i].end);
        }
    }
    // A later end would not be reachable with 32-bit pointers; an end at exactly 4 GiB is
    // accepted.
    if (load_end > FOUR_GIB) {
        loader_fail("the image does not fit below 4 GiB at 0x%x", load);
    }
    // The module may overlap the destination: an overlap-safe move.
    memmove(reinterpret_cast<void *>(load), image + facts.protected_offset, facts.protected_size);

    if (options.poison) {
        poison_after(block, load_end, spared, options.poison_pattern);
    }
    if (options.low_pattern_set) {
        // The count is in 4-byte words: 0x1f000 bytes make 0x7c00.
        fill32(LOW_PATTERN_START, (LOW_PATTERN_END - LOW_PATTERN_START) >> 2, options.low_pattern);
        serial_print("loader: low memory 0x%x-0x%x holds 0x%x\n", LOW_PATTERN_START, LOW_PATTERN_END,
                     options.low_pattern);
    }
    if (options.misc_enable_set) {
        write_msr(MSR_MISC_ENABLE, options.misc_enable);
        serial_print("loader: msr 0x1a0 written 0x%llx\n", options.misc_enable);
    }
    // Maps just the pages the image is entitled to: the loader, the low area, the image's own size
    // at its load address, and the place it moves itself to. An access elsewhere faults, where the
    // full identity map would let it pass.
    if (options.entry_bits == 64 && options.tight_map_image_size != 0) {
        // The loader's own pages only because it turns paging on in them.
        uint64_t size = options.tight_map_image_size;
        loader_memory_range moved = image_move_range(block, load, size);
        map_2m_pages(reinterpret_cast<uint32_t>(loader_memory_start), reinterpret_cast<uint32_t>(loader_memory_end));
        map_2m_pages(BLOCK_ADDRESS, LOW_AREA_END);
        map_2m_pages(load, load + size);
        map_2m_pages(moved.start, moved.end);
        if (options.cmdline_unterminated_set) {
            map_extra_2m_page(options.cmdline_unterminated_at);
        }
        jump_entry64(load, options);
    }
    if (options.entry_bits == 64) {
        // Rounds up to whole GiB: a working end of 0x101070000 needs 5, while 0x548a000 needs 1
        // and is raised to the minimum of 4.
        uint64_t gib = (working.end + GIB - 1) >> 30;
        if (gib < MAPPED_GIB_MIN) {
            gib = MAPPED_GIB_MIN;
        }
        if (gib > MAPPED_GIB_MAX) {
            loader_fail("the image's range needs 0x%llx GiB mapped, more than %u", gib, MAPPED_GIB_MAX);
        }
        build_identity_map(static_cast<uint32_t>(gib));
        serial_print("loader: identity map 0-0x%llx in 2 MiB pages\n", gib << 30);
        // An address below the end of the identity map is already covered and needs no page of its
        // own.
        if (options.cmdline_unterminated_set && options.cmdline_unterminated_at >= gib << 30) {
            map_extra_2m_page(options.cmdline_unterminated_at);
        }
        jump_entry64(load, options);
    }
    // The 32-bit entry is the first byte of the protected part, entered without the page tables
    // used for the 64-bit one.
    serial_print("loader: jump entry32 0x%x esi 0x%x\n", load, BLOCK_ADDRESS);
    enter_entry32(load, BLOCK_ADDRESS);
}
