#pragma once
// The one call path to the firmware. Every service of the UEFI road is called through
// efi_call_slot, which reads firmware_is_64bit once: natively with the Microsoft x64
// convention, or through call_32bit_firmware with 4-byte slots, 32-bit arguments and the
// status widened from bit 31 to bit 63. Callers name the member they call (EFI_CALL and
// its short forms); its declaration in efi_types.h fixes the argument count and kinds, and
// the 32-bit argument layout follows from the declared types: efi_u64 takes two cells,
// and a pointer to a pointer or UINTN cell has its upper half cleared first, since the
// firmware writes only four bytes there.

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

// The slot index of a member, the same in both layouts.
#define EFI_MEMBER_SLOT(table_type, member) \
    ((uint32_t)((offsetof(table_type, member) - efi_members_offset<table_type>) / 8))
#define EFI_BOOT_SLOT(member) EFI_MEMBER_SLOT(efi_boot_services, member)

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

template <typename A, typename B>
inline constexpr bool same = false;
template <typename A>
inline constexpr bool same<A, A> = true;

template <typename T>
inline constexpr bool is_pointer = false;
template <typename T>
inline constexpr bool is_pointer<T *> = true;
template <typename T>
inline constexpr bool is_pointer<T *const> = true;

template <typename T>
inline constexpr bool is_integer = false;
template <>
inline constexpr bool is_integer<uint8_t> = true;
template <>
inline constexpr bool is_integer<uint16_t> = true;
template <>
inline constexpr bool is_integer<uint32_t> = true;
template <>
inline constexpr bool is_integer<uint64_t> = true;
template <>
inline constexpr bool is_integer<int8_t> = true;
template <>
inline constexpr bool is_integer<int16_t> = true;
template <>
inline constexpr bool is_integer<int32_t> = true;
template <>
inline constexpr bool is_integer<int64_t> = true;
template <>
inline constexpr bool is_integer<unsigned long long> = true;
template <>
inline constexpr bool is_integer<long long> = true;

// A declared parameter that points at a cell the firmware fills with a pointer or a UINTN:
// four bytes of it on 32-bit firmware. A pointer to efi_u64 is filled whole.
template <typename T>
inline constexpr bool is_short_out_cell = false;
template <typename T>
inline constexpr bool is_short_out_cell<T **> = true;
template <>
inline constexpr bool is_short_out_cell<uint64_t *> = true;

// Cells a declared parameter takes on 32-bit firmware.
template <typename P>
inline constexpr uint32_t cells = same<P, efi_u64> ? 2 : 1;

// An argument as the declared parameter P: what converts implicitly, an address held as
// an integer for a pointer, and a 64-bit variable for a cell the firmware fills. A wider
// integer into a narrower parameter, or a plain integer for an efi_u64, does not compile.
template <typename P, typename A>
inline P to_parameter(A argument)
{
    if constexpr (is_pointer<P> && same<A, uint64_t>) {
        return (P)(uintptr_t)argument;
    } else if constexpr ((is_short_out_cell<P> || same<P, efi_u64 *>)&&same<A, uint64_t *>) {
        return (P)argument;
    } else {
        static_assert(!same<P, efi_u64> || same<A, efi_u64>, "a 64-bit parameter takes an efi_u64 argument");
        static_assert(!(is_integer<A> && is_integer<P> && sizeof(A) > sizeof(P)),
                      "argument wider than the member's parameter");
        return argument;
    }
}

template <typename P>
inline void put_cells(uint32_t *cell, P value)
{
    if constexpr (same<P, efi_u64>) {
        cell[0] = (uint32_t)(uint64_t)value;
        cell[1] = (uint32_t)((uint64_t)value >> 32);
    } else if constexpr (is_pointer<P>) {
        if constexpr (is_short_out_cell<P>) {
            if (value)
                ((uint32_t *)(void *)value)[1] = 0;
        }
        cell[0] = (uint32_t)(uintptr_t)value;
    } else {
        cell[0] = (uint32_t)value;
    }
}

template <typename Member>
struct member_call {
    static_assert(sizeof(Member) == 0, "the member has no ms_abi function type in its declaration");
};

template <typename R, typename... P>
struct member_call<R(EFIAPI *)(P...)> {
    static_assert((cells<P> + ... + 0) <= 8, "more than eight 32-bit argument cells");

    static R call(uint64_t table, uint32_t header_bytes, uint32_t slot, P... args)
    {
        if (firmware_is_64bit) {
            uint64_t function = *(const uint64_t *)(uintptr_t)(table + header_bytes + slot * 8ull);
            return ((R(EFIAPI *)(P...))(uintptr_t)function)(args...);
        }
        uint32_t function = *(const uint32_t *)(uintptr_t)(table + header_bytes + slot * 4ull);
        uint32_t cell[8] = {};
        uint32_t next = 0;
        ((put_cells<P>(cell + next, args), next += cells<P>), ...);
        uint64_t result =
            call_32bit_firmware(function, cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], cell[6], cell[7]);
        if constexpr (is_pointer<R>)
            return (R)(uintptr_t)(uint32_t)result;
        else
            return efi_widen_status((uint32_t)result);
    }

    template <typename... A>
    static R checked(uint64_t table, uint32_t header_bytes, uint32_t slot, A... args)
    {
        static_assert(sizeof...(A) == sizeof...(P), "argument count differs from the member's declaration");
        if constexpr (sizeof...(A) == sizeof...(P))
            return call(table, header_bytes, slot, to_parameter<P>(args)...);
        else
            return R();
    }
};

}  // namespace efi_call_detail

// Calls member slot of the function table at table (header_bytes of header first) with
// args checked against Member, the member's declared function-pointer type; returns the
// native status (or the pointer, for the few members that return one).
template <typename Member, typename... Args>
inline auto efi_call_slot(uint64_t table, uint32_t header_bytes, uint32_t slot, Args... args)
{
    return efi_call_detail::member_call<Member>::checked(table, header_bytes, slot, args...);
}

// Calls member of the function table of type table_type at address table.
#define EFI_CALL(table_type, member, table, ...)                                                   \
    efi_call_slot<decltype(table_type::member)>((uint64_t)(table), efi_members_offset<table_type>, \
                                                EFI_MEMBER_SLOT(table_type, member) __VA_OPT__(, ) __VA_ARGS__)
// A boot service, a runtime service.
#define EFI_BOOT_CALL(member, ...) EFI_CALL(efi_boot_services, member, efi_boot_services_address(), __VA_ARGS__)
#define EFI_RUNTIME_CALL(member, ...) \
    EFI_CALL(efi_runtime_services, member, efi_runtime_services_address(), __VA_ARGS__)
