#include "guest/vc_exception.h"

#include "arch/cpu.h"

// Without SEV-ES the processor never raises #VC, and gate 29 of the runtime table is not
// even pointed here; should one arrive all the same, nothing can emulate it.
void on_vc_exception_early(exception_frame *, uint64_t)
{
    arch_halt_forever();
}

void on_vc_exception(exception_frame *, uint64_t)
{
    arch_halt_forever();
}
