// The UEFI road's globals, reset before each test of a binary linking efi/lib: no options
// parsed, log level 7, 64-bit firmware, no system table, nothing looked up or warned about.
#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "tests/fakes/state_reset.h"

// Kept by their files alone.
extern uint64_t device_path_from_text;
extern uint8_t warned_load_option_record;
extern uint8_t warned_optional_data;

// gop_request is the graphics suite's own reset.
static void efi_state_reset()
{
    stub_log_threshold = 7;
    opt_nokaslr = opt_noinitrd = opt_no5lvl = 0;
    opt_mem_encrypt = 0;
    opt_nochunk = opt_nosoftreserve = opt_disable_early_pci_dma = 0;
    firmware_is_64bit = 1;
    firmware_system_table = 0;
    dxe_services_table = memory_attribute_interface = 0;
    device_path_from_text = 0;
    warned_load_option_record = warned_optional_data = 0;
}

static test_state_reset_registration efi_registration(efi_state_reset);
