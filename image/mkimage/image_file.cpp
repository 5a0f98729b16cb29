/*
 * Computes how much memory an in-place unpack needs and patches an assembled image buffer with its
 * headers, version text and checksum. The writers share one byte vector that already holds the
 * real-mode part and the flat binary, and they write at fixed places without growing it. The
 * checksum covers the bytes before the last four, so write_image_checksum must run after the other
 * writers.
 */
#include "image/mkimage/image_file.h"

#include <algorithm>
#include <cstring>

#include "image/compat_record.h"
#include "image/image_layout.h"
#include "image/pe_header.h"
#include "image/setup_header.h"

namespace {

void set_name(char (&name)[8], const char *text)
{
    // PE pads a short section name with NULs and stores an eight-character one with no terminator,
    // so text may be at most eight characters long.
    std::memset(name, 0, sizeof name);
    std::memcpy(name, text, std::strlen(text));
}

}  // namespace

uint64_t choose_init_size(const init_size_inputs &in)
{
    uint64_t unpacked_end = std::max(in.output_size, in.kernel_mem_size);
    uint64_t distance = 0;
    if (unpacked_end + 1 > in.code_offset)
        distance = unpacked_end + 1 - in.code_offset;
    uint64_t frame_end = in.payload_offset + in.frame_length;
    if (in.output_size + in.margin > frame_end)
        distance = std::max(distance, in.output_size + in.margin - frame_end);
    // With image_mem_size 0x500000, code_offset 0x480000, kernel_mem_size 0x1200000 and
    // output_size 0x1000000, the code needs a distance of 0xd80001. A frame ending at 0x471000
    // with margin 0x20000 needs only 0xbaf000, so the sum 0x1280001 rounds up to 0x1281000.
    uint64_t init_size = align_up(in.image_mem_size + distance, 0x1000);
    init_size = std::max(init_size, align_up(in.kernel_mem_size, KERNEL_SEGMENT_ALIGNMENT));
    return std::max(init_size, in.image_mem_size);
}

