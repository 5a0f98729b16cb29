// What the e820 conversion's file reaches beyond the conversion itself, for the fuzzer:
// soft-reserved memory is honoured, unaccepted ranges are only noted, and the steps of
// leaving the firmware that the fuzzer never runs end the run.
#include <cstdio>
#include <cstdlib>

#include "efi/boot/entry.h"
#include "efi/boot/exit_boot.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "guest/unaccepted_memory.h"
#include "runtime/messages.h"

bool soft_reserve_honoured()
{
    return true;
}

void record_unaccepted_range(uint64_t, uint64_t) {}

void fatal_error(const char *text)
{
    fprintf(stderr, "fatal_error: %s\n", text);
    abort();
}

// The firmware side of leaving boot services: never reached from the harness.
[[noreturn]] static void not_reached(const char *what)
{
    fprintf(stderr, "efi memory map fuzz: %s reached\n", what);
    abort();
}

uint8_t firmware_is_64bit = 1;

uint64_t efi_boot_services_address()
{
    not_reached("a boot service");
}

extern "C" uint64_t call_32bit_firmware(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t)
{
    not_reached("32-bit firmware");
}

efi_status get_memory_map_alloc(memory_map_record **, bool)
{
    not_reached("GetMemoryMap");
}

efi_status exit_boot_services_with_map(efi_handle, void *, exit_boot_callback)
{
    not_reached("ExitBootServices");
}

efi_status fill_efi_info(memory_map_record *, void *)
{
    not_reached("fill_efi_info");
}

uint64_t install_unaccepted_memory_table(uint32_t, const memory_map_record *)
{
    not_reached("the unaccepted-memory table");
}
