// The probe kernel's report: what it was handed, one fact per line on COM1, whether every
// relocation site and the bulk data are as built, and PASS or FAIL; then it leaves QEMU
// through the isa-debug-exit device.
#include <stdint.h>

#include "tests/probe_kernel/blob.h"
#include "tests/probe_kernel/entry.h"
#include "tests/probe_kernel/layout.h"
#include "tests/probe_kernel/probe_cpu.h"
#include "tests/probe_kernel/serial.h"
#include "tests/probe_kernel/sites.h"
#include "tests/probe_loader/kept_ranges.h"

namespace {

// Boot parameter block: the offsets the report reads.
constexpr uint64_t params_screen_text_cols = 0x007;
constexpr uint64_t params_screen_text_lines = 0x00e;
constexpr uint64_t params_acpi_rsdp_addr = 0x070;
constexpr uint64_t params_ext_ramdisk_image = 0x0c0;
constexpr uint64_t params_efi_loader_tag = 0x1c0;
constexpr uint64_t params_efi_descriptor_size = 0x1c8;
constexpr uint64_t params_efi_map_low = 0x1d0;
constexpr uint64_t params_efi_map_bytes = 0x1d4;
constexpr uint64_t params_efi_map_high = 0x1dc;
constexpr uint64_t params_ext_ramdisk_size = 0x0c4;
constexpr uint64_t params_ext_cmd_line_ptr = 0x0c8;
constexpr uint64_t params_ext_mem_k = 0x002;
constexpr uint64_t params_screen_info = 0x000;
constexpr uint64_t params_edid_info = 0x140;
constexpr uint64_t params_vid_mode = 0x1fa;
constexpr uint64_t params_alt_mem_k = 0x1e0;
constexpr uint64_t params_eddbuf_entries = 0x1e9;
constexpr uint64_t params_mbr_sig_entries = 0x1ea;
constexpr uint64_t params_kbd_status = 0x1eb;
constexpr uint64_t params_type_of_loader = 0x210;
constexpr uint64_t params_mbr_sig_buffer = 0x290;
constexpr uint64_t params_eddbuf = 0xd00;
constexpr uint32_t mbr_sig_slots = 16;
constexpr uint32_t eddbuf_capacity = 6;
constexpr uint64_t edd_record_size = 82;
constexpr uint64_t params_ramdisk_image = 0x218;
constexpr uint64_t params_secure_boot = 0x1ec;
constexpr uint64_t params_ramdisk_size = 0x21c;
constexpr uint64_t params_scratch = 0x1e4;
constexpr uint64_t params_e820_entries = 0x1e8;
constexpr uint32_t params_size = 0x1000;
constexpr uint64_t params_header_magic = 0x202;
constexpr uint64_t params_loadflags = 0x211;
constexpr uint64_t params_cmd_line_ptr = 0x228;
constexpr uint64_t params_xloadflags = 0x236;
constexpr uint64_t params_e820_table = 0x2d0;
constexpr uint64_t params_efi_info = 0x1c0;
constexpr uint32_t efi_tag_64 = 0x34364c45;  // "EL64"
constexpr uint32_t efi_tag_32 = 0x32334c45;  // "EL32"
constexpr uint32_t e820_table_capacity = 128;
constexpr uint64_t e820_record_size = 20;

// Longer command lines are cut here and marked, so a missing terminator cannot run on.
constexpr uint64_t cmdline_print_limit = 4096;
constexpr uint32_t event_log_print_limit = 0x10000;

constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t debug_exit_pass = 0x10;  // QEMU exits with 33
constexpr uint8_t debug_exit_fail = 0x11;  // QEMU exits with 35

enum failure : uint32_t {
    failure_boot_params = 1u << 0,
    failure_interrupts = 1u << 1,
    failure_long_mode = 1u << 2,
    failure_placement = 1u << 3,
    failure_entry = 1u << 4,
    failure_sites = 1u << 5,
    failure_reloc_delta = 1u << 6,
    failure_blob = 1u << 7,
    failure_low_memory = 1u << 8,
    failure_initrd = 1u << 9,
};

// In the zero-initialised data on purpose: the entry must have cleared it.
uint32_t failures;

template <typename T>
T read_at(uint64_t address)
{
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

void begin(const char *fact)
{
    probe_put_string("probe: ");
    probe_put_string(fact);
}

void end_line()
{
    probe_put_char('\n');
}

void fact_hex(const char *fact, uint64_t value)
{
    begin(fact);
    probe_put_char(' ');
    probe_put_hex(value);
    end_line();
}

void fact_text(const char *fact, const char *text)
{
    begin(fact);
    probe_put_char(' ');
    probe_put_string(text);
    end_line();
}

void report_segments()
{
    begin("cs ");
    probe_put_hex(probe_read_cs());
    probe_put_string(" ds ");
    probe_put_hex(probe_read_ds());
    probe_put_string(" es ");
    probe_put_hex(probe_read_es());
    probe_put_string(" ss ");
    probe_put_hex(probe_read_ss());
    probe_put_string(" fs ");
    probe_put_hex(probe_read_fs());
    probe_put_string(" gs ");
    probe_put_hex(probe_read_gs());
    end_line();
}

void report_table_register(const char *fact, probe_table_register reg)
{
    begin(fact);
    probe_put_char(' ');
    probe_put_hex(reg.base);
    probe_put_char(' ');
    probe_put_hex(reg.limit);
    end_line();
}

void report_misc_enable()
{
    uint32_t regs[4];
    probe_cpuid(0, regs);
    // "GenuineIntel" in EBX, EDX, ECX.
    const bool intel = regs[1] == 0x756e6547 && regs[3] == 0x49656e69 && regs[2] == 0x6c65746e;
    if (intel)
        fact_hex("misc-enable", probe_read_msr(PROBE_MSR_MISC_ENABLE));
    else
        fact_text("misc-enable", "none");
}

// Printable ASCII as it is, except the quote and the backslash; every other byte as \xNN,
// so that one line stays one line.
void put_cmdline_byte(uint8_t c)
{
    if (c == '"' || c == '\\') {
        probe_put_char('\\');
        probe_put_char(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
        probe_put_char(static_cast<char>(c));
    } else {
        probe_put_string("\\x");
        probe_put_char("0123456789abcdef"[c >> 4]);
        probe_put_char("0123456789abcdef"[c & 0xf]);
    }
}

// A loader may hand addresses the processor cannot reach: beyond its physical address
// width (CPUID 0x80000008; 36 bits without the leaf) or outside the lower canonical half.
// Reading there would fault with no interrupt table to catch it.
uint64_t reach_end()
{
    uint32_t regs[4];
    probe_cpuid(0x80000000, regs);
    uint32_t bits = 36;
    if (regs[0] >= 0x80000008) {
        probe_cpuid(0x80000008, regs);
        bits = regs[0] & 0xff;
    }
    const uint32_t canonical_bits = (probe_read_cr4() & PROBE_CR4_LA57) ? 56 : 47;
    if (bits > canonical_bits)
        bits = canonical_bits;
    return 1ull << bits;
}

bool range_reachable(uint64_t address, uint64_t size)
{
    const uint64_t end = reach_end();
    return address < end && size <= end - address;
}

// The most of a command line the image vouches for: cmdline_size (2047) and the NUL.
constexpr uint64_t cmdline_reach_size = 2048;

uint64_t raw_cmdline_address(uint64_t params)
{
    return read_at<uint32_t>(params + params_cmd_line_ptr) |
           static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_cmd_line_ptr)) << 32;
}

// The command line read once, up to its NUL, cmdline_print_limit bytes or the end of reach,
// whichever comes first, and NUL-terminated here: the readers below never reach past it.
char cmdline_copy[cmdline_print_limit + 1];
uint64_t cmdline_copy_length;
bool cmdline_copy_terminated;
bool cmdline_copied;

// The copy's address, 0 when there is no command line or it is out of reach.
uint64_t cmdline_address(uint64_t params)
{
    const uint64_t address = raw_cmdline_address(params);
    if (address == 0 || !range_reachable(address, cmdline_reach_size))
        return 0;
    if (!cmdline_copied) {
        const uint64_t room = reach_end() - address;
        const uint64_t limit = room < cmdline_print_limit ? room : cmdline_print_limit;
        uint64_t i = 0;
        for (; i < limit; ++i) {
            const uint8_t c = read_at<uint8_t>(address + i);
            if (c == 0)
                break;
            cmdline_copy[i] = static_cast<char>(c);
        }
        cmdline_copy[i] = 0;
        cmdline_copy_length = i;
        cmdline_copy_terminated = i < limit;
        cmdline_copied = true;
    }
    return reinterpret_cast<uint64_t>(cmdline_copy);
}

void report_cmdline(uint64_t params)
{
    const uint64_t address = cmdline_address(params);
    if (address == 0) {
        if (const uint64_t raw = raw_cmdline_address(params)) {
            begin("cmdline unreachable ");
            probe_put_hex(raw);
            end_line();
            return;
        }
        fact_text("cmdline", "none");
        return;
    }
    begin("cmdline \"");
    for (uint64_t i = 0; i < cmdline_copy_length; ++i)
        put_cmdline_byte(static_cast<uint8_t>(cmdline_copy[i]));
    probe_put_char('"');
    if (!cmdline_copy_terminated)
        probe_put_string(" truncated");
    end_line();
}

// The low memory a paging-depth switch borrows: the loader's option low_pattern fills it,
// and the word "probe_low_pattern=0x<8 digits>" on the command line asks for the check.
constexpr uint64_t low_pattern_start = 0x80000;
constexpr uint64_t low_pattern_end = 0x9f000;
constexpr char low_pattern_word[] = "probe_low_pattern=0x";

// The pattern the command line names, or false when it names none.
bool find_low_pattern(uint64_t cmdline, uint32_t *pattern)
{
    const uint64_t word_length = sizeof low_pattern_word - 1;
    for (uint64_t i = 0; i < cmdline_print_limit && read_at<uint8_t>(cmdline + i) != 0; ++i) {
        if (i > 0 && read_at<uint8_t>(cmdline + i - 1) != ' ')
            continue;
        uint64_t k = 0;
        while (k < word_length && read_at<uint8_t>(cmdline + i + k) == static_cast<uint8_t>(low_pattern_word[k]))
            ++k;
        if (k != word_length)
            continue;
        uint32_t value = 0;
        for (uint64_t d = 0; d < 8; ++d) {
            const uint8_t c = read_at<uint8_t>(cmdline + i + k + d);
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        *pattern = value;
        return true;
    }
    return false;
}

void report_low_memory(uint64_t params)
{
    const uint64_t cmdline = cmdline_address(params);
    uint32_t pattern;
    if (cmdline == 0 || !find_low_pattern(cmdline, &pattern))
        return;
    for (uint64_t a = low_pattern_start; a < low_pattern_end; a += 4) {
        const uint32_t value = read_at<uint32_t>(a);
        if (value != pattern) {
            failures |= failure_low_memory;
            begin("low-memory BAD at ");
            probe_put_hex(a);
            probe_put_string(" value ");
            probe_put_hex(value);
            end_line();
            return;
        }
    }
    fact_text("low-memory", "ok");
}

void report_e820(uint64_t params)
{
    const uint32_t count = read_at<uint8_t>(params + params_e820_entries);
    begin("e820 ");
    probe_put_decimal(count);
    end_line();
    for (uint32_t i = 0; i < count && i < e820_table_capacity; ++i) {
        const uint64_t record = params + params_e820_table + i * e820_record_size;
        begin("e820 ");
        probe_put_hex(read_at<uint64_t>(record));
        probe_put_char(' ');
        probe_put_hex(read_at<uint64_t>(record + 8));
        probe_put_char(' ');
        probe_put_decimal(read_at<uint32_t>(record + 16));
        end_line();
    }
}

// Whether [start, start + size) is usable RAM by the block's e820 table, whose entries may
// come in any order and neighbours unmerged. The initrd is read whole only then: a size
// beyond RAM would have the read run through gigabytes that are not there.
bool range_in_usable_ram(uint64_t params, uint64_t start, uint64_t size)
{
    uint32_t count = read_at<uint8_t>(params + params_e820_entries);
    if (count > e820_table_capacity)
        count = e820_table_capacity;
    const uint64_t end = start + size;
    if (end < start)
        return false;
    // Each pass moves `at` to the end of the RAM entry that holds it.
    uint64_t at = start;
    for (uint32_t pass = 0; pass < count && at < end; ++pass) {
        bool held = false;
        for (uint32_t i = 0; i < count && !held; ++i) {
            const uint64_t record = params + params_e820_table + i * e820_record_size;
            const uint64_t address = read_at<uint64_t>(record);
            const uint64_t length = read_at<uint64_t>(record + 8);
            if (read_at<uint32_t>(record + 16) == 1 && at >= address && at - address < length) {
                at = address + length < address ? ~0ull : address + length;
                held = true;
            }
        }
        if (!held)
            return false;
    }
    return at >= end;
}

// Non-zero bytes outside the fields that survive sanitising, the ACPI root pointer (the
// image writes it) left out: 0 after a sanitised block or a block a loader cleared.
uint32_t count_unkept_bytes(uint64_t params)
{
    uint32_t count = 0;
    for (uint32_t offset = 0; offset < params_size; ++offset) {
        if (block_offset_kept(offset) || (offset >= BLOCK_ACPI_RSDP_START && offset < BLOCK_ACPI_RSDP_END))
            continue;
        count += read_at<uint8_t>(params + offset) != 0;
    }
    return count;
}

// The root pointer the kernel was handed, and whether it holds one: the signature and
// the 20-byte sum (the first 1 MiB and the usual firmware places are identity mapped).
void report_acpi_rsdp(uint64_t params)
{
    const uint64_t rsdp = read_at<uint64_t>(params + params_acpi_rsdp_addr);
    begin("acpi-rsdp ");
    probe_put_hex(rsdp);
    if (rsdp != 0 && !range_reachable(rsdp, 20)) {
        probe_put_string(" unreachable");
    } else if (rsdp != 0) {
        uint8_t sum = 0;
        for (uint64_t i = 0; i < 20; ++i)
            sum = static_cast<uint8_t>(sum + read_at<uint8_t>(rsdp + i));
        const bool signature = read_at<uint64_t>(rsdp) == 0x2052545020445352ull;  // "RSD PTR "
        probe_put_string(signature && sum == 0 ? " valid" : " invalid");
    }
    end_line();
}

// What a BIOS loader's setup gathered: memory counts, keyboard, disks.
void report_bios_facts(uint64_t params)
{
    fact_hex("type-of-loader", read_at<uint8_t>(params + params_type_of_loader));
    fact_hex("alt-mem-k", read_at<uint32_t>(params + params_alt_mem_k));
    fact_hex("ext-mem-k", read_at<uint16_t>(params + params_ext_mem_k));
    fact_hex("kbd-status", read_at<uint8_t>(params + params_kbd_status));
    const uint32_t edd_count = read_at<uint8_t>(params + params_eddbuf_entries);
    fact_hex("edd-entries", edd_count);
    for (uint32_t i = 0; i < edd_count && i < eddbuf_capacity; ++i) {
        const uint64_t record = params + params_eddbuf + i * edd_record_size;
        // drive, EDD version, sectors per track, sector size
        begin("edd ");
        probe_put_hex(read_at<uint8_t>(record));
        probe_put_char(' ');
        probe_put_hex(read_at<uint8_t>(record + 1));
        probe_put_char(' ');
        probe_put_hex(read_at<uint8_t>(record + 7));
        probe_put_char(' ');
        probe_put_hex(read_at<uint16_t>(record + 8 + 0x18));
        end_line();
    }
    const uint32_t mbr_count = read_at<uint8_t>(params + params_mbr_sig_entries);
    fact_hex("mbr-entries", mbr_count);
    if (mbr_count)
        fact_hex("mbr-signature", read_at<uint32_t>(params + params_mbr_sig_buffer));
    begin("mbr-slots");
    for (uint32_t i = 0; i < mbr_sig_slots; ++i) {
        probe_put_char(' ');
        probe_put_hex(read_at<uint32_t>(params + params_mbr_sig_buffer + 4 * i));
    }
    end_line();
}

// After a UEFI loader: the memory map it described, and the type of the descriptor that
// holds the whole kernel (conventional memory, 7, is all the placement may choose there).
void report_efi_map(uint64_t params)
{
    const uint32_t tag = read_at<uint32_t>(params + params_efi_loader_tag);
    if (tag != 0x34364c45 && tag != 0x32334c45)  // "EL64", "EL32"
        return;
    const uint64_t map = read_at<uint32_t>(params + params_efi_map_low) |
                         static_cast<uint64_t>(read_at<uint32_t>(params + params_efi_map_high)) << 32;
    const uint32_t size = read_at<uint32_t>(params + params_efi_descriptor_size);
    const uint32_t count = size ? read_at<uint32_t>(params + params_efi_map_bytes) / size : 0;
    if (count != 0 && !range_reachable(map, static_cast<uint64_t>(count) * size)) {
        fact_text("efi-map", "unreachable");
        return;
    }
    const uint64_t start = reinterpret_cast<uint64_t>(probe_kernel_start);
    const uint64_t end = start + (reinterpret_cast<uint64_t>(probe_bss_end) - start);
    begin("efi-map ");
    probe_put_decimal(count);
    probe_put_string(" kernel-in ");
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        const uint64_t d = map + static_cast<uint64_t>(i) * size;
        const uint64_t first = read_at<uint64_t>(d + 8), bytes = read_at<uint64_t>(d + 24) << 12;
        if (first <= start && end <= first + bytes) {
            probe_put_decimal(read_at<uint32_t>(d));
            found = true;
        }
    }
    if (!found)
        probe_put_string("none");
    end_line();
}

// "efi-info EL64 <system table> <map> <map bytes> <descriptor size>", or "none" without
// a tag the UEFI road writes.
void report_efi_info(uint64_t params)
{
    const uint64_t info = params + params_efi_info;
    const uint32_t tag = read_at<uint32_t>(info);
    if (tag != efi_tag_64 && tag != efi_tag_32) {
        fact_text("efi-info", "none");
        return;
    }
    begin("efi-info ");
    probe_put_string(tag == efi_tag_64 ? "EL64 " : "EL32 ");
    probe_put_hex(read_at<uint32_t>(info + 4) | uint64_t(read_at<uint32_t>(info + 24)) << 32);
    probe_put_char(' ');
    probe_put_hex(read_at<uint32_t>(info + 16) | uint64_t(read_at<uint32_t>(info + 28)) << 32);
    probe_put_char(' ');
    probe_put_hex(read_at<uint32_t>(info + 20));
    probe_put_char(' ');
    probe_put_hex(read_at<uint32_t>(info + 8));
    end_line();
}

// True when the command line holds word as a whole word.
bool cmdline_has_word(uint64_t params, const char *word)
{
    const uint64_t address = cmdline_address(params);
    if (address == 0)
        return false;
    uint64_t start = 0;
    for (uint64_t i = 0; i <= cmdline_print_limit; ++i) {
        const uint8_t c = i < cmdline_print_limit ? read_at<uint8_t>(address + i) : 0;
        if (c != ' ' && c != 0)
            continue;
        uint64_t n = 0;
        while (word[n] && start + n < i && read_at<uint8_t>(address + start + n) == static_cast<uint8_t>(word[n]))
            ++n;
        if (word[n] == 0 && start + n == i)
            return true;
        if (c == 0)
            return false;
        start = i + 1;
    }
    return false;
}

// The hexadecimal numbers after "word=", separated by commas: how many were read (at most
// `capacity`), 0 when the word is absent.
uint32_t cmdline_hex_values(uint64_t params, const char *word, uint64_t *values, uint32_t capacity)
{
    const uint64_t address = cmdline_address(params);
    if (address == 0)
        return 0;
    for (uint64_t i = 0; i < cmdline_print_limit && read_at<uint8_t>(address + i) != 0; ++i) {
        if (i > 0 && read_at<uint8_t>(address + i - 1) != ' ')
            continue;
        uint64_t k = 0;
        while (word[k] && read_at<uint8_t>(address + i + k) == static_cast<uint8_t>(word[k]))
            ++k;
        if (word[k] != 0 || read_at<uint8_t>(address + i + k) != '=')
            continue;
        uint64_t at = address + i + k + 1;
        uint32_t count = 0;
        while (count < capacity) {
            if (read_at<uint8_t>(at) != '0' || read_at<uint8_t>(at + 1) != 'x')
                return count;
            at += 2;
            uint64_t value = 0;
            for (;; ++at) {
                const uint8_t c = read_at<uint8_t>(at);
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (digit < 0)
                    break;
                value = value << 4 | static_cast<uint64_t>(digit);
            }
            values[count++] = value;
            if (read_at<uint8_t>(at) != ',')
                return count;
            ++at;
        }
        return count;
    }
    return 0;
}

// With "probe_scan=0x<start>,0x<end>,0x<pattern>" (a range below 4 GiB a starter filled
// with the 32-bit pattern): the runs of dwords that no longer hold it, so a test sees
// where the real-mode setup's stack and heap wrote. At most 16 runs are listed.
constexpr uint32_t scan_run_limit = 16;

void report_scan(uint64_t params)
{
    uint64_t values[3];
    if (cmdline_hex_values(params, "probe_scan", values, 3) != 3 || values[1] > 0x100000000ull ||
        values[0] >= values[1])
        return;
    begin("scan");
    uint32_t runs = 0;
    uint64_t run_start = 0;
    bool in_run = false;
    for (uint64_t a = values[0] & ~3ull; a < values[1] && runs < scan_run_limit; a += 4) {
        const bool changed = read_at<uint32_t>(a) != static_cast<uint32_t>(values[2]);
        if (changed && !in_run) {
            run_start = a;
            in_run = true;
        } else if (!changed && in_run) {
            probe_put_char(' ');
            probe_put_hex(run_start);
            probe_put_char('-');
            probe_put_hex(a);
            in_run = false;
            ++runs;
        }
    }
    if (in_run) {
        probe_put_char(' ');
        probe_put_hex(run_start);
        probe_put_char('-');
        probe_put_hex(values[1]);
        ++runs;
    }
    if (runs == 0)
        probe_put_string(" unchanged");
    end_line();
}

// With the word "probe_initrd" on the command line after a BIOS loader (whose initrd lies
// below 4 GiB, which the 32-bit entry's map covers): the CRC-32 of the initrd's bytes.
void report_initrd_digest(uint64_t params)
{
    const uint64_t initrd = read_at<uint32_t>(params + params_ramdisk_image) |
                            static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_image)) << 32;
    const uint64_t size = read_at<uint32_t>(params + params_ramdisk_size) |
                          static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_size)) << 32;
    const uint32_t efi_tag = read_at<uint32_t>(params + params_efi_info);
    if (efi_tag == efi_tag_64 || efi_tag == efi_tag_32)
        return;  // reported with the UEFI road's facts
    if (!cmdline_has_word(params, "probe_initrd") || initrd == 0 || size == 0 || initrd + size > 0x100000000ull)
        return;
    fact_hex("initrd-crc32", probe_crc32(reinterpret_cast<const uint8_t *>(initrd), size));
}

