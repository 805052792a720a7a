// Entry point of the scenarios that run under a fast clock: the tests re-run
// this program under faketime with GK_RUNTIME_SCENARIO naming one of them.
#include <cstdlib>

#include "runtime_test_support.h"

using namespace runtime_test;

TEST(RuntimeScenario, DISABLED_Run) {
    const char* name = getenv("GK_RUNTIME_SCENARIO");
    auto found = name ? scenarios().find(name) : scenarios().end();
    if (found == scenarios().end())
        _exit(125);
    found->second();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}
