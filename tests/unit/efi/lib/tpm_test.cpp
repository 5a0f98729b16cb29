// Tagged measurements into PCR 9 and the event-log table, against TCG2 and CC protocols
// implemented here in the native layout.
#include <cstring>
#include <vector>

#include "efi/lib/memory.h"
#include "efi/lib/tpm.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// One type stands in for both protocols. Callers reach the functions by their place in the table,
// so the order of the members must not change, and get_capability keeps its slot although it is
// left null.
struct measure_protocol {
    void *get_capability;
    efi_status(EFIAPI *get_event_log)(measure_protocol *self, uint32_t format, uint64_t *log, uint64_t *last,
                                      uint8_t *truncated);
    efi_status(EFIAPI *hash_log_extend_event)(measure_protocol *self, uint64_t flags, uint64_t data, uint64_t length,
                                              void *event);
    efi_status(EFIAPI *map_pcr_to_mr_index)(measure_protocol *self, uint32_t pcr, uint32_t *mr);
};

// The event is copied because the caller frees its buffer after the call. The measured data is
// kept as an address and a length only.
struct measurement {
    measure_protocol *by;
    uint64_t flags, data, length;
    std::vector<uint8_t> event;
};
std::vector<measurement> measurements;
efi_status extend_status;
std::vector<uint8_t> log_bytes;
uint64_t last_offset;  // of the last event in log_bytes; ~0 for none
bool reject_crypto_agile;

efi_status EFIAPI hash_log_extend_event(measure_protocol *self, uint64_t flags, uint64_t data, uint64_t length,
                                        void *event)
{
    // The first four bytes of an event hold its total size, themselves included, which tells how
    // much to copy.
    uint32_t size;
    std::memcpy(&size, event, 4);
    measurements.push_back(
        {self, flags, data, length, std::vector<uint8_t>((uint8_t *)event, (uint8_t *)event + size)});
    // The call is recorded before the chosen status is returned, so a failing measurement still
    // appears in the list.
    return extend_status;
}

// PCR 9 maps to 3 and other registers to 0, so a test can tell a mapped index from an unmapped 9
// and from a mapping of the wrong register.
efi_status EFIAPI map_pcr_to_mr_index(measure_protocol *, uint32_t pcr, uint32_t *mr)
{
    *mr = pcr == 9 ? 3 : 0;
    return EFI_SUCCESS;
}

// Hands out a fresh copy of log_bytes. A last_offset of ~0 becomes a last-entry address of 0,
// which means an empty log, whereas offset 0 becomes the address of the first event.
efi_status EFIAPI get_event_log(measure_protocol *, uint32_t format, uint64_t *log, uint64_t *last, uint8_t *)
{
    // Refusing just this format makes the caller fall back to the older one.
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && reject_crypto_agile)
        return EFI_INVALID_PARAMETER;
    // The extra byte keeps the request above zero when the log is empty.
    uint8_t *copy = (uint8_t *)fake_low_alloc(log_bytes.size() + 1);
    std::memcpy(copy, log_bytes.data(), log_bytes.size());
    *log = (uint64_t)copy;
    *last = last_offset == ~0ull ? 0 : (uint64_t)copy + last_offset;
    return EFI_SUCCESS;
}

// Each call gives a new object, so the address recorded in a measurement shows which of two
// protocols was used.
measure_protocol *new_protocol()
{
    auto *protocol = (measure_protocol *)fake_low_alloc(sizeof(measure_protocol));
    protocol->get_capability = nullptr;
    protocol->get_event_log = get_event_log;
    protocol->hash_log_extend_event = hash_log_extend_event;
    protocol->map_pcr_to_mr_index = map_pcr_to_mr_index;
    return protocol;
}

// Appends byte by byte, lowest first, so fields follow each other without alignment padding:
// 0x8f3b22ed becomes ed 22 3b 8f.
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}
void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