// With "probe_vga" on the command line, or a command line out of reach (which cannot ask,
// and whose warning the image can write only to the screen), and a text screen in the
// block: each row of the colour text screen that is not blank, so a test sees what the
// image itself wrote there.
void report_vga_text(uint64_t params)
{
    constexpr uint64_t vga_text_memory = 0xb8000;
    const uint32_t cols = read_at<uint8_t>(params + params_screen_text_cols);
    const uint32_t lines = read_at<uint8_t>(params + params_screen_text_lines);
    const bool asked =
        cmdline_has_word(params, "probe_vga") || (raw_cmdline_address(params) != 0 && cmdline_address(params) == 0);
    if (!asked || cols == 0 || lines == 0 || 2 * cols * lines > 0x8000)
        return;
    for (uint32_t row = 0; row < lines; ++row) {
        const uint64_t cells = vga_text_memory + 2 * row * cols;
        uint32_t length = cols;
        while (length > 0 &&
               (read_at<uint8_t>(cells + 2 * (length - 1)) == ' ' || read_at<uint8_t>(cells + 2 * (length - 1)) == 0))
            --length;
        if (length == 0)
            continue;
        begin("vga-row-");
        probe_put_decimal(row);
        probe_put_string(" \"");
        for (uint32_t col = 0; col < length; ++col)
            put_cmdline_byte(read_at<uint8_t>(cells + 2 * col));
        probe_put_char('"');
        end_line();
    }
}

