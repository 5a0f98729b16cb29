#pragma once
// The confidential-guest globals back in their start-of-boot state (no SEV or TDX guest
// found, no GHCB, the decoder's references empty). Registered with the test main, so it
// runs before every test of a binary that links guest/; fixtures may call it again.

void guest_state_reset();