// The log's header, the Spec ID event ("Spec ID Event03"), naming SHA-1 (20 bytes) and SHA-256
// (32 bytes).
std::vector<uint8_t> header_event(bool valid = true)
{
    // This event keeps the older layout with one 20-byte digest even in a crypto-agile log: 32
    // bytes up to the data, then 37 bytes of data, 69 in all.
    std::vector<uint8_t> e;
    put32(e, 0);
    put32(e, EV_NO_ACTION);
    e.insert(e.end(), 20, 0);
    // The signature is 15 characters and its terminator, which fills the 16 bytes exactly.
    std::vector<uint8_t> data(16);
    std::memcpy(data.data(), valid ? "Spec ID Event03" : "Spec ID Event02", 16);
    put32(data, 0);                         // platform class
    data.insert(data.end(), {0, 2, 2, 8});  // versions, uintn size
    // The algorithm count is followed by pairs of identifier and digest size. A reader needs these
    // sizes to step over the digests of later events.
    put32(data, 2);
    put16(data, 0x0004);
    put16(data, 20);
    put16(data, 0x000b);
    put16(data, 32);
    data.push_back(0);  // vendor info size
    put32(e, (uint32_t)data.size());
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// Builds an event with two digests: 12 bytes of fixed fields, 22 for the first digest with its
// identifier, 34 for the second, 4 for the data size, then the data. With 4 bytes of data that is
// 76.
std::vector<uint8_t> agile_event(uint32_t pcr, uint32_t type, uint16_t second_algorithm, uint32_t data_size)
{
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, 2);
    put16(e, 0x0004);
    e.insert(e.end(), 20, 0x11);
    put16(e, second_algorithm);
    // The digest stays 32 bytes whatever identifier precedes it, so an event with an unknown
    // algorithm differs from a good one in the identifier alone.
    e.insert(e.end(), 32, 0x22);
    put32(e, data_size);
    e.insert(e.end(), data_size, 0x33);
    return e;
}

struct tpm_test : efi_test {
    void SetUp() override
    {
        // The base fixture goes first. The globals below belong to this file and would otherwise
        // carry one test's log and measurements into the next.
        efi_test::SetUp();
        measurements.clear();
        extend_status = EFI_SUCCESS;
        reject_crypto_agile = false;
        log_bytes.clear();
        last_offset = ~0ull;
    }
    event_log_table *installed() { return (event_log_table *)find_config_table(EVENT_LOG_TABLE_GUID); }
};