// With the word "probe_crtc" on the command line: the colour CRT controller's overflow
// (0x07), vertical retrace end (0x11, bit 7 the write protect) and vertical display end
// (0x12) registers, as the real-mode setup's mode change left them.
void report_crtc(uint64_t params)
{
    constexpr uint16_t crtc_index = 0x3d4;
    if (!cmdline_has_word(params, "probe_crtc"))
        return;
    begin("vga-crtc");
    const uint8_t registers[] = {0x07, 0x11, 0x12};
    for (uint8_t r : registers) {
        probe_out8(crtc_index, r);
        probe_put_char(' ');
        probe_put_hex(probe_in8(crtc_index + 1));
    }
    end_line();
}

// The screen a BIOS loader's setup described: the text screen, the frame buffer, the
// first bytes of the EDID block.
void report_screen(uint64_t params)
{
    const uint64_t si = params + params_screen_info;
    fact_hex("vid-mode", read_at<uint16_t>(params + params_vid_mode));
    // mode, columns, lines, cursor x, cursor y, font height
    begin("screen-text ");
    const uint64_t text_fields[][2] = {{0x06, 1}, {0x07, 1}, {0x0e, 1}, {0x00, 1}, {0x01, 1}, {0x10, 2}};
    for (const auto &f : text_fields) {
        probe_put_hex(f[1] == 1 ? read_at<uint8_t>(si + f[0]) : read_at<uint16_t>(si + f[0]));
        probe_put_char(f[0] == 0x10 ? '\n' : ' ');
    }
    // display type, width, height, depth, base, line length, the eight colour bytes
    begin("screen-fb ");
    probe_put_hex(read_at<uint8_t>(si + 0x0f));
    const uint64_t fb_fields[] = {0x12, 0x14, 0x16};
    for (uint64_t f : fb_fields) {
        probe_put_char(' ');
        probe_put_hex(read_at<uint16_t>(si + f));
    }
    probe_put_char(' ');
    probe_put_hex(read_at<uint32_t>(si + 0x18));
    probe_put_char(' ');
    probe_put_hex(read_at<uint16_t>(si + 0x24));
    for (uint64_t i = 0; i < 8; ++i) {
        probe_put_char(' ');
        probe_put_hex(read_at<uint8_t>(si + 0x26 + i));
    }
    end_line();
    begin("edid");
    for (uint64_t i = 0; i < 16; ++i) {
        probe_put_char(' ');
        probe_put_hex(read_at<uint8_t>(params + params_edid_info + i));
    }
    end_line();
}

