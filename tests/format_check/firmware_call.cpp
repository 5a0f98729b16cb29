// Compiled, never run: calls through the one firmware call path are checked against the
// member's declaration. The control compiles; each CALL_* variant must be refused with
// its own diagnostic.
#include "efi/lib/firmware_call.h"

void firmware_call_checks([[maybe_unused]] efi_handle image, [[maybe_unused]] efi_status status,
                          [[maybe_unused]] uint64_t address, [[maybe_unused]] uint64_t size)
{
#if defined(CALL_ARITY)
    // Exit with one of its four arguments left out.
    EFI_BOOT_CALL(exit, image, status, 0);
#elif defined(CALL_UNMARKED_U64)
    // A physical address passed as a plain integer: 32-bit firmware would get one cell.
    EFI_BOOT_CALL(free_pages, address, size);
#elif defined(CALL_WIDER_ARGUMENT)
    // A 64-bit value into the u32 memory type.
    void *buffer;
    EFI_BOOT_CALL(allocate_pool, size, size, &buffer);
#elif defined(CALL_UNDECLARED_MEMBER)
    // A member without a declared signature.
    EFI_BOOT_CALL(signal_event, image);
#else
    EFI_BOOT_CALL(exit, image, status, 0, nullptr);
    EFI_BOOT_CALL(free_pages, efi_u64{address}, size);
    void *buffer;
    EFI_BOOT_CALL(allocate_pool, EfiLoaderData, size, &buffer);
    uint64_t cell = 0;
    efi_guid guid{};
    EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &cell);
#endif
}
