#include "efi/lib/tpm.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/memory.h"
#include "runtime/string_routines.h"

// Indexed by the event argument of measure_tagged_event. The sizes count the NUL: "Quarn initrd"
// has 12 characters, so 13.
const tagged_event_row tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Quarn initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

static uint64_t locate(efi_guid guid)
{
    uint64_t interface = 0;
    EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &interface);
    return interface;
}

efi_status measure_tagged_event(const void *data, uint64_t size, uint32_t event)
{
    const tagged_event_row &row = tagged_event_table[event];
    uint64_t protocol = locate(EFI_TCG2_PROTOCOL_GUID);
    uint32_t index = row.pcr;
    efi_status status = EFI_SUCCESS;
    if (!protocol) {
        protocol = locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (!protocol)
            return EFI_UNSUPPORTED;
        status = EFI_CALL(efi_measurement_protocol, map_pcr_to_mr_index, protocol, protocol, row.pcr, &index);
    }
    if (status == EFI_SUCCESS) {
        void *block = nullptr;
        uint64_t bytes = TAGGED_EVENT_HEADER_BYTES + row.description_size;
        status = EFI_BOOT_CALL(allocate_pool, EfiLoaderData, bytes, &block);
        if (status == EFI_SUCCESS) {
            tagged_measurement_event *record = (tagged_measurement_event *)block;
            record->size = (uint32_t)bytes;
            record->header_size = 14;
            record->header_version = 1;
            record->pcr_index = index;
            record->event_type = EV_EVENT_TAG;
            record->tagged_event_id = row.tagged_event_id;
            record->tagged_event_data_size = row.description_size;
            boot::memcpy(record->tagged_event_data, row.description, row.description_size);
            status = EFI_CALL(efi_measurement_protocol, hash_log_extend_event, protocol, protocol, efi_u64{0},
                              efi_u64{(uint64_t)(uintptr_t)data}, efi_u64{size}, record);
            EFI_BOOT_CALL(free_pool, block);
        }
    }
    if (status != EFI_SUCCESS)
        stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", (int)event, status);
    return status;
}

// Log entries are packed back to back, so a field can sit at an odd address; memcpy avoids a
// misaligned load.
static uint32_t read_u32(const uint8_t *at)
{
    uint32_t value;
    boot::memcpy(&value, at, sizeof value);
    return value;
}

static uint16_t read_u16(const uint8_t *at)
{
    uint16_t value;
    boot::memcpy(&value, at, sizeof value);
    return value;
}

// An entry is a PCR index, event type and digest count (12 bytes), then for each digest a u16
// algorithm and its bytes, then a u32 event size and the event data. One 32-byte digest and 10
// bytes of data give 12 + 2 + 32 + 4 + 10 = 60. The entry does not state its digest lengths, so
// they have to come from the header.
uint64_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header)
{
    static const char signature[16] = "Spec ID Event03";
    static const uint8_t zero_digest[20] = {};
    // The first entry uses the older layout with one 20-byte digest, so its event data, and with
    // it the signature, starts at byte 32.
    if (read_u32(header) != 0 || read_u32(header + 4) != EV_NO_ACTION ||
        boot::memcmp(header + 8, zero_digest, sizeof zero_digest) != 0 ||
        boot::memcmp(header + 32, signature, sizeof signature) != 0)
        return 0;
    uint32_t algorithms = read_u32(header + 56);
    if (algorithms == 0 || read_u32(event + 8) != algorithms)
        return 0;
    uint64_t offset = 12;
    for (uint32_t i = 0; i < algorithms; i++) {
        uint16_t algorithm = read_u16(event + offset);
        uint32_t digest_size = 0;
        bool known = false;
        // The header lists pairs of u16 algorithm and u16 digest size from byte 60. An algorithm
        // missing there has no known length, so the fields behind it cannot be found.
        for (uint32_t j = 0; j < algorithms && !known; j++) {
            if (read_u16(header + 60 + j * 4) == algorithm) {
                digest_size = read_u16(header + 62 + j * 4);
                known = true;
            }
        }
        if (!known)
            return 0;
        offset += 2 + digest_size;
    }
    uint32_t event_size = read_u32(event + offset);
    // A zero type with a zero size is treated as blank memory, not as an entry.
    if (read_u32(event + 4) == 0 && event_size == 0)
        return 0;
    return offset + 4 + event_size;
}

efi_status install_event_log_table()
{
    uint64_t log = 0, last = 0;
    uint8_t truncated = 0;
    uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    const uint8_t *final_events = nullptr;
    uint64_t protocol = locate(EFI_TCG2_PROTOCOL_GUID);
    efi_status status;
    if (protocol) {
        status = EFI_CALL(efi_measurement_protocol, get_event_log, protocol, protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                          &log, &last, &truncated);
        if (status == EFI_SUCCESS && log) {
            final_events = (const uint8_t *)find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
            log = last = 0;
            status = EFI_CALL(efi_measurement_protocol, get_event_log, protocol, protocol,
                              EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log, &last, &truncated);
            if (status != EFI_SUCCESS)
                return status;
        }
    } else {
        protocol = locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (!protocol)
            return EFI_UNSUPPORTED;
        status = EFI_CALL(efi_measurement_protocol, get_event_log, protocol, protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                          &log, &last, &truncated);
        if (status != EFI_SUCCESS)
            return status;
        final_events = (const uint8_t *)find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    }
    if (!log)
        return EFI_NOT_FOUND;

    const uint8_t *first = (const uint8_t *)(uintptr_t)log;
    uint64_t log_size = 0;
    if (last) {
        const uint8_t *last_event = (const uint8_t *)(uintptr_t)last;
        uint64_t last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                 ? (uint64_t)read_u32(last_event + 28) + TCG_PCR_EVENT_HEADER_BYTES
                                 : crypto_agile_event_size(last_event, first);
        // A last entry before the log's start, or a log the table's u32 cannot describe,
        // is not a log to hand over.
        uint64_t room = 0xffffffffull - sizeof(event_log_table) - 3;
        if (last < log || last_size > room || last - log > room - last_size)
            return EFI_INVALID_PARAMETER;
        log_size = last - log + last_size;
    }

    void *block = nullptr;
    uint64_t bytes = log_size + 12;
    status = EFI_BOOT_CALL(allocate_pool, EfiACPIReclaimMemory, bytes, &block);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return status;
    }
    uint64_t final_bytes = 0;
    if (final_events) {
        uint64_t count;
        boot::memcpy(&count, final_events + 8, sizeof count);
        const uint8_t *cursor = final_events + 16;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t size = crypto_agile_event_size(cursor, first);
            if (size == 0)
                break;
            final_bytes += size;
            cursor += size;
        }
    }
    boot::memset(block, 0, bytes);
    event_log_table *table = (event_log_table *)block;
    table->size = (uint32_t)log_size;
    table->preboot_final_events_bytes = (uint32_t)final_bytes;
    table->version = version;
    boot::memcpy(table->log, first, log_size);
    efi_guid guid = EVENT_LOG_TABLE_GUID;
    status = EFI_BOOT_CALL(install_configuration_table, &guid, table);
    if (status != EFI_SUCCESS)
        EFI_BOOT_CALL(free_pool, table);
    return status;
}