// PCR 9's SHA-256 bank read from a TPM 2.0 behind QEMU's CRB interface (locality 0 at
// 0xfed40000), so a test can replay the event log against the TPM itself:
// "pcr9-sha256 <hex>", or nothing without an answering TPM.
constexpr uint64_t crb_base = 0xfed40000;
constexpr uint32_t crb_poll_limit = 1000000;

template <typename T>
void write_at(uint64_t address, T value)
{
    *reinterpret_cast<volatile T *>(address) = value;
}

template <typename T>
T read_mmio(uint64_t address)
{
    return *reinterpret_cast<volatile T *>(address);
}

bool crb_wait(uint64_t address, uint32_t mask, uint32_t value)
{
    for (uint32_t i = 0; i < crb_poll_limit; ++i)
        if ((read_mmio<uint32_t>(address) & mask) == value)
            return true;
    return false;
}

void report_pcr9()
{
    // The interface id register reads all ones without a CRB device.
    if (read_mmio<uint32_t>(crb_base + 0x30) == 0xffffffffu)
        return;
    write_at<uint32_t>(crb_base + 0x08, 1);  // request locality 0
    if (!crb_wait(crb_base + 0x0c, 1, 1))
        return;
    write_at<uint32_t>(crb_base + 0x40, 1);  // command ready
    if (!crb_wait(crb_base + 0x40, 1, 0))
        return;
    // TPM2_PCR_Read of SHA-256 PCR 9.
    static const uint8_t command[] = {0x80, 0x01, 0, 0, 0,    20,   0, 0,    0x01, 0x7e,
                                      0,    0,    0, 1, 0x00, 0x0b, 3, 0x00, 0x02, 0x00};
    const uint64_t buffer = crb_base + 0x80;
    for (uint32_t i = 0; i < sizeof command; ++i)
        write_at<uint8_t>(buffer + i, command[i]);
    write_at<uint32_t>(crb_base + 0x4c, 1);  // start
    if (!crb_wait(crb_base + 0x4c, 1, 0))
        return;
    // tag, size, code, update counter, selection (4 + 2 + 1 + 3), digest count, size, digest
    if (read_mmio<uint8_t>(buffer + 6) || read_mmio<uint8_t>(buffer + 7) || read_mmio<uint8_t>(buffer + 8) ||
        read_mmio<uint8_t>(buffer + 9))
        return;
    const uint64_t digest = buffer + 10 + 4 + 10 + 4 + 2;
    static const char digits[] = "0123456789abcdef";
    begin("pcr9-sha256 ");
    for (uint32_t i = 0; i < 32; ++i) {
        const uint8_t byte = read_mmio<uint8_t>(digest + i);
        probe_put_char(digits[byte >> 4]);
        probe_put_char(digits[byte & 15]);
    }
    end_line();
}

