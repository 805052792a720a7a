// The crash report names the build, so that its addresses can be decoded with the debug file.
#include <signal.h>

#include "runtime/diagnostics.h"
#include "runtime_test_support.h"
#include "util/build_id.h"

using namespace runtime_test;

namespace {

TEST(CrashReport, NamesTheBuildBeforeExiting) {
    char id[129];
    ASSERT_GT(program_build_id(id, sizeof id), 0u);
    TempSlot slot;
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
        raise(SIGSEGV);
    });
    EXPECT_EQ(child.wait(), 193);
    std::string log = slot.read("stderr.txt");
    size_t at = log.find(std::string("\nBuild ID: ") + id + ", load bias 0x");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(log.find(" frames):\n"), at) << log;
    // The line ends right before the blank line of "Exiting...".
    EXPECT_EQ(log.find("\nExiting...\n", at), log.find('\n', at + 1) + 1) << log;
}

}  // namespace
