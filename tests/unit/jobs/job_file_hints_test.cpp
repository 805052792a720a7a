// The plain-words lines that follow the parser's fixed "unexpected text" lines, the nearest-name
// hint behind them, and the hypervisor element.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/nearest_name.h"
#include "jobs/vbox_job.h"
#include "unit/jobs/slot_fixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Wraps a few child elements in a complete vbox_job.xml, parses it and returns the lines logged
// meanwhile. Ignored elements must not make parse() fail, so 0 is expected for every snippet. The
// job is a member and keeps its values between parses, which is why tests that parse or check
// again call clear() first.
class JobFileHintsTest : public SlotTest {
  protected:
    std::vector<std::string> parse_children(const std::string& children) {
        write_file("vbox_job.xml", "<vbox_job>\n" + children + "\n</vbox_job>\n");
        return logged([&] { EXPECT_EQ(job.parse(), 0) << children; });
    }
    VBOX_JOB job;
};

TEST_F(JobFileHintsTest, EachIgnoredElementIsExplainedOnce) {
    // Each row lists the full log in order. An unknown element yields one "unexpected text" line
    // for its start tag, its content and its end tag, with the warning placed after the first
    // alone. A self-closing tag has just the first of these. Names are matched by exact case, so
    // Enable_Network is unknown, yet the hint ignores case and finds enable_network. The value
    // 99999999999 is all digits but exceeds a 32-bit integer, whose maximum is 2147483647.
    static const struct {
        const char* children;
        std::vector<std::string> log;
    } cases[] = {
        {"<enable_shared_dir>1</enable_shared_dir>",
         {"VBOX_JOB::parse(): unexpected text enable_shared_dir",
          "WARNING: vbox_job.xml: unknown element <enable_shared_dir> ignored; did you mean "
          "enable_shared_directory?",
          "VBOX_JOB::parse(): unexpected text 1",
          "VBOX_JOB::parse(): unexpected text /enable_shared_dir"}},
        {"<Enable_Network/>",
         {"VBOX_JOB::parse(): unexpected text Enable_Network/",
          "WARNING: vbox_job.xml: unknown element <Enable_Network> ignored; did you mean "
          "enable_network?"}},
        {"<completion_file>done</completion_file>",
         {"VBOX_JOB::parse(): unexpected text completion_file",
          "WARNING: vbox_job.xml: unknown element <completion_file> ignored; did you mean "
          "completion_trigger_file?",
          "VBOX_JOB::parse(): unexpected text done",
          "VBOX_JOB::parse(): unexpected text /completion_file"}},
        {"<colour>blue</colour>",
         {"VBOX_JOB::parse(): unexpected text colour",
          "WARNING: vbox_job.xml: unknown element <colour> ignored.",
          "VBOX_JOB::parse(): unexpected text blue", "VBOX_JOB::parse(): unexpected text /colour"}},
        // A known element whose value does not read: its value was consumed with the start tag.
        {"<memory_size_mb>lots</memory_size_mb>",
         {"VBOX_JOB::parse(): unexpected text memory_size_mb",
          "WARNING: vbox_job.xml: element <memory_size_mb> ignored: its value is not a number.",
          "VBOX_JOB::parse(): unexpected text /memory_size_mb"}},
        {"<pf_host_port>99999999999</pf_host_port>",
         {"VBOX_JOB::parse(): unexpected text pf_host_port",
          "WARNING: vbox_job.xml: element <pf_host_port> ignored: its value is not an integer.",
          "VBOX_JOB::parse(): unexpected text /pf_host_port"}},
        {"<enable_network>yes</enable_network>",
         {"VBOX_JOB::parse(): unexpected text enable_network",
          "WARNING: vbox_job.xml: element <enable_network> ignored: its value is not a boolean "
          "(write 1, 0 or <enable_network/>).",
          "VBOX_JOB::parse(): unexpected text /enable_network"}},
        {"<port_forward/>",
         {"VBOX_JOB::parse(): unexpected text port_forward/",
          "WARNING: vbox_job.xml: element <port_forward> ignored: its value is not a port "
          "forward (host_port and guest_port inside)."}},
        {"<port_forward><host>700</host><host_port>700</host_port><guest_port>80</guest_port>"
         "<nports>x</nports></port_forward>",
         {"VBOX_PORT_FORWARD::parse(): unexpected text host",
          "WARNING: vbox_job.xml: unknown element <host> in <port_forward> ignored; did you mean "
          "host_port?",
          "VBOX_PORT_FORWARD::parse(): unexpected text 700",
          "VBOX_PORT_FORWARD::parse(): unexpected text /host",
          "VBOX_PORT_FORWARD::parse(): unexpected text nports",
          "WARNING: vbox_job.xml: element <nports> in <port_forward> ignored: its value is not "
          "an integer.",
          "VBOX_PORT_FORWARD::parse(): unexpected text /nports"}},
    };
    // The fixture's job is shared by the rows, so it is cleared first to keep one snippet's values
    // out of the next.
    for (const auto& c : cases) {
        job.clear();
        // The match is exact in number and order, so an extra hint or a repeated warning fails the
        // row.
        EXPECT_THAT(parse_children(c.children), ElementsAreArray(c.log)) << c.children;
    }
    EXPECT_FALSE(job.enable_shared_directory);
}

TEST_F(JobFileHintsTest, HypervisorElement) {
    EXPECT_EQ(job.hypervisor, "");
    // A known element with a readable value logs nothing, neither an "unexpected text" line nor a
    // hint.
    EXPECT_TRUE(parse_children("<hypervisor>qemu</hypervisor>").empty());
    EXPECT_EQ(job.hypervisor, "qemu");
    // Clearing must also reset the hypervisor to empty, or a reused job would carry over the
    // choice of the previous file.
    job.clear();
    EXPECT_EQ(job.hypervisor, "");
}

TEST(NearestName, OnlyLikelyMisspellingsGetAHint) {
    // The order of this list matters, since ties go to the earlier name. "est_port" becomes
    // host_port by adding "h" and changing "e" to "o", and guest_port by adding "g" and "u".
    const std::vector<const char*> names = {"os_name", "job_duration", "nports", "host_port",
                                            "guest_port"};
    static const struct {
        const char* input;
        const char* hint;
    } cases[] = {
        {"job_durations", "job_duration"},
        {"JOB_DURATION", "job_duration"},
        {"nport", "nports"},
        // Two edits from both host_port and guest_port: the first one wins.
        {"est_port", "host_port"},
        {"name", "os_name"},
        {"foo", ""},
        {"", ""},
        {"x", ""},
    };
    // An empty hint means that no name is close enough. "name" still leads to os_name although
    // three characters are missing, while "foo" and the one-letter "x" get nothing.
    for (const auto& c : cases)
        EXPECT_EQ(nearest_name(c.input, names), c.hint) << c.input;
    // The candidate is identical to the input, so the empty result must come from the length, not
    // from the distance. The temporary string behind the pointer lives until the full expression
    // ends, which covers the call.
    EXPECT_EQ(nearest_name(std::string(65, 'n'), {std::string(65, 'n').c_str()}), "")
        << "a name too long to be a misspelling";
}

}  // namespace
