#pragma once
// The one call path to the firmware. Every service of the UEFI road is called through
// efi_call_slot, which reads firmware_is_64bit once: natively with the Microsoft x64
// convention, or through call_32bit_firmware with 4-byte slots, 32-bit arguments and the
// status widened from bit 31 to bit 63. Callers mark the arguments whose handling differs
// between the two forms (efi_u64, efi_out); pointers, handles and UINTN values are plain.

#include "efi/lib/efi_types.h"

// 1 on 64-bit firmware and on the boot-loader road; cleared by the 32-bit firmware entries,
// never set again. head_entry32 reads it to choose its 64-bit continuation.
extern uint8_t firmware_is_64bit;

// The system table's address, in the layout firmware_is_64bit names. Set by the entries.
extern uint64_t firmware_system_table;

extern "C" {
// Calls the 32-bit routine at function with the low halves of a1..a8 as eight u32
// arguments; the result's low half is the routine's EAX. Written with the 32-bit entries.
uint64_t call_32bit_firmware(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                             uint64_t a6, uint64_t a7, uint64_t a8);
}

// A genuine 64-bit argument (an address, a length, an attribute): two u32 arguments, low
// half first, on 32-bit firmware.
struct efi_u64 {
    uint64_t value;
};

// A 64-bit variable that receives a pointer or UINTN: its upper half is zeroed before a
// call to 32-bit firmware, which writes only four bytes.
struct efi_out {
    void *cell;
};

// Slot indices of the members of each table, the same in both layouts.
#define EFI_SLOT(table, member) ((offsetof(table, member) - sizeof(efi_table_header)) / 8)
#define EFI_BOOT_SLOT(member) EFI_SLOT(efi_boot_services, member)
#define EFI_RUNTIME_SLOT(member) EFI_SLOT(efi_runtime_services, member)
#define EFI_DXE_SLOT(member) EFI_SLOT(efi_dxe_services_table, member)
#define EFI_PROTOCOL_SLOT(protocol, member) (offsetof(protocol, member) / 8)

// A 32-bit status in the native form.
inline efi_status efi_widen_status(uint32_t status)
{
    return ((uint64_t)(status & 0x80000000u) << 32) | (status & 0x7fffffffu);
}

// Reads of the system table in either layout (memory reads, no calls).
uint64_t efi_boot_services_address();
uint64_t efi_runtime_services_address();
uint64_t efi_con_out_address();
uint64_t efi_firmware_vendor_address();
uint32_t efi_system_table_revision();
// A pointer-sized field of a firmware structure: 8 bytes natively, 4 on 32-bit firmware.
uint64_t efi_read_pointer(uint64_t address64, uint64_t address32);

namespace efi_call_detail {

inline uint64_t native(efi_u64 a)
{
    return a.value;
}
inline uint64_t native(efi_out a)
{
    return (uint64_t)(uintptr_t)a.cell;
}
inline uint64_t native(decltype(nullptr))
{
    return 0;
}
inline uint64_t native(uint64_t a)
{
    return a;
}
inline uint64_t native(int64_t a)
{
    return (uint64_t)a;
}
inline uint64_t native(unsigned long long a)
{
    return a;
}
inline uint64_t native(long long a)
{
    return (uint64_t)a;
}
inline uint64_t native(uint32_t a)
{
    return a;
}
inline uint64_t native(int32_t a)
{
    return (uint32_t)a;
}
inline uint64_t native(uint16_t a)
{
    return a;
}
inline uint64_t native(uint8_t a)
{
    return a;
}
inline uint64_t native(bool a)
{
    return a;
}
template <typename T>
inline uint64_t native(T *a)
{
    return (uint64_t)(uintptr_t)a;
}

struct compat_args {
    uint32_t slot[8];
    uint32_t count;
};
inline void compat(compat_args &out, uint64_t value)
{
    out.slot[out.count++ & 7] = (uint32_t)value;
}
inline void compat(compat_args &out, efi_u64 a)
{
    compat(out, a.value);
    compat(out, a.value >> 32);
}
inline void compat(compat_args &out, efi_out a)
{
    if (a.cell)
        ((uint32_t *)a.cell)[1] = 0;
    compat(out, (uint64_t)(uintptr_t)a.cell);
}
template <typename T>
inline void compat(compat_args &out, T a)
{
    compat(out, native(a));
}

}  // namespace efi_call_detail

// Calls member slot of the function table at table (header_bytes of header first) with
// args; returns the native status.
template <typename... Args>
efi_status efi_call_slot(uint64_t table, uint32_t header_bytes, uint32_t slot, Args... args)
{
    if (firmware_is_64bit) {
        uint64_t function = *(const uint64_t *)(uintptr_t)(table + header_bytes + slot * 8ull);
        using native_function = efi_status(EFIAPI *)(decltype(efi_call_detail::native(args))...);
        return ((native_function)(uintptr_t)function)(efi_call_detail::native(args)...);
    }
    uint32_t function = *(const uint32_t *)(uintptr_t)(table + header_bytes + slot * 4ull);
    efi_call_detail::compat_args slots{};
    (efi_call_detail::compat(slots, args), ...);
    uint64_t result = call_32bit_firmware(function, slots.slot[0], slots.slot[1], slots.slot[2], slots.slot[3],
                                          slots.slot[4], slots.slot[5], slots.slot[6], slots.slot[7]);
    return efi_widen_status((uint32_t)result);
}

// The same for the few members that return a pointer instead of a status: the result as
// it stands (EAX zero-extended on 32-bit firmware).
template <typename... Args>
uint64_t efi_call_slot_value(uint64_t table, uint32_t header_bytes, uint32_t slot, Args... args)
{
    if (firmware_is_64bit) {
        uint64_t function = *(const uint64_t *)(uintptr_t)(table + header_bytes + slot * 8ull);
        using native_function = uint64_t(EFIAPI *)(decltype(efi_call_detail::native(args))...);
        return ((native_function)(uintptr_t)function)(efi_call_detail::native(args)...);
    }
    uint32_t function = *(const uint32_t *)(uintptr_t)(table + header_bytes + slot * 4ull);
    efi_call_detail::compat_args slots{};
    (efi_call_detail::compat(slots, args), ...);
    return (uint32_t)call_32bit_firmware(function, slots.slot[0], slots.slot[1], slots.slot[2], slots.slot[3],
                                         slots.slot[4], slots.slot[5], slots.slot[6], slots.slot[7]);
}

// A boot service, a runtime service, a member of a protocol interface.
template <typename... Args>
efi_status efi_boot_call(uint32_t slot, Args... args)
{
    return efi_call_slot(efi_boot_services_address(), sizeof(efi_table_header), slot, args...);
}
template <typename... Args>
efi_status efi_runtime_call(uint32_t slot, Args... args)
{
    return efi_call_slot(efi_runtime_services_address(), sizeof(efi_table_header), slot, args...);
}
template <typename... Args>
efi_status efi_protocol_call(uint64_t interface, uint32_t slot, Args... args)
{
    return efi_call_slot(interface, 0, slot, args...);
}
