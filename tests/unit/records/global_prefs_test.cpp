/*
 * Feeds small XML fragments to the preferences record and checks the fields, the mask of elements
 * given and the venue result that come back, then checks the text the record writes. Most cases go
 * through one helper that adds the root tags and returns the outcome as a single value, so each
 * parse starts from a fresh record. The early-end case builds its own input because it needs the
 * closing tag to be absent. Cases about warnings hold a stderr capture across the parse. The
 * writer case fills a record by hand and compares the whole output, which pins element order,
 * indentation and number format together.
 */
#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <functional>

#include "record_test_util.h"
#include "support/stderr_capture.h"
#include "util/process.h"

namespace {

using M = GLOBAL_PREFS_MASK;
using test_support::StderrCapture;

// Everything one parse produces, kept together so a test can look at the record and the mask side
// by side. rc starts at 1, so a 0 seen later must have come from the parse and not from the
// initial value.
struct PARSED {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int rc = 1;
};

// Wraps body in the root element and parses it into a fresh record. The lambda writes into p by
// reference while parse_element runs, so p is complete before it is returned. Since the closing
// tag is always added, this helper cannot produce input that ends early.
PARSED parse_prefs(const std::string& body, const char* host_venue = "") {
    PARSED p;
    p.rc = parse_element(
        "<global_preferences>" + body + "</global_preferences>",
        [&](XML_READER& r) { return p.prefs.parse(r, host_venue, p.found_venue, p.mask); });
    return p;
}

// A record has two sets of defaults: those of the constructor and those that parse applies before
// it reads anything. An empty element is enough to switch from one to the other. For example,
// confirm_before_connecting goes from true to false and network_wifi_only from false to true,
// while cpu_usage_limit is 100 in both.
TEST(GlobalPrefs, ConstructionDefaultsDifferFromParsingDefaults) {
    GLOBAL_PREFS d;
    EXPECT_TRUE(d.confirm_before_connecting);
    EXPECT_TRUE(d.run_if_user_active);
    EXPECT_FALSE(d.network_wifi_only);
    EXPECT_EQ(d.cpu_usage_limit, 100);
    // Shares are held as fractions of one, though the XML elements for them carry percentages.
    EXPECT_EQ(d.busy_ram_share, 0.5);
    EXPECT_EQ(d.idle_ram_share, 0.9);
    EXPECT_EQ(d.vm_share, 0.75);
    EXPECT_EQ(d.disk_min_free_gb, 0.1);
    EXPECT_EQ(d.suspend_cpu_usage, 25);

    PARSED p = parse_prefs("");
    ASSERT_EQ(p.rc, 0);
    EXPECT_FALSE(p.prefs.confirm_before_connecting);
    EXPECT_FALSE(p.prefs.run_if_user_active);
    EXPECT_FALSE(p.prefs.run_gpu_if_user_active);
    EXPECT_TRUE(p.prefs.network_wifi_only);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(p.prefs.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.prefs.battery_charge_min_pct, 90);
    EXPECT_EQ(p.prefs.work_buf_additional_days, 0.5);
    // Values filled in as defaults do not count as given, so every flag must still be clear after
    // an empty element.
    for (int i = 0; i < M::COUNT; ++i)
        EXPECT_FALSE(p.mask.is_set(i)) << i;
}

// Each row parses one element alone, so no value or flag carries over from another row.
// Out-of-range input is corrected, not reported: rc stays 0 throughout. The corrections differ by
// field: a usage limit of 150 becomes 100 and -5 becomes 0, a RAM percentage of 0 becomes a full
// share of 1.0, yet a VM percentage of 0 stays 0. A scheduling period of 0 falls back to 60, but
// 0.001 is kept.
TEST(GlobalPrefs, LimitsSharesAndMaskFlags) {
    using GET = std::function<double(const GLOBAL_PREFS&)>;
    struct {
        const char* element;
        // Returning double lets one table cover bool, integer and floating fields, including
        // nested ones such as run_hours.start_hour. A true flag therefore compares equal to 1.
        GET get;
        double expected;
        int flag;
        // Whether the mask must record the element. A negative daily transfer limit or period
        // gives 0 and leaves the flag clear, as if the element had not been there, whereas a
        // negative max_cpus also gives 0 but still sets its flag.
        bool flag_set;
    } cases[] = {
        {"<cpu_usage_limit>150</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100,
         M::CPU_USAGE_LIMIT, true},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 0,
         M::CPU_USAGE_LIMIT, true},
        {"<cpu_usage_limit>42.5</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 42.5,
         M::CPU_USAGE_LIMIT, true},
        {"<max_ncpus_pct>101</max_ncpus_pct>", [](auto& p) { return p.max_ncpus_pct; }, 100,
         M::MAX_NCPUS_PCT, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](auto& p) { return p.busy_ram_share; }, 1.0, M::RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>",
         [](auto& p) { return p.busy_ram_share; }, 0.5, M::RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
         [](auto& p) { return p.idle_ram_share; }, 1.0, M::RAM_MAX_USED_IDLE_PCT, true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", [](auto& p) { return p.vm_share; }, 0,
         M::VM_MAX_USED_PCT, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", [](auto& p) { return p.vm_share; }, 0.8,
         M::VM_MAX_USED_PCT, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](auto& p) { return p.cpu_scheduling_period_minutes; }, 60,
         M::CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<cpu_scheduling_period_minutes>0.001</cpu_scheduling_period_minutes>",
         [](auto& p) { return p.cpu_scheduling_period_minutes; }, 0.001,
         M::CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         [](auto& p) { return p.daily_xfer_limit_mb; }, 0, M::DAILY_XFER_LIMIT_MB, false},
        {"<daily_xfer_limit_mb>25</daily_xfer_limit_mb>",
         [](auto& p) { return p.daily_xfer_limit_mb; }, 25, M::DAILY_XFER_LIMIT_MB, true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>",
         [](auto& p) { return p.daily_xfer_period_days; }, 0, M::DAILY_XFER_PERIOD_DAYS, false},
        {"<max_cpus>-3</max_cpus>", [](auto& p) { return p.max_cpus; }, 0, M::MAX_CPUS, true},
        {"<disk_interval>-1</disk_interval>", [](auto& p) { return p.disk_interval; }, 0,
         M::DISK_INTERVAL, true},
        {"<max_bytes_sec_up>-10</max_bytes_sec_up>", [](auto& p) { return p.max_bytes_sec_up; }, 0,
         M::MAX_BYTES_SEC_UP, true},
        {"<max_bytes_sec_down>2048</max_bytes_sec_down>",
         [](auto& p) { return p.max_bytes_sec_down; }, 2048, M::MAX_BYTES_SEC_DOWN, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](auto& p) { return p.work_buf_min_days; },
         0, M::WORK_BUF_MIN_DAYS, true},
        {"<run_on_batteries/>", [](auto& p) { return p.run_on_batteries; }, 1, M::RUN_ON_BATTERIES,
         true},
        {"<start_hour>8</start_hour>", [](auto& p) { return p.run_hours.start_hour; }, 8,
         M::START_HOUR, true},
        {"<net_end_hour>20</net_end_hour>", [](auto& p) { return p.network_hours.end_hour; }, 20,
         M::NET_END_HOUR, true},
    };
    for (const auto& c : cases) {
        PARSED p = parse_prefs(c.element);
        // A failed parse ends the whole table, while a wrong value or flag is reported and the
        // remaining rows still run. The element text identifies the row.
        ASSERT_EQ(p.rc, 0) << c.element;
        // Compares with a small rounding tolerance, because a share such as 0.8 is derived from
        // the percentage 80.
        EXPECT_DOUBLE_EQ(c.get(p.prefs), c.expected) << c.element;
        EXPECT_EQ(p.mask.is_set(c.flag), c.flag_set) << c.element;
    }
}

