// The reset every test starts from: whatever one test leaves in the UEFI road's globals,
// the next finds none of it (the fixtures set only their own scenario).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "tests/fakes/state_reset.h"

// Proves that test_state_reset_all covers the listed globals of the UEFI code. One table gives
// each one's address, size and starting value; the test fills them all with a junk byte, runs the
// reset once and compares each with its start. A global missing from the table is not checked, so
// a new one needs a row here.
extern uint64_t device_path_from_text;
extern uint8_t warned_load_option_record;
extern uint8_t warned_optional_data;

namespace {

TEST(EfiState, NothingOneTestLeavesReachesTheNext)
{
    struct global {
        const char *name;
        void *address;
        size_t size;
        uint64_t start;  // its value when the image starts
    } globals[] = {
        {"stub_log_threshold", &stub_log_threshold, sizeof stub_log_threshold, 7},
        {"opt_nokaslr", &opt_nokaslr, sizeof opt_nokaslr, 0},
        {"opt_noinitrd", &opt_noinitrd, sizeof opt_noinitrd, 0},
        {"opt_no5lvl", &opt_no5lvl, sizeof opt_no5lvl, 0},
        {"opt_mem_encrypt", &opt_mem_encrypt, sizeof opt_mem_encrypt, 0},
        {"opt_nochunk", &opt_nochunk, sizeof opt_nochunk, 0},
        {"opt_nosoftreserve", &opt_nosoftreserve, sizeof opt_nosoftreserve, 0},
        {"opt_disable_early_pci_dma", &opt_disable_early_pci_dma, sizeof opt_disable_early_pci_dma, 0},
        {"firmware_is_64bit", &firmware_is_64bit, sizeof firmware_is_64bit, 1},
        {"firmware_system_table", &firmware_system_table, sizeof firmware_system_table, 0},
        {"dxe_services_table", &dxe_services_table, sizeof dxe_services_table, 0},
        {"memory_attribute_interface", &memory_attribute_interface, sizeof memory_attribute_interface, 0},
        {"device_path_from_text", &device_path_from_text, sizeof device_path_from_text, 0},
        {"warned_load_option_record", &warned_load_option_record, sizeof warned_load_option_record, 0},
        {"warned_optional_data", &warned_optional_data, sizeof warned_optional_data, 0},
    };
    for (const global &g : globals)
        std::memset(g.address, 0xa5, g.size);

    test_state_reset_all();

    for (const global &g : globals) {
        // Cleared first because the globals differ in size. On little-endian x86 a shorter one
        // fills the low bytes, and the rest must be zero for the comparison.
        uint64_t value = 0;
        std::memcpy(&value, g.address, g.size);
        EXPECT_EQ(value, g.start) << g.name;
    }
}

}  // namespace
