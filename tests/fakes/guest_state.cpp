// The confidential-guest globals, reset before each test of a binary linking guest/.
#include "guest/tdx.h"
#include "guest/unaccepted_memory.h"
#include "tests/fakes/state_reset.h"

static void guest_state_reset()
{
    tdx_vmcall_failing = 0;
    active_unaccepted_table = nullptr;
    tdx_guest_checked = 0;
    tdx_guest_detected = 0;
}

static test_state_reset_registration guest_registration(guest_state_reset);