// The event-log table the UEFI road installs, found through the system table in efi_info:
// "event-log <version> <size> <final bytes>", then its log as hex, 64 bytes a line.
void report_event_log(uint64_t params)
{
    const uint64_t info = params + params_efi_info;
    if (read_at<uint32_t>(info) != efi_tag_64)
        return;
    const uint64_t system_table = read_at<uint32_t>(info + 4) | uint64_t(read_at<uint32_t>(info + 24)) << 32;
    const uint64_t count = read_at<uint64_t>(system_table + 0x68);
    const uint64_t array = read_at<uint64_t>(system_table + 0x70);
    static const uint8_t guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                     0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    for (uint64_t i = 0; i < count && i < 256; ++i) {
        const uint64_t entry = array + i * 24;
        bool same = true;
        for (int b = 0; b < 16; ++b)
            same &= read_at<uint8_t>(entry + b) == guid[b];
        if (!same)
            continue;
        const uint64_t table = read_at<uint64_t>(entry + 16);
        const uint32_t size = read_at<uint32_t>(table);
        begin("event-log ");
        probe_put_hex(read_at<uint8_t>(table + 8));
        probe_put_char(' ');
        probe_put_hex(size);
        probe_put_char(' ');
        probe_put_hex(read_at<uint32_t>(table + 4));
        end_line();
        report_pcr9();
        static const char digits[] = "0123456789abcdef";
        for (uint32_t at = 0; at < size && at < event_log_print_limit; at += 64) {
            begin("event-log-bytes ");
            for (uint32_t b = at; b < at + 64 && b < size; ++b) {
                const uint8_t byte = read_at<uint8_t>(table + 9 + b);
                probe_put_char(digits[byte >> 4]);
                probe_put_char(digits[byte & 15]);
            }
            end_line();
        }
        return;
    }
}

