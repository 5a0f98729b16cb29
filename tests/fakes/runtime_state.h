#pragma once
// The runtime's globals back in their start-of-boot state (console off, no block, heap not
// set up, no CPU features read, no fatal message). Registered with the test main, so it runs
// before every test of a binary that links the runtime; fixtures may call it again.

void runtime_state_reset();
