#include "bios_setup/bios_queries.h"

#include "bios_setup/bios_call.h"
#include "bios_setup/layout.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_cmdline.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_string.h"
#include "bios_setup/setup_main.h"
#include "image/image_layout.h"
#include "image/pe_header.h"

#define E801_LOW_LIMIT_KIB 0x3c00  // 15 MiB between 1 MiB and 16 MiB
// SizeOfImage in the first sector, which every loader brings along with the setup: the
// image's end in memory, counted from the file's start.
#define SETUP_SIZE_OF_IMAGE_OFFSET \
    (PE_HEADER_OFFSET + offsetof(pe_header, optional) + offsetof(pe32plus_optional_header, SizeOfImage))

// eddbuf is filled by byte offset, 82 bytes a record, so its 492 bytes must hold exactly six
// records.
static_assert(sizeof(setup_zero_page.eddbuf) == EDD_MAX_RECORDS * sizeof(edd_drive_record));

namespace {

// The BIOS writes each entry here; not cleared between calls.
e820_record e820_transfer;

void detect_e820()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0xe820, 0, sizeof(e820_record), E820_SMAP);
    regs.edi = rm_arch_segment_offset(&e820_transfer);
    uint32_t count = 0;
    do {
        bios_call(0x15, &regs, &out);
        // EBX is the BIOS's continuation value: it goes back unchanged into the next call, and 0
        // after an entry marks the last one.
        regs.ebx = out.ebx;
        if (out.eflags & EFLAGS_CARRY)
            break;
        // An answer without the signature discards the whole list, while carry above keeps the
        // entries gathered so far.
        if (out.eax != E820_SMAP) {
            count = 0;
            break;
        }
        rm_memcpy(&setup_zero_page.e820_table[count], &e820_transfer, sizeof e820_transfer);
        ++count;
    } while (regs.ebx != 0 && count < ZERO_PAGE_E820_MAX);
    setup_zero_page.e820_entries = (uint8_t)count;
}

void detect_e801()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0xe801);
    bios_call(0x15, &regs, &out);
    if (out.eflags & EFLAGS_CARRY)
        return;
    uint16_t below_16m = reg_low16(out.eax), above_16m = reg_low16(out.ebx);
    // BIOSes may answer in either register pair; CX and DX win when one of them is non-zero.
    if (reg_low16(out.ecx) || reg_low16(out.edx)) {
        below_16m = reg_low16(out.ecx);
        above_16m = reg_low16(out.edx);
    }
    if (below_16m > E801_LOW_LIMIT_KIB)
        return;
    // BX counts 64 KiB blocks above 16 MiB, which adjoin the lower part only when all 15 MiB below
    // are present: 0x100 blocks give 16384 + 15360 = 31744 KiB. With a gap, the lower part alone
    // is reported.
    if (below_16m == E801_LOW_LIMIT_KIB)
        setup_zero_page.alt_mem_k = ((uint32_t)above_16m << 6) + E801_LOW_LIMIT_KIB;
    else
        setup_zero_page.alt_mem_k = below_16m;
}

void detect_88()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x8800);
    bios_call(0x15, &regs, &out);
    setup_zero_page.screen.ext_mem_kib = reg_low16(out.eax);
}

// The record of one drive; false when the drive has no EDD.
bool read_edd_record(uint8_t drive, edd_drive_record *record)
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x4100, 0x55aa, 0, drive);
    bios_call(0x13, &regs, &out);
    if ((out.eflags & EFLAGS_CARRY) || reg_low16(out.ebx) != 0xaa55)
        return false;
    record->drive = drive;
    record->edd_major_version = reg_high8(out.eax);
    record->api_subset_bits = reg_low16(out.ecx);

    // The BIOS reads the buffer's size from its first two bytes, so the size must be stored before
    // the call.
    const uint16_t parameters_size = EDD_PARAMETERS_SIZE;
    rm_memcpy(record->drive_parameters, &parameters_size, 2);
    bios_reg_image_init(&regs, 0x4800, 0, 0, drive);
    regs.esi = rm_arch_segment_offset(record->drive_parameters);
    bios_call(0x13, &regs, nullptr);

    bios_reg_image_init(&regs, 0x0800, 0, 0, drive);
    regs.es = 0;
    regs.edi = 0;
    bios_call(0x13, &regs, &out);
    if (!(out.eflags & EFLAGS_CARRY)) {
        // CL carries cylinder bits 8 and 9 in its top two bits: CH = 0xff and CL = 0xff give
        // cylinder 255 + 768 = 1023 and 63 sectors.
        const uint8_t ch = reg_high8(out.ecx), cl = reg_low8(out.ecx);
        record->chs_max_cylinder = (uint16_t)(ch + ((cl & 0xc0) << 2));
        record->chs_max_head = reg_high8(out.edx);
        record->chs_sectors_per_track = cl & 0x3f;
    }
    return true;
}