// A past time is kept exactly, and one beyond the clock is replaced by the current time.
TEST(GlobalPrefs, ModTimeIsNeverInTheFuture) {
    PARSED past = parse_prefs("<mod_time>1000000000</mod_time>");
    EXPECT_EQ(past.prefs.mod_time, 1000000000);
    // Must be read before the parse. The replaced value then has to lie between this reading and
    // the one taken afterwards, which tests it against the real clock without expecting an exact
    // second.
    double before = now_seconds();
    PARSED future = parse_prefs("<mod_time>99999999999</mod_time>");
    EXPECT_GE(future.prefs.mod_time, before);
    EXPECT_LE(future.prefs.mod_time, now_seconds());
}

// Four day blocks cover the cases: day 7 is outside 0 to 6 and is dropped, day 2 has run hours
// plus an unknown tag, day 6 has only network hours, and the last has no day number and is dropped
// too. None of them makes the parse fail.
TEST(GlobalPrefs, DayPrefs) {
    // Has to exist before the parse starts, or the warning about the unknown tag would be missed.
    StderrCapture capture;
    PARSED p = parse_prefs(
        "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>"
        "<day_prefs><day_of_week>2</day_of_week><start_hour>9</start_hour>"
        "<colour>red</colour></day_prefs>"
        "<day_prefs><day_of_week>6</day_of_week><net_start_hour>1.5</net_start_hour>"
        "<net_end_hour>3</net_end_hour></day_prefs>"
        "<day_prefs><start_hour>4</start_hour></day_prefs>"
        "<cpu_usage_limit>70</cpu_usage_limit>");
    std::string err = capture.text();
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 70);  // read on after the dropped days
    // Run hours and network hours keep separate presence flags, so day 2 must appear only in the
    // first and day 6 only in the second. Checking all seven days also shows that the two dropped
    // blocks did not land on another day, such as day 0.
    for (int d = 0; d < 7; ++d) {
        EXPECT_EQ(p.prefs.run_hours.days[d].present, d == 2) << d;
        EXPECT_EQ(p.prefs.network_hours.days[d].present, d == 6) << d;
    }
    EXPECT_EQ(p.prefs.run_hours.days[2].start_hour, 9);
    // The block for day 2 gives no end hour, so it reads as 0 while the day still counts as
    // present.
    EXPECT_EQ(p.prefs.run_hours.days[2].end_hour, 0);
    EXPECT_EQ(p.prefs.network_hours.days[6].start_hour, 1.5);
    EXPECT_EQ(p.prefs.network_hours.days[6].end_hour, 3);
    // Searched for as a substring because the message begins with text before the colon. Unlike an
    // unknown element at the top level, one inside a day block is reported, and the day's start
    // hour of 9 is still kept.
    EXPECT_NE(err.find(": Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n"),
              std::string::npos)
        << err;
}

