// The main of every unit-test binary: GoogleTest's, with the state resets before each test,
// so that no test sees what an earlier one in the same process left in a global.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"

namespace {

constexpr int reset_capacity = 16;
void (*resets[reset_capacity])();
int reset_count;

struct state_reset_listener : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { test_state_reset_all(); }
};

}  // namespace

void test_state_reset_add(void (*reset)())
{
    if (reset_count == reset_capacity) {
        std::fprintf(stderr, "test_state_reset_add: more than %d resets\n", reset_capacity);
        std::abort();
    }
    resets[reset_count++] = reset;
}

void test_state_reset_all()
{
    fake_machine_reset();
    for (int i = 0; i < reset_count; ++i)
        resets[i]();
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new state_reset_listener);
    return RUN_ALL_TESTS();
}
