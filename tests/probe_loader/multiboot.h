#pragma once
// What a multiboot (version 1) boot loader hands over: the information record whose address
// arrives in EBX, its module list and its memory map. Only the fields the loader reads.

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
#define MULTIBOOT_BOOT_MAGIC 0x2badb002  // in EAX at entry

#define MULTIBOOT_INFO_CMDLINE 0x004
#define MULTIBOOT_INFO_MODULES 0x008
#define MULTIBOOT_INFO_MEMORY_MAP 0x040

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;
    uint32_t mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;  // first byte after the module
    uint32_t string;
    uint32_t reserved;
};
static_assert(sizeof(multiboot_module) == 16);

// Entries are variable-sized: the next one starts size + 4 bytes after this one.
struct multiboot_mmap_entry {
    uint32_t size;
    uint64_t addr;
    uint64_t len;
    uint32_t type;
} __attribute__((packed));
static_assert(sizeof(multiboot_mmap_entry) == 24);
#endif
