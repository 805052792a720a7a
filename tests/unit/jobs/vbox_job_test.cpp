/*
 * Parses small vbox_job.xml files in a scratch slot and checks the fields, list entries, log lines
 * and return codes that come out. Many tests use a helper that wraps child elements in the root,
 * parses into the fixture's job and hands back the code and the captured log. Whole-file cases,
 * such as a missing file, a wrong root or a link, write their own files and call parse() directly.
 * Expected records start from a default job, so the check of the defaults underlies the check of
 * the fields.
 */
#include "jobs/vbox_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/job_compare.h"
#include "unit/jobs/slot_fixture.h"

using ::testing::ElementsAre;

namespace {

class VboxJobTest : public SlotTest {
  protected:
    // Parses a job file holding the given children of the root element.
    int parse_children(const std::string& children, std::vector<std::string>* log = nullptr) {
        write_file("vbox_job.xml", "<vbox_job>\n" + children + "\n</vbox_job>\n");
        // No test expects 1, so a code that was not assigned would show.
        int rc = 1;
        // The parse runs under capture even when the caller wants no log, which keeps its lines
        // out of the test output.
        auto lines = logged([&] { rc = job.parse(); });
        if (log)
            *log = lines;
        return rc;
    }
    VBOX_JOB job;
};

// The one list of default values, applied to a new job, a cleared one and one parsed from an empty
// root. Not all defaults are zero or empty: the disk controller is ide with model PIIX4 and the
// checkpoint interval is 600.
void expect_defaults(const VBOX_JOB& j) {
    EXPECT_EQ(j.os_name, "");
    EXPECT_EQ(j.vm_disk_controller_type, "ide");
    EXPECT_EQ(j.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(j.memory_size_mb, 0);
    // The flags are checked together, so a failure tells that one of them is on but not which.
    EXPECT_FALSE(j.enable_lumo_dataformat || j.enable_isocontextualization || j.enable_cache_disk ||
                 j.enable_network || j.network_bridged_mode || j.enable_shared_directory ||
                 j.enable_floppyio || j.enable_remotedesktop || j.enable_gbac ||
                 j.enable_graphics_support);
    EXPECT_EQ(j.job_duration, 0);
    EXPECT_EQ(j.fraction_done_filename, "");
    EXPECT_EQ(j.pf_guest_port, 0);
    EXPECT_EQ(j.pf_host_port, 0);
    EXPECT_TRUE(j.port_forwards.empty());
    EXPECT_EQ(j.minimum_checkpoint_interval, 600);
    EXPECT_TRUE(j.copy_to_shared.empty());
    EXPECT_TRUE(j.trickle_trigger_files.empty());
    EXPECT_TRUE(j.intermediate_uploads.empty());
    EXPECT_EQ(j.completion_trigger_file, "");
    EXPECT_EQ(j.temporary_exit_trigger_file, "");
}

TEST_F(VboxJobTest, EmptyJobAndClearGiveDefaults) {
    expect_defaults(job);
    // Moves texts, a flag, a number and lists away from their defaults, so that clear() has
    // something of each kind to undo.
    job.os_name = "Linux26_64";
    job.vm_disk_controller_type = "sata";
    job.enable_network = true;
    job.minimum_checkpoint_interval = 5;
    job.port_forwards.emplace_back();
    job.copy_to_shared.push_back("a");
    job.intermediate_uploads.emplace_back("b");
    job.clear();
    expect_defaults(job);

    std::vector<std::string> log;
    // A root without children is a valid job: the result is 0, the defaults stay and nothing is
    // logged.
    EXPECT_EQ(parse_children("", &log), 0);
    expect_defaults(job);
    EXPECT_TRUE(log.empty());
}

TEST_F(VboxJobTest, EveryElementReachesItsField) {
    // Flags appear in three spellings that must all read as true: with content 1, self-closing,
    // and self-closing with a space before the slash.
    ASSERT_EQ(parse_children(R"(<os_name>Linux26_64</os_name>
<vm_disk_controller_type>sata</vm_disk_controller_type>
<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
<memory_size_mb>2048.5</memory_size_mb>
<enable_lumo_dataformat>1</enable_lumo_dataformat>
<enable_isocontextualization/>
<enable_cache_disk />
<enable_network/>
<network_bridged_mode>1</network_bridged_mode>
<enable_shared_directory/>
<enable_floppyio>1</enable_floppyio>
<enable_remotedesktop/>
<enable_gbac>1</enable_gbac>
<enable_graphics_support/>
<job_duration>86400</job_duration>
<fraction_done_filename>progress &amp; more</fraction_done_filename>
<pf_guest_port>80</pf_guest_port>
<pf_host_port>0x1f90</pf_host_port>
<minimum_checkpoint_interval>1200</minimum_checkpoint_interval>
<trickle_trigger_file>trickle_1</trickle_trigger_file>
<completion_trigger_file>done</completion_trigger_file>
<temporary_exit_trigger_file>later</temporary_exit_trigger_file>)"),
              0);
    VBOX_JOB expected;
    expected.os_name = "Linux26_64";
    expected.vm_disk_controller_type = "sata";
    expected.vm_disk_controller_model = "IntelAHCI";
    expected.memory_size_mb = 2048.5;
    expected.enable_lumo_dataformat = true;
    expected.enable_isocontextualization = true;
    expected.enable_cache_disk = true;
    expected.enable_network = true;
    expected.network_bridged_mode = true;
    expected.enable_shared_directory = true;
    expected.enable_floppyio = true;
    expected.enable_remotedesktop = true;
    expected.enable_gbac = true;
    expected.enable_graphics_support = true;
    expected.job_duration = 86400;
    // The file holds the ampersand as an entity, which parsing decodes.
    expected.fraction_done_filename = "progress & more";
    expected.pf_guest_port = 80;
    // Given in the file as 0x1f90, which is 4096 + 15 * 256 + 9 * 16 = 8080, so port numbers may
    // be hexadecimal.
    expected.pf_host_port = 8080;
    expected.minimum_checkpoint_interval = 1200;
    expected.trickle_trigger_files = {"trickle_1"};
    expected.completion_trigger_file = "done";
    expected.temporary_exit_trigger_file = "later";
    EXPECT_TRUE(test_support::same_fields(job, expected));
}

TEST_F(VboxJobTest, ListElementsAppendAndScalarsOverwrite) {
    // The elements are interleaved on purpose. Each list must keep its own items in file order,
    // while a repeated scalar keeps the last value: enable_network given as 1 and then 0 ends up
    // false.
    ASSERT_EQ(parse_children(R"(<copy_to_shared>init.sh</copy_to_shared>
<completion_trigger_file>first</completion_trigger_file>
<intermediate_upload_file>out_1</intermediate_upload_file>
<copy_to_shared>data.bin</copy_to_shared>
<trickle_trigger_file>t1</trickle_trigger_file>
<trickle_trigger_file>t2</trickle_trigger_file>
<intermediate_upload_file>out_2</intermediate_upload_file>
<completion_trigger_file>second</completion_trigger_file>
<enable_network>1</enable_network>
<enable_network>0</enable_network>)"),
              0);
    EXPECT_THAT(job.copy_to_shared, ElementsAre("init.sh", "data.bin"));
    EXPECT_THAT(job.trickle_trigger_files, ElementsAre("t1", "t2"));
    ASSERT_EQ(job.intermediate_uploads.size(), 2u);
    EXPECT_EQ(job.intermediate_uploads[0].file_name, "out_1");
    EXPECT_EQ(job.intermediate_uploads[1].file_name, "out_2");
    // Parsing fills in only the file name of an upload; both of its state flags start out false.
    for (const auto& u : job.intermediate_uploads)
        EXPECT_FALSE(u.requested || u.closed);
    EXPECT_EQ(job.completion_trigger_file, "second");
    EXPECT_FALSE(job.enable_network);
}

// The expected parts of one forward. nports is not among them because each resulting entry must
// hold 0 there, whatever the file said.
struct Forward {
    int host, guest;
    bool remote;
};

TEST_F(VboxJobTest, PortForwardsExpandOrAreDropped) {
    // Each case gives the inside of one port_forward element, the entries it becomes and the lines
    // it logs. A count of 0 or none gives one entry, and 3 ports from 700 and 80 give 700/80,
    // 701/81 and 702/82. A negative count gives no entry and no message. A range that starts at
    // host port -1 is dropped whole, while one of 2000000000 ports from 65534 is cut after 65535
    // and leaves two entries.
    static const struct {
        const char* name;
        const char* body;
        std::vector<Forward> expected;
        std::vector<std::string> log;
    } cases[] = {
        {"single", "<host_port>700</host_port><guest_port>80</guest_port>", {{700, 80, false}}, {}},
        {"explicit nports 0",
         "<host_port>700</host_port><guest_port>80</guest_port><nports>0</nports>",
         {{700, 80, false}},
         {}},
        {"nports 3",
         "<nports>3</nports><host_port>700</host_port><guest_port>80</guest_port>",
         {{700, 80, false}, {701, 81, false}, {702, 82, false}},
         {}},
        {"negative nports",
         "<host_port>700</host_port><guest_port>80</guest_port><nports>-2</nports>",
         {},
         {}},
        {"remote",
         "<is_remote/><host_port>22</host_port><guest_port>2222</guest_port>",
         {{22, 2222, true}},
         {}},
        {"no host port",
         "<guest_port>80</guest_port>",
         {},
         {"VBOX_PORT_FORWARD::parse(): unspecified host port"}},
        {"no guest port",
         "<host_port>700</host_port>",
         {},
         {"VBOX_PORT_FORWARD::parse(): unspecified guest port"}},
        {"stray child",
         "<host_port>1</host_port><x>y</x><guest_port>2</guest_port>",
         {{1, 2, false}},
         {"VBOX_PORT_FORWARD::parse(): unexpected text x",
          "WARNING: vbox_job.xml: unknown element <x> in <port_forward> ignored.",
          "VBOX_PORT_FORWARD::parse(): unexpected text y",
          "VBOX_PORT_FORWARD::parse(): unexpected text /x"}},
        {"range from a negative port",
         "<host_port>-1</host_port><guest_port>80</guest_port><nports>3</nports>",
         {},
         {"VBOX_PORT_FORWARD::parse(): port range starts below port 1"}},
        {"range cut at the last port",
         "<host_port>65534</host_port><guest_port>80</guest_port><nports>2000000000</nports>",
         {{65534, 80, false}, {65535, 81, false}},
         {"VBOX_PORT_FORWARD::parse(): port range cut at port 65535"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the entries of the previous case, so the size check below counts this parse
        // alone.
        job.clear();
        std::vector<std::string> log;
        // A forward after the tested one shows that the parse goes on.
        ASSERT_EQ(parse_children(std::string("<port_forward>") + c.body +
                                     "</port_forward>\n<port_forward><host_port>9</host_port>"
                                     "<guest_port>9</guest_port></port_forward>",
                                 &log),
                  0);
        EXPECT_EQ(log, c.log);
        // One more than expected, for the trailing forward on port 9. It is an ASSERT because the
        // loop below indexes the list by the expected size.
        ASSERT_EQ(job.port_forwards.size(), c.expected.size() + 1);
        for (size_t i = 0; i < c.expected.size(); i++) {
            const VBOX_PORT_FORWARD& pf = job.port_forwards[i];
            EXPECT_EQ(pf.host_port, c.expected[i].host) << i;
            EXPECT_EQ(pf.guest_port, c.expected[i].guest) << i;
            EXPECT_EQ(pf.is_remote, c.expected[i].remote) << i;
            // The count is used up by the expansion: the three entries of the nports 3 case each
            // hold 0, not 3.
            EXPECT_EQ(pf.nports, 0) << i;
        }
        EXPECT_EQ(job.port_forwards.back().host_port, 9);
    }
}

TEST_F(VboxJobTest, UnexpectedItemsAreLoggedOneByOne) {
    std::vector<std::string> log;
    // Unknown content does not fail the parse, and os_name after it is still read. An unknown
    // element logs its start tag twice, as unexpected text and as a named warning, then a line
    // each for its text and end tag. The self-closing bar gives just the first two, with its slash
    // kept in one and removed in the other.
    ASSERT_EQ(parse_children("stray\n<foo>1</foo>\n<bar/>\n<os_name>after</os_name>", &log), 0);
    EXPECT_THAT(log, ElementsAre("VBOX_JOB::parse(): unexpected text stray",
                                 "VBOX_JOB::parse(): unexpected text foo",
                                 "WARNING: vbox_job.xml: unknown element <foo> ignored.",
                                 "VBOX_JOB::parse(): unexpected text 1",
                                 "VBOX_JOB::parse(): unexpected text /foo",
                                 "VBOX_JOB::parse(): unexpected text bar/",
                                 "WARNING: vbox_job.xml: unknown element <bar> ignored."));
    EXPECT_EQ(job.os_name, "after");
}

TEST_F(VboxJobTest, MissingOrBrokenFilesFail) {
    // No job file has been written yet, so opening it fails.
    std::vector<std::string> log = logged([&] { EXPECT_EQ(job.parse(), -108); });
    EXPECT_THAT(log, ElementsAre("VBOX_JOB::parse(): can't open job file vbox_job.xml"));

    // These files can all be opened, so the result is -112 and not the -108 of a missing file. The
    // root must come before any other text or element, and its end tag must be there, also when
    // the text stops inside a nested element.
    static const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"empty file", ""},
        {"other root", "<vbox_checkpoint></vbox_checkpoint>"},
        {"text before the root", "hello <vbox_job></vbox_job>"},
        {"cut short", "<vbox_job>\n<os_name>x</os_name>\n"},
        {"cut inside a port forward", "<vbox_job><port_forward><host_port>1</host_port>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("vbox_job.xml", c.content);
        // Captured only to keep the messages out of the test output; just the code is checked.
        logged([&] { EXPECT_EQ(job.parse(), -112); });
    }
}

TEST_F(VboxJobTest, ReadsThroughSoftLinkFileAndSymbolicLink) {
    std::filesystem::create_directory("real");
    write_file("real/job.xml", "<vbox_job><os_name>via soft link</os_name></vbox_job>\n");
    // A job file holding a soft_link element names the file to read instead; the path is taken
    // from the slot directory.
    write_file("vbox_job.xml", "<soft_link>real/job.xml</soft_link>\n");
    ASSERT_EQ(job.parse(), 0);
    EXPECT_EQ(job.os_name, "via soft link");

    write_file("vbox_job.xml", "<soft_link>real/missing.xml</soft_link>\n");
    std::vector<std::string> log = logged([&] { EXPECT_EQ(job.parse(), -108); });
    // The message names the target of the link and not vbox_job.xml, so it tells which file is
    // really missing.
    EXPECT_THAT(log, ElementsAre("VBOX_JOB::parse(): can't open job file real/missing.xml"));

    // symlink() fails when the name already exists, so the soft link file has to go first.
    std::filesystem::remove("vbox_job.xml");
    write_file("real/linked.xml", "<vbox_job><os_name>via symlink</os_name></vbox_job>\n");
    ASSERT_EQ(symlink("real/linked.xml", "vbox_job.xml"), 0);
    ASSERT_EQ(job.parse(), 0);
    EXPECT_EQ(job.os_name, "via symlink");
}

}  // namespace