void report_boot_params(uint64_t params)
{
    if (params == 0) {
        failures |= failure_boot_params;
        fact_text("loadflags", "none");
        fact_text("xloadflags", "none");
        fact_text("scratch", "none");
        fact_text("unkept-bytes", "none");
        fact_text("initrd", "none");
        fact_text("acpi-rsdp", "none");
        report_misc_enable();
        fact_text("efi-info", "none");
        fact_text("cmdline", "none");
        fact_text("e820", "0");
        return;
    }
    // The UEFI road builds a block without the image's setup header; its efi_info tag
    // then says who filled it.
    const uint32_t efi_tag = read_at<uint32_t>(params + params_efi_info);
    if (read_at<uint32_t>(params + params_header_magic) != 0x53726448 &&  // "HdrS"
        efi_tag != efi_tag_64 && efi_tag != efi_tag_32)
        failures |= failure_boot_params;
    fact_hex("loadflags", read_at<uint8_t>(params + params_loadflags));
    fact_hex("xloadflags", read_at<uint16_t>(params + params_xloadflags));
    fact_hex("scratch", read_at<uint32_t>(params + params_scratch));
    begin("unkept-bytes ");
    probe_put_decimal(count_unkept_bytes(params));
    end_line();
    begin("initrd ");
    probe_put_hex(read_at<uint32_t>(params + params_ramdisk_image) |
                  static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_image)) << 32);
    probe_put_char(' ');
    probe_put_hex(read_at<uint32_t>(params + params_ramdisk_size) |
                  static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_size)) << 32);
    end_line();
    // After the UEFI road the firmware's page tables map all memory (on 32-bit firmware
    // the image's map of the first 4 GiB, where everything then lies): the initrd can be
    // read whole, so a test can compare it with the file it gave.
    if (efi_tag == efi_tag_64 || efi_tag == efi_tag_32) {
        const uint64_t initrd = read_at<uint32_t>(params + params_ramdisk_image) |
                                static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_image)) << 32;
        const uint64_t initrd_size = read_at<uint32_t>(params + params_ramdisk_size) |
                                     static_cast<uint64_t>(read_at<uint32_t>(params + params_ext_ramdisk_size)) << 32;
        if (initrd && initrd_size && !range_in_usable_ram(params, initrd, initrd_size)) {
            failures |= failure_initrd;
            fact_text("initrd-crc32", "BAD not in usable RAM");
        } else if (initrd && initrd_size) {
            fact_hex("initrd-crc32", probe_crc32(reinterpret_cast<const uint8_t *>(initrd), initrd_size));
        }
        fact_hex("secure-boot", read_at<uint8_t>(params + params_secure_boot));
    }
    report_acpi_rsdp(params);
    report_efi_map(params);
    report_misc_enable();
    report_efi_info(params);
    report_cmdline(params);
    report_low_memory(params);
    report_e820(params);
    report_bios_facts(params);
    report_initrd_digest(params);
    report_scan(params);
    report_vga_text(params);
    report_crtc(params);
    report_screen(params);
    report_event_log(params);
}