TEST_F(tpm_test, TaggedEventBytes)
{
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    static const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(measure_tagged_event(data, sizeof data, TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(measurements.size(), 1u);
    const auto &m = measurements[0];
    EXPECT_EQ(m.flags, 0u);
    // The protocol must get the caller's own address, not that of a copy.
    EXPECT_EQ(m.data, (uint64_t)data);
    EXPECT_EQ(m.length, 5u);
    std::vector<uint8_t> expected;
    // The fixed part is 26 bytes: the total size (4), the header (14), the event identifier (4)
    // and the data size (4). The text is 25 characters plus its terminator, another 26.
    put32(expected, 26 + 26);
    // The header size counts itself (4), the version (2), the register (4) and the event type (4).
    put32(expected, 14);
    put16(expected, 1);
    put32(expected, 9);
    put32(expected, EV_EVENT_TAG);
    put32(expected, 0x8f3b22ed);
    put32(expected, 26);
    const char text[] = "LOADED_IMAGE::LoadOptions";
    expected.insert(expected.end(), text, text + sizeof text);
    EXPECT_EQ(m.event, expected);
    // The event buffer is temporary and must be released once the protocol has returned.
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

TEST_F(tpm_test, ConfidentialMeasurementUsesItsRegister)
{
    fake_firmware_add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, new_protocol());
    static const uint8_t data[3] = {};
    EXPECT_EQ(measure_tagged_event(data, 3, TAGGED_EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(measurements.size(), 1u);
    uint32_t index;
    // The register index sits at offset 10, after the total size (4), the header size (4) and the
    // version (2).
    std::memcpy(&index, measurements[0].event.data() + 10, 4);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(measurements[0].event.size(), 26u + 13);
    // Both protocols: the TPM measures.
    measure_protocol *tpm = new_protocol();
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, tpm);
    measure_tagged_event(data, 3, TAGGED_EVENT_INITRD);
    EXPECT_EQ(measurements.back().by, tpm);
}

TEST_F(tpm_test, MissingAndFailingMeasurements)
{
    static const uint8_t data[3] = {};
    // Having no protocol is an ordinary case: the status reports it and the console stays silent.
    // A protocol that fails does get a warning.
    EXPECT_EQ(measure_tagged_event(data, 3, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_TRUE(firmware.console.empty());
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    extend_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(measure_tagged_event(data, 3, TAGGED_EVENT_INITRD), EFI_DEVICE_ERROR);
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
}

TEST_F(tpm_test, CryptoAgileLogWithFinalEvents)
{
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    auto header = header_event();
    auto first = agile_event(0, 8, 0x000b, 10);
    auto last = agile_event(9, 6, 0x000b, 7);
    log_bytes = header;
    log_bytes.insert(log_bytes.end(), first.begin(), first.end());
    // Taken between the two inserts, so it is the offset where the last event starts. The protocol
    // gives that start but not the log's end, so the end must come from sizing the last event.
    last_offset = log_bytes.size();
    log_bytes.insert(log_bytes.end(), last.begin(), last.end());
    // Final events: three, the second with an algorithm the header event lacks.
    std::vector<uint8_t> final_table(16, 0);
    // The table starts with two 64-bit fields, and byte 8 is the low byte of the second, the event
    // count.
    final_table[8] = 3;
    auto good = agile_event(9, 6, 0x000b, 4);
    auto bad = agile_event(9, 6, 0x0012, 4);
    final_table.insert(final_table.end(), good.begin(), good.end());
    final_table.insert(final_table.end(), bad.begin(), bad.end());
    final_table.insert(final_table.end(), good.begin(), good.end());
    uint8_t *final_copy = (uint8_t *)fake_low_alloc(final_table.size());
    std::memcpy(final_copy, final_table.data(), final_table.size());
    fake_firmware_add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_copy);

    EXPECT_EQ(install_event_log_table(), EFI_SUCCESS);
    event_log_table *table = installed();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->version, 2);
    EXPECT_EQ(table->size, log_bytes.size());
    // Counting stops at the event that cannot be sized. Only the first 76 bytes count, although a
    // good event follows, because its start can't be known.
    EXPECT_EQ(table->preboot_final_events_bytes, good.size());
    EXPECT_EQ(std::memcmp(table->log, log_bytes.data(), log_bytes.size()), 0);
    // This memory type stays intact after boot services end, so the kernel can still read the log.
    EXPECT_EQ(fake_pool_block_at(table)->type, (uint32_t)EfiACPIReclaimMemory);
    // The log is 69 + 82 + 79 = 230 bytes, and with 12 for the table's own fields the block is
    // 242.
    EXPECT_EQ(fake_pool_block_at(table)->size, log_bytes.size() + 12);
    EXPECT_EQ(crypto_agile_event_size(last.data(), header.data()), last.size());
}

TEST_F(tpm_test, LastEventThatCannotBeSized)
{
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    for (bool valid_header : {false, true}) {
        SCOPED_TRACE(valid_header);
        fake_firmware_reset(false);
        fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
        auto header = header_event(valid_header);
        // The first pass spoils the header and keeps a known algorithm. The second keeps the
        // header good and makes the algorithm unknown. Either one alone must be enough to prevent
        // sizing.
        auto last = agile_event(9, 6, valid_header ? 0x0012 : 0x000b, 7);  // unknown algorithm, or a bad header
        log_bytes = header;
        last_offset = log_bytes.size();
        log_bytes.insert(log_bytes.end(), last.begin(), last.end());
        EXPECT_EQ(install_event_log_table(), EFI_SUCCESS);
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->size, header.size());  // ends at the last event's start
    }
}

TEST_F(tpm_test, TcgOnePointTwoLogAndEmptyLog)
{
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    reject_crypto_agile = true;
    std::vector<uint8_t> event;
    put32(event, 0);
    put32(event, 8);
    event.insert(event.end(), 20, 0x44);
    put32(event, 6);
    event.insert(event.end(), 6, 0x55);
    log_bytes = event;
    // The single event is both first and last. Offset 0 is a real position here, not the mark of
    // an empty log.
    last_offset = 0;
    EXPECT_EQ(install_event_log_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->version, 1);
    // Register (4), type (4), digest (20), data size (4) and 6 bytes of data.
    EXPECT_EQ(installed()->size, 38u);
    EXPECT_EQ(installed()->preboot_final_events_bytes, 0u);

    fake_firmware_reset(false);
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    // log_bytes still holds the event from above, so the size of 0 below must come from the
    // missing last entry and not from missing bytes.
    last_offset = ~0ull;
    EXPECT_EQ(install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(installed()->size, 0u);
}

TEST_F(tpm_test, EmptyLogStillCountsTheFinalEvents)
{
    // A log with no last entry: size 0, but the final events logged so far are counted,
    // from the table of the protocol that gave the log.
    auto good = agile_event(9, 6, 0x000b, 4);
    // Builds a final-events table in low memory: 16 bytes of header with the count in byte 8, then
    // that many copies of the event.
    auto final_events = [](const std::vector<uint8_t> &event, uint8_t count) {
        std::vector<uint8_t> table(16, 0);
        table[8] = count;
        for (uint8_t i = 0; i < count; i++)
            table.insert(table.end(), event.begin(), event.end());
        uint8_t *copy = (uint8_t *)fake_low_alloc(table.size());
        std::memcpy(copy, table.data(), table.size());
        return copy;
    };
    // The two tables hold different numbers of events, so reading the wrong one shows up: 76 bytes
    // for the TPM row and 152 for the other.
    struct row {
        const char *what;
        efi_guid protocol;
        uint8_t tpm_events, cc_events;
        uint64_t expected;
    } rows[] = {
        {"TPM", EFI_TCG2_PROTOCOL_GUID, 1, 2, good.size()},
        {"confidential computing", EFI_CC_MEASUREMENT_PROTOCOL_GUID, 1, 2, 2 * good.size()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake_firmware_reset(false);
        fake_firmware_add_protocol(r.protocol, new_protocol());
        fake_firmware_add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events(good, r.tpm_events));
        fake_firmware_add_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_events(good, r.cc_events));
        // The header must be present even though the log counts as empty, since its algorithm list
        // gives the digest sizes needed to measure the final events.
        log_bytes = header_event();
        last_offset = ~0ull;
        EXPECT_EQ(install_event_log_table(), EFI_SUCCESS);
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->version, 2);
        EXPECT_EQ(installed()->size, 0u);
        EXPECT_EQ(installed()->preboot_final_events_bytes, r.expected);
    }
}

TEST_F(tpm_test, LastEventTooLargeForTheTable)
{
    // A last event whose size alone passes what the table's u32 size can say: no table,
    // nothing allocated for it.
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    reject_crypto_agile = true;
    std::vector<uint8_t> event;
    put32(event, 0);
    put32(event, 8);
    event.insert(event.end(), 20, 0x44);
    // Adding the 32 bytes before the data gives 0x100000010, which 32 bits would wrap to 0x10. The
    // sum has to be made and checked in a wider type.
    put32(event, 0xfffffff0);
    log_bytes = event;
    last_offset = 0;
    EXPECT_EQ(install_event_log_table(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(firmware.pool.empty());
}

TEST_F(tpm_test, NoProtocolNoTable)
{
    EXPECT_EQ(install_event_log_table(), EFI_UNSUPPORTED);
    EXPECT_EQ(installed(), nullptr);
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, new_protocol());
    log_bytes = header_event();
    last_offset = 0;
    // The log itself is good here, so the failed allocation is the one thing that keeps the table
    // from being installed.
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    install_event_log_table();
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(installed(), nullptr);
}

}  // namespace

namespace {

// The same calls through the fake firmware's own protocol, natively and on 32-bit
// firmware, where the 64-bit arguments travel as halves and the log's addresses stay
// 64-bit cells.
struct tpm_layouts_test : efi_both_layouts {};

TEST_P(tpm_layouts_test, MeasurementAndLogInBothForms)
{
    fake_measurement tpm;
    fake_firmware_add_protocol(EFI_TCG2_PROTOCOL_GUID, fake_measurement_protocol(&tpm));
    // The data lies below 4 GiB so that 32-bit firmware can address it.
    auto *data = (uint8_t *)fake_low_alloc(6);
    std::memcpy(data, "initrd", 6);
    run([&] { EXPECT_EQ(measure_tagged_event(data, 6, TAGGED_EVENT_INITRD), EFI_SUCCESS); });
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.data[0], std::vector<uint8_t>(data, data + 6));
    EXPECT_EQ(tpm.flags[0], 0u);
    EXPECT_EQ(tpm.events[0].size(), 26u + 13);
    // The parameter is true for the 32-bit layout. Native calls leave no split arguments to look
    // at.
    if (GetParam()) {
        const fake_compat_call *extend = nullptr;
        for (const auto &call : firmware.compat_calls)
            if (call.service == "HashLogExtendEvent")
                extend = &call;
        ASSERT_NE(extend, nullptr);
        // This, flags (low, high), data (low, high), length (low, high), the event.
        EXPECT_EQ(extend->args[1], 0u);
        EXPECT_EQ(extend->args[2], 0u);
        // The low half carries the whole address, and the high half checked next is zero because
        // the data is in low memory.
        EXPECT_EQ(extend->args[3], (uint32_t)(uint64_t)data);
        EXPECT_EQ(extend->args[4], 0u);
        EXPECT_EQ(extend->args[5], 6u);
        EXPECT_EQ(extend->args[6], 0u);
    }

    auto header = header_event();
    auto last = agile_event(9, 6, 0x000b, 5);
    std::vector<uint8_t> bytes = header;
    bytes.insert(bytes.end(), last.begin(), last.end());
    auto *log = (uint8_t *)fake_low_alloc(bytes.size());
    std::memcpy(log, bytes.data(), bytes.size());
    tpm.log = (uint64_t)log;
    // The start of the last event, 69 bytes in. Its own 77 bytes must be added to reach the full
    // 146.
    tpm.last = (uint64_t)log + header.size();
    run([] { EXPECT_EQ(install_event_log_table(), EFI_SUCCESS); });
    auto *table = (const event_log_table *)find_config_table(EVENT_LOG_TABLE_GUID);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, bytes.size());
    EXPECT_EQ(std::memcmp(table->log, bytes.data(), bytes.size()), 0);
    // The newer format was answered at the first request, so the older one must not be asked for.
    EXPECT_EQ(tpm.formats, (std::vector<uint32_t>{2}));
}

TEST_P(tpm_layouts_test, ConfidentialRegisterInBothForms)
{
    fake_measurement cc;
    cc.cc = true;
    // Different from PCR 9, so an event that carried the unmapped register would fail below.
    cc.mr_index = 4;
    fake_firmware_add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, fake_measurement_protocol(&cc));
    auto *data = (uint8_t *)fake_low_alloc(1);
    run([&] { EXPECT_EQ(measure_tagged_event(data, 1, TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS); });
    EXPECT_EQ(cc.mapped_pcrs, (std::vector<uint32_t>{9}));
    ASSERT_EQ(cc.events.size(), 1u);
    uint32_t index;
    std::memcpy(&index, cc.events[0].data() + 10, 4);
    EXPECT_EQ(index, 4u);
}

EFI_BOTH_LAYOUTS(tpm_layouts_test);

}  // namespace
