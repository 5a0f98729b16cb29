#pragma once
// The MZ and PE32+ headers at the start of the image file. UEFI firmware and every PE tool
// read them; mkimage fills them. Field names are the published PE/COFF ones.

#define MZ_MAGIC 0x5a4d            // "MZ"
#define PE_IMAGE_MAGIC 0x818223cd  // at 0x38 of the MZ header
#define PE_HEADER_OFFSET 0x40      // e_lfanew
#define PE_SIGNATURE 0x00004550    // "PE\0\0"
#define PE_SECTION_COUNT 4
#define PE_DATA_DIRECTORY_COUNT 6
#define PE_HEADER_END 0x198  // first byte after the section table
#define PE_FILL_END 0x1f1    // 0xff from PE_HEADER_END up to the setup header

#define COFF_MACHINE_X86_64 0x8664
#define COFF_MACHINE_I386 0x014c
#define COFF_CHARACTERISTICS 0x206  // executable image, line numbers and debug data stripped
#define PE32PLUS_MAGIC 0x20b
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_DLL_NX_COMPAT 0x100

#define PE_SECTION_DATA_DISCARDABLE_READ 0x42000040
#define PE_SECTION_CODE_EXECUTE_READ 0x60000020
#define PE_SECTION_DATA_READ_WRITE 0xc0000040

#define PE_SECTION_ALIGNMENT 0x1000
#define PE_FILE_ALIGNMENT 0x200
#define PE_SIZE_OF_HEADERS 0x1000

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

struct mz_header {
    uint16_t e_magic;
    uint16_t e_cblp;
    uint16_t e_cp;
    uint16_t e_crlc;
    uint16_t e_cparhdr;
    uint16_t e_minalloc;
    uint16_t e_maxalloc;
    uint16_t e_ss;
    uint16_t e_sp;
    uint16_t e_csum;
    uint16_t e_ip;
    uint16_t e_cs;
    uint16_t e_lfarlc;
    uint16_t e_ovno;
    uint16_t e_res[4];
    uint16_t e_oemid;
    uint16_t e_oeminfo;
    uint16_t e_res2[8];
    uint32_t pe_image_magic;  // the last two words of the published e_res2
    uint32_t e_lfanew;
};
CHECK_SIZE(mz_header, 0x40);
CHECK_OFFSET(mz_header, pe_image_magic, 0x38);
CHECK_OFFSET(mz_header, e_lfanew, 0x3c);

struct coff_file_header {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};
CHECK_SIZE(coff_file_header, 20);

struct pe_data_directory {
    uint32_t VirtualAddress;
    uint32_t Size;
};
CHECK_SIZE(pe_data_directory, 8);

struct pe32plus_optional_header {
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint64_t SizeOfStackReserve;
    uint64_t SizeOfStackCommit;
    uint64_t SizeOfHeapReserve;
    uint64_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    // Export, import, resource, exception, certificate, base relocation: all empty.
    pe_data_directory DataDirectory[PE_DATA_DIRECTORY_COUNT];
};
CHECK_SIZE(pe32plus_optional_header, 0xa0);
CHECK_OFFSET(pe32plus_optional_header, AddressOfEntryPoint, 0x10);
CHECK_OFFSET(pe32plus_optional_header, ImageBase, 0x18);
CHECK_OFFSET(pe32plus_optional_header, SizeOfImage, 0x38);
CHECK_OFFSET(pe32plus_optional_header, Subsystem, 0x44);
CHECK_OFFSET(pe32plus_optional_header, SizeOfStackReserve, 0x48);
CHECK_OFFSET(pe32plus_optional_header, NumberOfRvaAndSizes, 0x6c);
CHECK_OFFSET(pe32plus_optional_header, DataDirectory, 0x70);

struct pe_section_header {
    char Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
CHECK_SIZE(pe_section_header, 40);
CHECK_OFFSET(pe_section_header, VirtualSize, 8);
CHECK_OFFSET(pe_section_header, Characteristics, 36);

// Everything from e_lfanew on: signature, COFF header, optional header, section table.
struct pe_header {
    uint32_t signature;
    coff_file_header coff;
    pe32plus_optional_header optional;
    pe_section_header sections[PE_SECTION_COUNT];
};
CHECK_SIZE(pe_header, PE_HEADER_END - PE_HEADER_OFFSET);
// File offsets (the header starts at e_lfanew).
CHECK_OFFSET(pe_header, coff, 0x44 - PE_HEADER_OFFSET);
CHECK_OFFSET(pe_header, optional, 0x58 - PE_HEADER_OFFSET);
CHECK_OFFSET(pe_header, sections, 0xf8 - PE_HEADER_OFFSET);

#endif
