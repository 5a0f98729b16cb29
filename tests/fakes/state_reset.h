#pragma once
// The resets every unit test starts from. The test main (test_main.cpp) runs them before
// each test: the fake machine first, then every registered reset in registration order.
// A library whose code keeps globals registers its reset once, at namespace scope:
//   static test_state_reset_registration placement_reset(placement_state_reset);

void test_state_reset_add(void (*reset)());

// Runs every reset now; the test main calls it before each test.
void test_state_reset_all();

struct test_state_reset_registration {
    explicit test_state_reset_registration(void (*reset)()) { test_state_reset_add(reset); }
};