// The unknown element holds another of the same name and a known tag. Skipping must run to the
// outer closing tag: the limit of 5 inside must not be taken, so it stays 100, and max_cpus after
// it must still be read as 3.
TEST(GlobalPrefs, UnknownElementsAreSkippedQuietly) {
    StderrCapture capture;
    PARSED p = parse_prefs(
        "<gadget><cpu_usage_limit>5</cpu_usage_limit><gadget>x</gadget></gadget>"
        "<max_cpus>3</max_cpus>");
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(p.prefs.max_cpus, 3);
}

TEST(GlobalPrefs, VenueSelection) {
    // The order matters: general values come first, then two venues, then disk_interval. That last
    // element shows whether reading went on past the venues or stopped at one.
    const std::string body =
        "<cpu_usage_limit>60</cpu_usage_limit><max_cpus>2</max_cpus>"
        "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit>"
        "<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour></day_prefs></venue>"
        "<venue name=\"home\"><cpu_usage_limit>90</cpu_usage_limit></venue>"
        "<disk_interval>5</disk_interval>";

    // With no host venue, named venues are skipped entirely, day windows included.
    PARSED none = parse_prefs(body);
    ASSERT_EQ(none.rc, 0);
    EXPECT_FALSE(none.found_venue);
    EXPECT_EQ(none.prefs.cpu_usage_limit, 60);
    EXPECT_EQ(none.prefs.max_cpus, 2);
    EXPECT_EQ(none.prefs.disk_interval, 5);
    EXPECT_FALSE(none.prefs.run_hours.days[1].present);

    // The chosen venue replaces what came before it and ends the parse.
    PARSED home = parse_prefs(body, "home");
    ASSERT_EQ(home.rc, 0);
    EXPECT_TRUE(home.found_venue);
    EXPECT_EQ(home.prefs.cpu_usage_limit, 90);
    // The general value of 2 is gone and the default is back, so a venue does not inherit settings
    // it leaves out.
    EXPECT_EQ(home.prefs.max_cpus, 0);
    // The 5 stands after the home venue and is never reached, which leaves the default of 60.
    EXPECT_EQ(home.prefs.disk_interval, 60);
    EXPECT_TRUE(home.mask.is_set(M::CPU_USAGE_LIMIT));
    // The mask restarts along with the values; otherwise max_cpus would look as if the venue had
    // set it.
    EXPECT_FALSE(home.mask.is_set(M::MAX_CPUS));

    PARSED work = parse_prefs(body, "work");
    EXPECT_EQ(work.prefs.cpu_usage_limit, 10);
    // The day window that was skipped when no venue matched is read once its venue is the chosen
    // one.
    EXPECT_TRUE(work.prefs.run_hours.days[1].present);

    // A venue without a name is the one for an empty host venue.
    PARSED unnamed = parse_prefs("<max_cpus>2</max_cpus><venue><max_cpus>7</max_cpus></venue>");
    EXPECT_TRUE(unnamed.found_venue);
    EXPECT_EQ(unnamed.prefs.max_cpus, 7);
}

