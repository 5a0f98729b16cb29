#pragma once
// Measured boot on the UEFI road: tagged events into PCR 9 through the TPM's TCG2
// protocol (or, in a confidential VM without a TPM, the CC measurement protocol), and the
// firmware's event log handed to the kernel as a configuration table.

#include "efi/lib/efi_types.h"

#define TAGGED_EVENT_INITRD 0
#define TAGGED_EVENT_LOAD_OPTIONS 1
#define TAGGED_EVENT_HEADER_BYTES 26
#define EV_EVENT_TAG 6
#define EV_NO_ACTION 3
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
#define TCG_PCR_EVENT_HEADER_BYTES 32

#define EFI_TCG2_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f)
#define EFI_CC_MEASUREMENT_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b)
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
    EFI_GUID_VALUE(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25)
#define EFI_CC_FINAL_EVENTS_TABLE_GUID \
    EFI_GUID_VALUE(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46)
#define EVENT_LOG_TABLE_GUID EFI_GUID_VALUE(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa)

struct tagged_event_row {
    uint32_t pcr;
    uint32_t tagged_event_id;
    uint32_t description_size;  // with the NUL
    char description[52];
};
CHECK_SIZE(tagged_event_row, 64);

// The event handed to HashLogExtendEvent; the description follows.
struct tagged_measurement_event {
    uint32_t size;
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    uint8_t tagged_event_data[];
} __attribute__((packed));
CHECK_SIZE(tagged_measurement_event, TAGGED_EVENT_HEADER_BYTES);
CHECK_OFFSET(tagged_measurement_event, pcr_index, 10);
CHECK_OFFSET(tagged_measurement_event, tagged_event_id, 18);

// The kernel's copy of the event log; the log follows.
struct event_log_table {
    uint32_t size;
    uint32_t preboot_final_events_bytes;
    uint8_t version;
    uint8_t log[];
} __attribute__((packed));
CHECK_SIZE(event_log_table, 9);

extern const tagged_event_row tagged_event_table[2];

// Measures size bytes at data as the tagged event of row event. EFI_UNSUPPORTED, silently,
// without either protocol; other failures warn and return their status.
efi_status measure_tagged_event(const void *data, uint64_t size, uint32_t event);

// Copies the firmware's event log into the event-log table; every outcome ends here.
efi_status install_event_log_table();

// Bytes of the crypto-agile event at event, the log's first event header_event naming the
// digest sizes; 0 when either is not what it must be.
uint64_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header_event);
