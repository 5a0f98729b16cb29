#include "unpack/main_path.h"

#include "image/image_layout.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/messages.h"
#include "runtime/port_io.h"
#include "runtime/serial_options.h"

const char *main_path_placement_error(uint64_t output, uint64_t virtual_base, uint64_t heap_area_address,
                                      uint64_t output_span)
{
    if (output & (KERNEL_SEGMENT_ALIGNMENT - 1))
        return "Destination physical address inappropriately aligned";
    if (virtual_base & (KERNEL_SEGMENT_ALIGNMENT - 1))
        return "Destination virtual address inappropriately aligned";
    // The running copy, not the chosen output: it sits at the top of the loader's buffer.
    if (heap_area_address >> MAIN_PATH_ADDRESS_BITS)
        return "Destination address too large";
    // virtual_base + output_span > KERNEL_MAP_SIZE, without letting the sum wrap.
    if (output_span > KERNEL_MAP_SIZE || virtual_base > KERNEL_MAP_SIZE - output_span)
        return "Destination virtual address is beyond the kernel mapping area";
    return nullptr;
}

const char *main_path_in_place_error(uint64_t output, uint32_t init_size, const main_path_image *image)
{
    static const char too_small[] = "init_size too small for in-place unpacking";
    uint64_t unpacked_end = output + image->payload_output_size;
    uint64_t kernel_end = output + image->kernel_mem_size;
    if (image->code_address <= unpacked_end || image->code_address <= kernel_end)
        return too_small;
    // The size trailer behind the frame is never read: only the frame must stay ahead.
    uint64_t frame_end = image->payload_address + image->payload_compressed_size - PAYLOAD_TRAILER_SIZE;
    if (frame_end < unpacked_end + image->in_place_margin)
        return too_small;
    if (init_size < align_up((uint64_t)image->kernel_mem_size, KERNEL_SEGMENT_ALIGNMENT))
        return too_small;
    return nullptr;
}

// The bytes of the command line the road may read: up to its NUL, where the lookups stop.
static uint64_t cmdline_extent(uint64_t address)
{
    uint64_t limit = cmdline_scan_end(address);
    uint64_t at = address;
    while (at < limit && *(const char *)at != '\0')
        ++at;
    return at < limit ? at + 1 - address : limit - address;
}

// [start, start + size) against [range_start, range_end), without letting a sum wrap.
static bool overlaps(uint64_t start, uint64_t size, uint64_t range_start, uint64_t range_end)
{
    if (size == 0 || start >= range_end)
        return false;
    return start >= range_start || range_start - start < size;
}

const char *main_path_overwrite_error(const zero_page *block, uint64_t output)
{
    uint64_t end = output + block->hdr.init_size;
    uint64_t initrd = block->hdr.ramdisk_image | (uint64_t)block->ext_ramdisk_image << 32;
    uint64_t initrd_size = block->hdr.ramdisk_size | (uint64_t)block->ext_ramdisk_size << 32;
    if (overlaps(initrd, initrd_size, output, end))
        return "Kernel unpacking would overwrite the initrd";
    // A command line out of reach counts as none: it is never read.
    uint64_t cmdline = zero_page_cmdline_address(block);
    if (cmdline && overlaps(cmdline, cmdline_extent(cmdline), output, end))
        return "Kernel unpacking would overwrite the command line";
    if (overlaps((uint64_t)block, ZERO_PAGE_SIZE, output, end))
        return "Kernel unpacking would overwrite the boot parameters";
    return nullptr;
}

uint64_t run_main_path(zero_page *block, uint64_t output, const main_path_image *image, const main_path_steps *steps)
{
    block->hdr.loadflags &= (uint8_t)~LOADFLAG_RANDOMIZED;
    active_boot_params = block;
    uint64_t virtual_base = KERNEL_PHYS_START;
    const uint64_t entry_output = output;

    // The later of the two words wins; without either (or without a command line, -1 for
    // both) the loader's bit stands.
    int32_t encrypt_on = cmdline_find_flag("mem_encrypt=on");
    int32_t encrypt_off = cmdline_find_flag("mem_encrypt=off");
    if (encrypt_on > encrypt_off)
        block->hdr.xloadflags |= XLOADFLAG_MEM_ENCRYPT;

    early_console_setup_vga();
    // Mapped now, not on the first fault: a message printed after the exception handlers
    // are dropped would otherwise fault with no table to handle it.
    if (vga_cols && vga_lines)
        steps->identity_map_range((uint64_t)(uintptr_t)vga_text_base,
                                  (uint64_t)(uintptr_t)vga_text_base + VGA_TEXT_MEMORY_SIZE);
    // A TDX guest swaps the port operations before the serial port is first touched.
    port_access_set_defaults();
    steps->switch_port_io();
    early_console_from_cmdline();
    // Refused before the console existed, by the paging-depth decision and the identity
    // map; said now, when it can be seen.
    if (boot_cmdline_unreachable_address())
        warn_message("Command line out of the processor's reach: booting without one");
    if (setup_data_unreachable_record(block))
        warn_message("setup_data record out of the processor's reach: chain cut there");

    active_boot_params->acpi_rsdp_addr = steps->find_acpi_rsdp();

    // Before the first allocation, the randomizer's copy of the command line.
    boot_heap_init();

    uint64_t output_span = image_output_span(image->payload_output_size, image->kernel_mem_size);
    steps->pick_load_address(image->payload_address, image->payload_compressed_size, &output, output_span,
                             &virtual_base);

    if (const char *error = main_path_placement_error(output, virtual_base, image->heap_area_address, output_span))
        fatal_error(error);

    // Not moved by the randomizer: the kernel goes below the running copy, into memory
    // whose size only the loader's init_size vouches for, and where the loader may have
    // put things the randomizer would have avoided.
    if (output == entry_output) {
        if (const char *error = main_path_in_place_error(output, block->hdr.init_size, image))
            fatal_error(error);
        if (const char *error = main_path_overwrite_error(block, output))
            fatal_error(error);
    }

    // The whole output region must be accepted before anything is written to it.
    if (steps->find_unaccepted_memory_table())
        steps->accept_pending_memory(output, output_span);

    // fatal_error never returns, so neither does a failed unpack.
    int64_t entry_offset = steps->unpack_kernel_image(output, virtual_base, fatal_error);

    steps->drop_exception_handlers();

    int32_t nmi_count = *steps->ignored_nmi_count;
    if (nmi_count != 0) {
        early_console_write("Spurious early NMIs ignored: ");
        early_console_write_number((uint64_t)(int64_t)nmi_count, 10, 1);
        early_console_write("\n");
    }
    return output + (uint64_t)entry_offset;
}