// The text stops inside an open day block, so the error has to travel out of the nested read.
// Values read before that point stay in the record; a caller that gets an error must not assume
// the record is unchanged.
TEST(GlobalPrefs, EarlyEndIsAnErrorAndKeepsWhatWasRead) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found;
    int rc = parse_element("<global_preferences><cpu_usage_limit>30</cpu_usage_limit><day_prefs>",
                           [&](XML_READER& r) { return prefs.parse(r, "", found, mask); });
    EXPECT_EQ(rc, -112);
    EXPECT_EQ(prefs.cpu_usage_limit, 30);
}

// Day 1 has both kinds of hours, day 3 only network hours and day 5 only run hours, so the three
// day blocks cover each combination that is written. Fields not set here show the constructor's
// defaults.
TEST(GlobalPrefs, WrittenForm) {
    GLOBAL_PREFS p;
    copy_bounded(p.source_project, "http://project.example/", sizeof p.source_project);
    p.mod_time = 1234.5;
    p.run_hours.start_hour = 8;
    p.run_hours.end_hour = 17;
    p.run_hours.days[1] = DAY_HOURS{true, 9.25, 12};
    p.network_hours.days[1] = DAY_HOURS{true, 1, 2};
    p.network_hours.days[3] = DAY_HOURS{true, 22.5, 6};
    // Day hours are written with two decimals, so 23.999 comes out as 24.00.
    p.run_hours.days[5] = DAY_HOURS{true, 0, 23.999};
    p.max_cpus = 4;
    // Written as a percentage: 0.25 becomes 25.000000.
    p.busy_ram_share = 0.25;
    p.override_file_present = true;
    std::string text = written_by([&](FILE* f) {
        TEXT_STREAM out(f);
        EXPECT_EQ(p.write(out), 0);
    });
    // Overall hours use six decimals but day hours use two. Flags appear as 0 or 1, and integer
    // fields such as max_cpus have no decimals. Days without hours produce no block, and a block
    // leaves out the pair of hours it lacks.
    EXPECT_EQ(text,
              "<global_preferences>\n"
              "   <source_project>http://project.example/</source_project>\n"
              "   <mod_time>1234.500000</mod_time>\n"
              "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
              "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
              "   <run_on_batteries>0</run_on_batteries>\n"
              "   <run_if_user_active>1</run_if_user_active>\n"
              "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
              "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
              "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
              "   <start_hour>8.000000</start_hour>\n"
              "   <end_hour>17.000000</end_hour>\n"
              "   <net_start_hour>0.000000</net_start_hour>\n"
              "   <net_end_hour>0.000000</net_end_hour>\n"
              "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
              "   <confirm_before_connecting>1</confirm_before_connecting>\n"
              "   <hangup_if_dialed>0</hangup_if_dialed>\n"
              "   <dont_verify_images>0</dont_verify_images>\n"
              "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
              "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
              "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
              "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
              "   <disk_interval>60.000000</disk_interval>\n"
              "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
              "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
              "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
              "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
              "   <ram_max_used_busy_pct>25.000000</ram_max_used_busy_pct>\n"
              "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
              "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
              "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
              "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
              "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
              "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
              "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
              "   <override_file_present>1</override_file_present>\n"
              "   <network_wifi_only>0</network_wifi_only>\n"
              "   <max_cpus>4</max_cpus>\n"
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.25</start_hour>\n"
              "      <end_hour>12.00</end_hour>\n"
              "      <net_start_hour>1.00</net_start_hour>\n"
              "      <net_end_hour>2.00</net_end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>3</day_of_week>\n"
              "      <net_start_hour>22.50</net_start_hour>\n"
              "      <net_end_hour>6.00</net_end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>5</day_of_week>\n"
              "      <start_hour>0.00</start_hour>\n"
              "      <end_hour>24.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

}  // namespace
