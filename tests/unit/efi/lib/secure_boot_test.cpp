// The Secure Boot state from the firmware's variables, the memory-overwrite request and
// SMBIOS strings.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "efi/lib/secure_boot.h"
#include "efi/lib/smbios.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// Firmware variables are set up in the fake, the helper is called, and the returned mode, the
// variables written and the console text are compared. The Secure Boot cases are rows of one
// table, run against a freshly reset fake. The SMBIOS test works on a hand-made record instead,
// first finding it by type and then reading its strings.
struct secure_boot_test : efi_both_layouts {};

struct mode_case {
    const char *name;
    // An empty optional means that the variable does not exist, which is not the same as a
    // variable holding 0.
    std::optional<uint8_t> secure_boot, setup_mode, shim_state;
    uint32_t shim_attributes;
    efi_status secure_boot_failure;
    // In these rows 1 means the state could not be determined, 2 disabled and 3 enabled.
    uint8_t expected;
    const char *console;
};

TEST_P(secure_boot_test, ModeFromTheVariables)
{
    const char *enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    const mode_case cases[] = {
        {"no SecureBoot", {}, {}, {}, 0, 0, 2, ""},
        {"SecureBoot 0", 0, 0, {}, 0, 0, 2, ""},
        {"setup mode", 1, 1, {}, 0, 0, 2, ""},
        {"enabled", 1, 0, {}, 0, 0, 3, enabled},
        {"enabled, SetupMode missing", 1, {}, {}, 0, 0, 3, enabled},
        {"shim validation off (volatile 1)", 1, 0, 1, 6, 0, 2, ""},
        {"shim state stored non-volatile", 1, 0, 1, 7, 0, 3, enabled},
        {"shim state 0", 1, 0, 0, 6, 0, 3, enabled},
        {"SecureBoot unreadable",
         1,
         0,
         {},
         0,
         EFI_DEVICE_ERROR,
         1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, variables, attributes and console text from one row would carry over
        // into the next.
        fake_firmware_reset(GetParam());
        if (c.secure_boot)
            firmware.variables[u"SecureBoot"] = {*c.secure_boot};
        if (c.setup_mode)
            firmware.variables[u"SetupMode"] = {*c.setup_mode};
        if (c.shim_state) {
            firmware.variables[u"MokSBStateRT"] = {*c.shim_state};
            // 6 is boot-service plus runtime access; 7 adds the non-volatile bit. The shim's 1
            // counts only when volatile, since a stored variable could have been set by something
            // other than the shim during this boot.
            firmware.variable_attributes[u"MokSBStateRT"] = c.shim_attributes;
        }
        // The queued error meets the first variable read, the one for SecureBoot. A 0 in the row
        // queues nothing.
        if (c.secure_boot_failure)
            fake_firmware_fail_next("GetVariable", {c.secure_boot_failure});
        // 0 is not an expected result in any row, so a call that returned nothing useful would
        // show.
        uint8_t mode = 0;
        run([&] { mode = query_secure_boot_mode(); });
        EXPECT_EQ(mode, c.expected);
        EXPECT_EQ(fake_console_text(), c.console);
    }
}

TEST_P(secure_boot_test, MemoryOverwriteRequest)
{
    run([] { request_memory_overwrite(); });
    // Firmware without the variable does not offer the feature, so the variable must not be
    // created.
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "SetVariable"), 0);
    firmware.variables[u"MemoryOverwriteRequestControl"] = {0};
    run([] { request_memory_overwrite(); });
    EXPECT_EQ(firmware.variables[u"MemoryOverwriteRequestControl"], (std::vector<uint8_t>{1}));
    // Non-volatile, with boot-service and runtime access.
    EXPECT_EQ(firmware.variable_attributes[u"MemoryOverwriteRequestControl"], 7u);
    // A failed update is not reported.
    firmware.variables_write_protected = true;
    // The write is refused this time, and the empty console below shows that the caller goes on
    // without a message.
    run([] { request_memory_overwrite(); });
    EXPECT_EQ(fake_console_text(), "");
}

EFI_BOTH_LAYOUTS(secure_boot_test);

struct smbios_test : efi_test {};

TEST_F(smbios_test, RecordsAndStrings)
{
    // Null without the SMBIOS protocol, and null again below when the protocol is there but has no
    // record of the type.
    EXPECT_EQ(find_smbios_record(1), nullptr);
    fake_firmware_add_protocol(EFI_SMBIOS_PROTOCOL_GUID, fake_smbios_protocol());
    EXPECT_EQ(find_smbios_record(1), nullptr);
    // Type 1, formatted area of 8 bytes: manufacturer string 1, product name string 2.
    static const uint8_t record[] = {1, 8, 0, 0, 1, 2, 3, 0, 'A', 'c', 'm', 'e', 0, 'B', 'o', 'x', 0, 0};
    // The second byte, 8, is the length of the formatted area, so the strings begin at offset 8:
    // "Acme" there and "Box" at 13. An extra NUL closes the list.
    firmware.smbios_records[1] = record;
    const uint8_t *found = find_smbios_record(1);
    ASSERT_EQ(found, record);
    // The second argument points at the field holding a string number, not at the text. Numbers
    // count from 1, and 0 means that no string is given.
    EXPECT_STREQ(smbios_record_string(found, found + 4), "Acme");
    EXPECT_STREQ(smbios_record_string(found, found + 5), "Box");
    EXPECT_EQ(smbios_record_string(found, found + 6), nullptr);  // string 3 of two
    EXPECT_EQ(smbios_record_string(found, found + 7), nullptr);  // no string
    // A null record gives a null string, so the result of find_smbios_record can be passed on
    // unchecked.
    EXPECT_EQ(smbios_record_string(nullptr, found + 5), nullptr);
}

}  // namespace