void fill_image_headers(std::vector<uint8_t> *file, const header_values &v)
{
    uint8_t *bytes = file->data();

    mz_header mz = {};
    mz.e_magic = MZ_MAGIC;
    mz.pe_image_magic = PE_IMAGE_MAGIC;
    mz.e_lfanew = PE_HEADER_OFFSET;
    std::memcpy(bytes, &mz, sizeof mz);

    uint32_t text_size = v.data_offset - REALMODE_PART_SIZE;
    // Spans the zero-initialised tail too, while the raw size of .data stops at the file's end.
    // With data_offset 0x500000, size_of_image 0x520000 and file_size 0x501000, the loader
    // zero-fills 0x1f000 of the 0x20000 bytes.
    uint32_t data_virtual_size = v.size_of_image - v.data_offset;
    pe_header pe = {};
    pe.signature = PE_SIGNATURE;
    pe.coff.Machine = COFF_MACHINE_X86_64;
    pe.coff.NumberOfSections = PE_SECTION_COUNT;
    pe.coff.NumberOfSymbols = 1;
    pe.coff.SizeOfOptionalHeader = sizeof(pe32plus_optional_header);
    pe.coff.Characteristics = COFF_CHARACTERISTICS;
    pe32plus_optional_header &o = pe.optional;
    o.Magic = PE32PLUS_MAGIC;
    o.MajorLinkerVersion = 2;
    o.MinorLinkerVersion = 0x14;
    o.SizeOfCode = text_size;
    o.SizeOfInitializedData = data_virtual_size;
    o.AddressOfEntryPoint = v.pe_entry;
    o.BaseOfCode = REALMODE_PART_SIZE;
    o.SectionAlignment = PE_SECTION_ALIGNMENT;
    o.FileAlignment = PE_FILE_ALIGNMENT;
    o.MajorImageVersion = 3;
    o.SizeOfImage = v.size_of_image;
    o.SizeOfHeaders = PE_SIZE_OF_HEADERS;
    o.Subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    o.DllCharacteristics = PE_DLL_NX_COMPAT;
    o.NumberOfRvaAndSizes = PE_DATA_DIRECTORY_COUNT;
    const struct {
        const char *name;
        uint32_t virtual_size, address, raw_size, characteristics;
    } sections[PE_SECTION_COUNT] = {
        {".setup", COMPAT_RECORD_OFFSET - PE_SIZE_OF_HEADERS, PE_SIZE_OF_HEADERS,
         COMPAT_RECORD_OFFSET - PE_SIZE_OF_HEADERS, PE_SECTION_DATA_DISCARDABLE_READ},
        {".compat", REALMODE_PART_SIZE - COMPAT_RECORD_OFFSET, COMPAT_RECORD_OFFSET,
         REALMODE_PART_SIZE - COMPAT_RECORD_OFFSET, PE_SECTION_DATA_DISCARDABLE_READ},
        {".text", text_size, REALMODE_PART_SIZE, text_size, PE_SECTION_CODE_EXECUTE_READ},
        {".data", data_virtual_size, v.data_offset, v.file_size - v.data_offset, PE_SECTION_DATA_READ_WRITE},
    };
    for (unsigned i = 0; i < PE_SECTION_COUNT; i++) {
        pe_section_header &s = pe.sections[i];
        set_name(s.Name, sections[i].name);
        s.VirtualSize = sections[i].virtual_size;
        s.VirtualAddress = sections[i].address;
        s.SizeOfRawData = sections[i].raw_size;
        // File offset and address are the same number for each section, which holds only while the
        // flat binary is linked to start at REALMODE_PART_SIZE.
        s.PointerToRawData = sections[i].address;
        s.Characteristics = sections[i].characteristics;
    }
    std::memcpy(bytes + PE_HEADER_OFFSET, &pe, sizeof pe);
    std::memset(bytes + PE_HEADER_END, 0xff, PE_FILL_END - PE_HEADER_END);

    setup_header h;
    // Read, changed and written back, so a field not assigned below keeps the bytes already in the
    // file.
    std::memcpy(&h, bytes + SETUP_HEADER_OFFSET, sizeof h);
    h.setup_sects = SETUP_SECTS;
    h.root_flags = 1;
    // Counted in 16-byte units and rounded up: 0x12345 bytes give 0x1235.
    h.syssize = (v.file_size - REALMODE_PART_SIZE + 15) / 16;
    h.ram_size = 0;
    h.vid_mode = 0xffff;
    h.root_dev = 0;
    h.boot_flag = 0xaa55;
    h.jump[0] = 0xeb;
    // A short jump counts from the byte after its two-byte instruction, here 0x202, so this lands
    // just past the setup header. The distance must stay below 0x80 to jump forward.
    h.jump[1] = SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE - 0x202;
    std::memcpy(h.header, "HdrS", 4);
    h.version = 0x020f;
    h.realmode_swtch = 0;
    h.start_sys_seg = 0x1000;
    // The boot protocol stores this pointer less 0x200; a loader adds it back to find what
    // write_version_text wrote.
    h.kernel_version = VERSION_TEXT_OFFSET - 0x200;
    h.type_of_loader = 0;
    h.loadflags = LOADFLAG_HIGH;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    h.ramdisk_image = 0;
    h.ramdisk_size = 0;
    h.bootsect_kludge = 0;
    h.heap_end_ptr = 0x5c00;
    h.ext_loader_ver = 0;
    h.ext_loader_type = 0;
    h.cmd_line_ptr = 0;
    h.initrd_addr_max = 0x7fffffff;
    h.kernel_alignment = KERNEL_SEGMENT_ALIGNMENT;
    h.relocatable_kernel = 1;
    h.min_alignment = 21;
    h.xloadflags = XLOADFLAG_ENTRY64 | XLOADFLAG_ABOVE_4G | XLOADFLAG_HANDOVER32 | XLOADFLAG_HANDOVER64 |
                   XLOADFLAG_EFI_REENTRY | XLOADFLAG_LA57_CAPABLE | XLOADFLAG_LA57_ENABLED;
    h.cmdline_size = 0x7ff;
    h.hardware_subarch = 0;
    h.hardware_subarch_data = 0;
    h.payload_offset = v.payload_offset;
    h.payload_length = v.payload_length;
    h.setup_data = 0;
    h.pref_address = KERNEL_PHYS_START;
    h.init_size = v.init_size;
    h.handover_offset = v.handover_offset;
    h.kernel_info_offset = v.kernel_info_offset;
    std::memcpy(bytes + SETUP_HEADER_OFFSET, &h, sizeof h);

    compat_entry_record record = {COMPAT_RECORD_TYPE_ENTRY, sizeof(compat_entry_record), COFF_MACHINE_I386,
                                  v.compat_entry};
    std::memcpy(bytes + COMPAT_RECORD_OFFSET, &record, sizeof record);
    bytes[COMPAT_RECORD_OFFSET + sizeof record] = COMPAT_RECORD_TYPE_END;
}

void write_version_text(std::vector<uint8_t> *file, const std::string &text)
{
    uint8_t *at = file->data() + VERSION_TEXT_OFFSET;
    std::memset(at, 0, VERSION_TEXT_CAPACITY);
    std::memcpy(at, text.data(), std::min<size_t>(text.size(), VERSION_TEXT_CAPACITY - 1));
}

uint32_t crc32_ieee(const uint8_t *data, size_t size)
{
    static uint32_t table[256];
    // Entry 0 is zero even in the finished table, so entry 1 tells whether it has been built.
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; i++)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void write_image_checksum(std::vector<uint8_t> *file)
{
    size_t n = file->size() - 4;
    // Undoing the final inversion yields the raw CRC register. Feeding its own bytes back, lowest
    // first, makes each table index 0, and table[0] is 0, so four steps shift the register down to
    // 0 and the closing inversion gives 0xffffffff. The file must hold at least four bytes.
    uint32_t trailer = ~crc32_ieee(file->data(), n);
    for (int b = 0; b < 4; b++)
        (*file)[n + b] = uint8_t(trailer >> (8 * b));
}
