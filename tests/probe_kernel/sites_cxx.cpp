// Relocation sites the compiler makes: built for the kernel code model without PIC, as a
// kernel's own code would be. Nothing here dereferences an address (the kernel runs at its
// physical place, not at these link-time addresses); the checker only reads the values.
#include "tests/probe_kernel/sites.h"

// A pointer in initialised data: a 64-bit absolute field.
const void *probe_cxx_pointer = probe_target_data + 8;

// An address as an immediate operand: a 32-bit sign-extended field in the code.
uint64_t probe_cxx_address()
{
    return reinterpret_cast<uint64_t>(probe_target_text + 4);
}