void report_sites()
{
    bool found = false;
    const uint64_t delta = probe_relocation_delta(&found);
    if (!found) {
        failures |= failure_sites;
        fact_text("reloc-delta", "none");
        return;
    }
    fact_hex("reloc-delta", delta);
    if (delta % PROBE_SEGMENT_ALIGN != 0)
        failures |= failure_reloc_delta;
    for (const probe_site_entry *entry = probe_sites_start; entry < probe_sites_end; ++entry) {
        const probe_site_result result = probe_check_site(*entry, delta);
        begin("site ");
        probe_put_string(static_cast<const char *>(probe_site_pointer(&entry->name)));
        if (result.ok) {
            probe_put_string(" ok");
        } else {
            failures |= failure_sites;
            probe_put_string(" BAD value ");
            probe_put_hex(result.value);
            probe_put_string(" expected ");
            probe_put_hex(result.expected);
        }
        end_line();
    }
}

void report_blob()
{
    if (!probe_blob.present)
        return;
    const uint8_t *data = static_cast<const uint8_t *>(probe_site_pointer(&probe_blob.data));
    const uint32_t crc = probe_crc32(data, probe_blob.size);
    if (crc == probe_blob.crc32) {
        fact_text("blob", "ok");
        return;
    }
    failures |= failure_blob;
    begin("blob BAD crc32 ");
    probe_put_hex(crc);
    probe_put_string(" expected ");
    probe_put_hex(probe_blob.crc32);
    end_line();
}

