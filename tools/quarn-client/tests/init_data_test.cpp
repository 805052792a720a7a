/*
 * Follows the init data from an INIT_DATA_SOURCE through make_init_data and apply_init_setting
 * into init_data.xml, then reads it back with parse_init_data_file. Further tests cover the key
 * for the mapped file, refused settings and a slot that does not exist. Files go into a
 * ScratchDir, so the tests share none.
 */
#include "init_data_setup.h"

#include <gtest/gtest.h>

#include "support/scratch_files.h"
#include "util/errors.h"

namespace {

using test_support::file_exists;
using test_support::ScratchDir;

// The numbers all differ, so a value that lands in the wrong field shows up. The names expected
// later are the last path parts: "demo_job" from job_dir and "guestkeeper" from program.
INIT_DATA_SOURCE source_in(const std::string& slot) {
    INIT_DATA_SOURCE s;
    s.job_dir = "/jobs/demo_job";
    s.slot_dir = slot;
    s.program = "/usr/bin/guestkeeper";
    s.shm_key = 123456;
    s.client_pid = 77;
    s.checkpoint_period = 30;
    s.wu_cpu_time = 12.5;
    s.starting_elapsed_time = 40;
    return s;
}

// What the client writes is what the job reads back.
TEST(InitData, WrittenFileParsesBack) {
    ScratchDir t;
    APP_INIT_DATA d;
    make_init_data(source_in(t.path()), d);
    std::string error;
    // Chosen to cover each kind of value: reals, a flag, text with spaces, and '&' and '<', which
    // XML must escape. They also reach the nested preferences and host info.
    for (const char* s : {"cpu_usage_limit=50", "max_bytes_sec_up=1000", "ncpus=2",
                          "result_name=a&b<c", "vbox_window=1", "p_features=fpu vmx sse2"})
        ASSERT_EQ(0, apply_init_setting(d, s, error)) << s << ": " << error;
    ASSERT_EQ(0, write_init_data_file(t.path(), d, error)) << error;
    // The temporary name must be gone once the write has succeeded.
    EXPECT_FALSE(file_exists(t / "init_data.xml.new"));

    FILE* f = fopen((t / "init_data.xml").c_str(), "r");
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA back;
    ASSERT_EQ(0, parse_init_data_file(f, back));
    fclose(f);
    EXPECT_EQ(123456, back.shm_key);
    EXPECT_EQ(77, back.client_pid);
    EXPECT_DOUBLE_EQ(30, back.checkpoint_period);
    EXPECT_DOUBLE_EQ(12.5, back.wu_cpu_time);
    EXPECT_DOUBLE_EQ(40, back.starting_elapsed_time);
    // Nothing above sets these two: make_init_data gives the job the whole range from 0 to 1.
    EXPECT_DOUBLE_EQ(0, back.fraction_done_start);
    EXPECT_DOUBLE_EQ(1, back.fraction_done_end);
    EXPECT_DOUBLE_EQ(2, back.ncpus);
    EXPECT_TRUE(back.vbox_window);
    EXPECT_STREQ("demo_job", back.wu_name);
    EXPECT_STREQ("guestkeeper", back.app_name);
    EXPECT_STREQ("a&b<c", back.result_name);
    EXPECT_DOUBLE_EQ(50, back.global_prefs.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(1000, back.global_prefs.max_bytes_sec_up);
    EXPECT_STREQ("fpu vmx sse2", back.host_info.p_features);
    // Only a lower bound, as the count depends on the machine running the test.
    EXPECT_GE(back.host_info.p_ncpus, 1);
}

// -1 is the key that stands for the slot file and must pass through unchanged, as must a
// client_pid of 0.
TEST(InitData, MmapKey) {
    ScratchDir t;
    INIT_DATA_SOURCE s = source_in(t.path());
    s.shm_key = -1;
    s.client_pid = 0;
    APP_INIT_DATA d;
    make_init_data(s, d);
    EXPECT_EQ(-1, d.shm_key);
    EXPECT_EQ(0, d.client_pid);
}

// The slot number must be a whole number that fits an int: 99999999999 is above 2147483647. "inf"
// is refused although strtod would accept it.
TEST(InitData, BadSettings) {
    struct {
        std::string setting;
        const char* error;
    } cases[] = {
        {"frobnicate=1", "unknown init data setting 'frobnicate'"},
        {"ncpus=two", "bad value 'two' for ncpus"},
        {"ncpus=", "bad value '' for ncpus"},
        {"slot=1.5", "bad value '1.5' for slot"},
        {"slot=99999999999", "bad value"},
        {"vbox_window=yes", "bad value 'yes' for vbox_window"},
        {"cpu_usage_limit=inf", "bad value"},
        {"novalue", "is not NAME=VALUE"},
        {"app_name=" + std::string(256, 'x'), "longer than 255"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        std::string error;
        EXPECT_EQ(ERR_INVALID_PARAM, apply_init_setting(d, c.setting, error)) << c.setting;
        // The text may stand anywhere in the error, so several cases give only its telling part.
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.setting << " -> " << error;
    }
    APP_INIT_DATA d;
    std::string error;
    // 255 characters is the longest text accepted; the table above has 256 refused.
    EXPECT_EQ(0, apply_init_setting(d, "app_name=" + std::string(255, 'x'), error));
    EXPECT_EQ(0, apply_init_setting(d, "user_name=", error));  // an empty text is a text
}

TEST(InitData, WriteFailsCleanlyInAMissingSlot) {
    APP_INIT_DATA d;
    std::string error;
    EXPECT_EQ(ERR_FOPEN_FAILED, write_init_data_file("/nonexistent/slot", d, error));
    // The error names the final file, not the temporary one.
    EXPECT_NE(std::string::npos, error.find("/nonexistent/slot/init_data.xml"));
}

}  // namespace