// The first sector's signature into its slot; the sector buffer is the first
// sector-aligned (in linear terms) place at or above SETUP_END, and must end at or below
// the loader's heap_end_ptr.
void read_mbr_signature(uint8_t drive, const edd_drive_record *record)
{
    uint16_t sector_size;
    rm_memcpy(&sector_size, record->drive_parameters + 0x18, 2);
    if (sector_size == 0)
        sector_size = 512;
    if (!(setup_zero_page.hdr.loadflags & LOADFLAG_HEAP_OK))
        return;
    const uint32_t segment_base = (uint32_t)rm_arch_read_ds() << 4;
    // Rounding is done on the linear address, then turned back into an offset. With DS = 0x9010
    // and a SETUP_END of 0x5234, linear 0x95334 rounds up to 0x95400 for 512-byte sectors, which
    // is offset 0x5300.
    const uint32_t linear = (segment_base + SETUP_END + sector_size - 1) / sector_size * sector_size;
    const uint32_t buffer = linear - segment_base;
    if (buffer + sector_size > setup_zero_page.hdr.heap_end_ptr)
        return;
    uint8_t *sector = (uint8_t *)rm_arch_segment_pointer(buffer);
    rm_memset(sector, 0, sector_size);

    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x0201, buffer, 0x0001, drive);
    bios_call(0x13, &regs, &out);
    if (out.eflags & EFLAGS_CARRY)
        return;
    // Slots follow the drive number, not the record index, so the entry count can cover slots
    // without a valid mark: if just 0x80 and 0x82 carry one, it ends at 3.
    const unsigned slot = drive - EDD_FIRST_DRIVE;
    rm_memcpy(&setup_zero_page.edd_mbr_sig_buffer[slot], sector + MBR_SIGNATURE_OFFSET, 4);
    uint16_t boot_mark;
    rm_memcpy(&boot_mark, sector + MBR_BOOT_MARK_OFFSET, 2);
    if (boot_mark == 0xaa55)
        setup_zero_page.edd_mbr_sig_buf_entries = (uint8_t)(slot + 1);
}

}  // namespace

void rm_detect_memory()
{
    detect_e820();
    detect_e801();
    detect_88();
}

bool rm_e820_ram_covers(const e820_record *table, uint32_t entries, uint32_t start, uint32_t end)
{
    // Entries come in any order: each pass extends the covered prefix by every entry that
    // reaches into it, and as many passes as entries chain them all. The range lies below
    // 4 GiB: an entry from 4 GiB up cannot help, and one that reaches 4 GiB covers all.
    uint32_t covered = start;
    for (uint32_t pass = 0; pass < entries; ++pass) {
        for (const e820_record *r = table; r != table + entries; ++r) {
            const uint32_t low = (uint32_t)r->addr;
            if (r->type != E820_TYPE_RAM || r->addr >> 32 || covered < low)
                continue;
            uint32_t top = low + (uint32_t)r->size;
            if (r->size >> 32 || top < low)
                top = ~0u;
            if (top > covered)
                covered = top;
        }
    }
    return covered >= end;
}

void rm_check_unpack_memory()
{
    // The moved copy as the 32-bit entry places it. Values on which that entry halts by
    // itself give a meaningless range here; the boot stops either way.
    const setup_header &hdr = setup_zero_page.hdr;
    const uint32_t image_mem_size =
        *(const uint32_t *)rm_arch_segment_pointer(SETUP_SIZE_OF_IMAGE_OFFSET) - REALMODE_PART_SIZE;
    const uint32_t mask = hdr.kernel_alignment - 1;
    uint32_t output = (hdr.code32_start + mask) & ~mask;
    if (output < KERNEL_PHYS_START)
        output = KERNEL_PHYS_START;
    const uint32_t start = (output + hdr.init_size - image_mem_size) & ~0xfffu;
    const uint32_t end = start + image_mem_size;
    const uint32_t entries = setup_zero_page.e820_entries;
    if (!entries || rm_e820_ram_covers(setup_zero_page.e820_table, entries, start, end))
        return;
    // Past this point the entries would fault with no console to say why.
    rm_printf("Not enough memory to unpack the kernel: needs RAM up to %u MiB\n", ((end - 1) >> 20) + 1);
    rm_halt_forever();
}

void rm_query_keyboard()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0x0200);
    bios_call(0x16, &regs, &out);
    setup_zero_page.kbd_status = reg_low8(out.eax);

    bios_reg_image_init(&regs, 0x0305);
    bios_call(0x16, &regs, nullptr);
}

void rm_query_ist()
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs, 0xe980, 0, 0, IST_GSIC);
    bios_call(0x15, &regs, &out);
    const uint32_t ist[4] = {out.eax, out.ebx, out.ecx, out.edx};
    rm_memcpy(setup_zero_page.ist_info, ist, sizeof ist);
}

void rm_query_edd()
{
    const uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    bool want_mbr = true, quiet = true;
    // An address out of reach leaves the defaults: signatures are read and nothing is printed.
    // Address 0 ends the same way, because both lookups return -1.
    if (cmdline <= RM_CMDLINE_REACH_END) {
        // Exactly enough for "skipmbr" and its NUL, the longest value compared.
        char value[8];
        if (rm_cmdline_find_value(cmdline, "edd", value, sizeof value) > 0) {
            if (!rm_strcmp(value, "skipmbr") || !rm_strcmp(value, "skip")) {
                want_mbr = false;
            } else if (!rm_strcmp(value, "off")) {
                return;
            }
        }
        quiet = rm_cmdline_find_flag(cmdline, "quiet") != 0;
    }
    if (!quiet)
        rm_puts("Probing EDD (edd=off to disable)... ");
    for (unsigned drive = EDD_FIRST_DRIVE; drive < EDD_FIRST_DRIVE + EDD_DRIVE_COUNT; ++drive) {
        edd_drive_record record;
        rm_memset(&record, 0, sizeof record);
        // A drive without EDD, or one past the sixth record, still gets its signature read;
        // without EDD the zeroed record makes the sector size fall back to 512.
        if (read_edd_record((uint8_t)drive, &record) && setup_zero_page.eddbuf_entries < EDD_MAX_RECORDS) {
            rm_memcpy(setup_zero_page.eddbuf + setup_zero_page.eddbuf_entries * sizeof record, &record, sizeof record);
            ++setup_zero_page.eddbuf_entries;
        }
        if (want_mbr)
            read_mbr_signature((uint8_t)drive, &record);
    }
    if (!quiet)
        rm_puts("ok\n");
}