void put_failure(uint32_t bit, const char *name)
{
    if (failures & bit) {
        probe_put_char(' ');
        probe_put_string(name);
    }
}

[[noreturn]] void report_result_and_exit()
{
    if (failures == 0) {
        fact_text("result", "PASS");
    } else {
        // No table of names: a static table of pointers would hold link-time addresses.
        begin("result FAIL");
        put_failure(failure_boot_params, "boot-params");
        put_failure(failure_interrupts, "interrupts");
        put_failure(failure_long_mode, "long-mode");
        put_failure(failure_placement, "placement");
        put_failure(failure_entry, "entry");
        put_failure(failure_sites, "sites");
        put_failure(failure_reloc_delta, "reloc-delta");
        put_failure(failure_blob, "blob");
        put_failure(failure_low_memory, "low-memory");
        put_failure(failure_initrd, "initrd");
        end_line();
    }
    probe_serial_drain();
    probe_out8(debug_exit_port, failures == 0 ? debug_exit_pass : debug_exit_fail);
    // No exit device: stay here.
    probe_halt_forever();
}

}  // namespace

uint32_t probe_crc32(const uint8_t *bytes, uint64_t size)
{
    static uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xffffffffu;
    for (uint64_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void probe_main(uint64_t boot_params, uint64_t entry_flags, uint32_t wrong_entry)
{
    probe_serial_init();
    begin("start");
    end_line();
    fact_hex("rsi", boot_params);

    const uint64_t running_at = reinterpret_cast<uint64_t>(probe_kernel_start);
    const uint64_t entry = reinterpret_cast<uint64_t>(wrong_entry ? probe_wrong_entry : probe_entry);
    fact_hex("running-at", running_at);
    fact_hex("entry", entry);
    if (running_at % PROBE_SEGMENT_ALIGN != 0)
        failures |= failure_placement;
    if (running_at != entry - PROBE_ENTRY_OFFSET)
        failures |= failure_entry;

    fact_hex("rflags", entry_flags);
    const bool interrupts = entry_flags & PROBE_RFLAGS_IF;
    fact_text("if", interrupts ? "1" : "0");
    if (interrupts)
        failures |= failure_interrupts;

    const uint64_t cr0 = probe_read_cr0(), cr4 = probe_read_cr4(), efer = probe_read_msr(PROBE_MSR_EFER);
    fact_hex("cr0", cr0);
    fact_hex("cr3", probe_read_cr3());
    fact_hex("cr4", cr4);
    fact_hex("efer", efer);
    if (!(efer & PROBE_EFER_LMA) || !(cr0 & PROBE_CR0_PG) || !(cr0 & PROBE_CR0_PE) || !(cr4 & PROBE_CR4_PAE))
        failures |= failure_long_mode;
    report_segments();
    report_table_register("gdtr", probe_read_gdtr());
    report_table_register("idtr", probe_read_idtr());

    report_boot_params(boot_params);
    report_sites();
    report_blob();
    report_result_and_exit();
}
