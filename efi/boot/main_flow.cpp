#include "efi/boot/main_flow.h"

#include "arch/cpu.h"

#include "efi/boot/entry.h"
#include "efi/boot/exit_boot.h"
#include "efi/boot/gather.h"
#include "efi/boot/paging_switch.h"
#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/random.h"
#include "efi/lib/stub_options.h"
#include "guest/sev.h"
#include "runtime/cmdline.h"
#include "runtime/string_routines.h"

// Points into the option array below, not into the command line, so it stays valid for the log
// message later.
const char *physical_random_veto;

static const char physical_random_veto_options[3][14] = {"mem=", "memmap=", "hugepages="};

void efi_stub_fail(efi_handle image_handle, efi_status status)
{
    stub_log(STUB_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(image_handle, status);
}

// A step that failed prints its own line, then takes the common failure path.
__attribute__((format(printf, 3, 0))) static void fail_unless_success(efi_handle image_handle, efi_status status,
                                                                      const char *message)
{
    if (status != EFI_SUCCESS) {
        stub_log(message);
        efi_stub_fail(image_handle, status);
    }
}

// Scales the seed's high half to the room available, instead of taking a remainder. A high half of
// 0x80000000 lands halfway through the range, and the result is then rounded down to the segment
// alignment.
uint64_t efi_virtual_base(uint64_t seed, uint64_t kernel_mem_size)
{
    // Leaving the kernel's own size out of the range keeps its end inside the map. The subtraction
    // is unsigned, so the size must not exceed the room above KERNEL_PHYS_START.
    uint64_t range = KERNEL_MAP_SIZE - KERNEL_PHYS_START - kernel_mem_size;
    uint64_t base = KERNEL_PHYS_START + ((range * (seed >> 32)) >> 32);
    return base & ~(uint64_t)(KERNEL_SEGMENT_ALIGNMENT - 1);
}

static bool firmware_is_old_ami()
{
    static const char16 vendor[20] = L"American Megatrends";
    if (efi_system_table_revision() > EFI_AMI_REVISION_LIMIT)
        return false;
    uint64_t text = efi_firmware_vendor_address();
    // The 20 characters compared include the terminator, so the vendor string must match in full.
    return text && boot::memcmp((const void *)(uintptr_t)text, vendor, sizeof vendor) == 0;
}

static void find_physical_random_veto(uint64_t cmdline)
{
    physical_random_veto = nullptr;
    if (!cmdline)
        return;
    const char *line = (const char *)(uintptr_t)cmdline;
    for (const auto &option : physical_random_veto_options) {
        const char *found = boot::strstr(line, option);
        // The test for the line's start comes first, so the byte before the string is never read.
        // The cast keeps characters above 0x7f from giving a negative table index. An option
        // inside another word, such as "xmem=", does not count.
        if (found && (found == line || (char_class_table[(uint8_t)found[-1]] & CHAR_CLASS_BLANK))) {
            physical_random_veto = option;
            return;
        }
    }
}

void run_efi_stub(efi_handle image_handle, void *system_table, zero_page *block, const efi_stub_image *image,
                  const efi_stub_steps *steps)
{
    // Record the block and the system table; refuse a table without its signature.
    active_boot_params = block;
    firmware_system_table = (uint64_t)(uintptr_t)system_table;
    if (((const efi_table_header *)system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    // Refuse SEV-SNP features this system cannot handle.
    uint64_t unsupported = sev_status_unsupported_bits(read_sev_status_msr());
    if (unsupported) {
        stub_log(STUB_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                 (unsigned long long)unsupported);
        exit_to_firmware(image_handle, EFI_UNSUPPORTED);
    }

    // Find the firmware's ways to change page attributes: the DXE services table (when its
    // signature holds) and the memory-attribute protocol.
    dxe_services_table = (uint64_t)(uintptr_t)find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services_table &&
        ((const efi_table_header *)(uintptr_t)dxe_services_table)->signature != EFI_DXE_SERVICES_SIGNATURE) {
        stub_log(STUB_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_table = 0;
    }
    efi_guid attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    memory_attribute_interface = 0;
    EFI_BOOT_CALL(locate_protocol, &attribute_guid, nullptr, &memory_attribute_interface);

    // Prepare the paging-depth trampoline while pages can still be allocated.
    efi_status status = efi_setup_5level_paging();
    fail_unless_success(image_handle, status, STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

    // Read the command line: the options that veto physical randomization, the stub
    // options, the memory-encryption request.
    uint64_t cmdline = block->hdr.cmd_line_ptr | (uint64_t)block->ext_cmd_line_ptr << 32;
    find_physical_random_veto(cmdline);
    status = parse_stub_options((const char *)(uintptr_t)cmdline);
    fail_unless_success(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    if (opt_mem_encrypt > 0)
        block->hdr.xloadflags |= XLOADFLAG_MEM_ENCRYPT;

    // Size the kernel buffer; draw the seed and pick the virtual base from it.
    uint64_t output_span = image_output_span(image->payload_output_size, image->kernel_mem_size);
    uint64_t virtual_base = KERNEL_PHYS_START;
    uint64_t seed = 0;
    if (!opt_nokaslr) {
        rng_fill(sizeof seed, &seed);
        seed ^= steps->boot_entropy_u64("EFI");
        virtual_base = efi_virtual_base(seed, image->kernel_mem_size);
        if (firmware_is_old_ami()) {
            stub_log(STUB_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (physical_random_veto) {
            stub_log(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                     physical_random_veto);
            seed &= ~0xffffffffull;
        }
        block->hdr.loadflags |= LOADFLAG_RANDOMIZED;
    }

    // Allocate the kernel buffer at a 2 MiB-aligned place the seed picks.
    uint64_t buffer = 0;
    uint64_t limit = firmware_is_64bit ? ~0ull : 0xffffffffull;
    status = alloc_random_aligned(output_span, KERNEL_SEGMENT_ALIGNMENT, &buffer, (uint32_t)seed, EfiLoaderCode,
                                  EFI_KERNEL_MIN_ADDRESS, limit);
    fail_unless_success(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");

    // Unpack, place and relocate the kernel into the buffer.
    int64_t entry_offset = steps->unpack_kernel_image(buffer, virtual_base, report_unpack_failure);
    if (entry_offset < 0) {
        free_pages_sized(output_span, buffer);
        stub_log(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
        efi_stub_fail(image_handle, EFI_LOAD_ERROR);
    }

    // Make the kernel text read-only and executable.
    status = protect_code_range(buffer, image->kernel_code_span);
    fail_unless_success(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");

    // Gather what the kernel needs from the firmware: initrd, Secure Boot state, tables,
    // graphics, option ROMs, quirks.
    status = efi_gather_for_kernel(block);
    if (status != EFI_SUCCESS)
        efi_stub_fail(image_handle, status);

    // Leave boot services; no firmware call after a successful return.
    status = exit_boot(image_handle, block);
    fail_unless_success(image_handle, status, STUB_LOG_ERROR "ERROR: exit_boot() failed!\n");

    // Set up an SEV guest, switch the paging depth when asked, enter the kernel.
    detect_and_init_sev_guest(block);
    efi_switch_paging_depth();
    steps->enter_kernel(buffer + (uint64_t)entry_offset, block);
    arch_halt_forever();
}
