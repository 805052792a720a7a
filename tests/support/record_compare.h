// Field-by-field comparison of the init-data records, so that a round-trip test is one
// assertion per record whose failure names every field that differs:
//     EXPECT_TRUE(same_fields(parsed_back, expected));
// Only for test programs that link the records.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "records/app_init_data.h"
#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

namespace test_support {

// The fields found to differ, each with both values.
class FIELD_DIFFS {
  public:
    // Both values must have the same type T, which needs only an operator==. Character arrays of
    // equal size pick the more specialised overload below instead.
    template <typename T>
    void same(const std::string& name, const T& actual, const T& expected) {
        // A NaN is unequal even to itself, so a floating-point field that is NaN in both records
        // is reported as a difference.
        if (!(actual == expected))
            differ(name, ::testing::PrintToString(actual), ::testing::PrintToString(expected));
    }
    // Fixed-size text fields compare as texts.
    template <size_t N>
    void same(const std::string& name, const char (&actual)[N], const char (&expected)[N]) {
        // The comparison ends at the first null byte or after N bytes. Leftover bytes behind the
        // terminator therefore do not count, and an array filled to its last byte without a
        // terminator is not read past its end.
        if (strncmp(actual, expected, N) != 0)
            differ(name, quoted(actual, N), quoted(expected, N));
    }
    // An owned text that may be null.
    void same_text(const std::string& name, const char* actual, const char* expected) {
        // strcmp runs only when both pointers are set. Otherwise the pointers themselves are
        // compared, which are equal only if both are null: null against null passes, null against
        // an empty text is a difference.
        bool equal = actual && expected ? strcmp(actual, expected) == 0 : actual == expected;
        if (!equal)
            differ(name, actual ? quoted(actual, strlen(actual)) : "null",
                   expected ? quoted(expected, strlen(expected)) : "null");
    }
    // A value that passes through a computation, equal within four units in the last place.
    void nearly_same(const std::string& name, double actual, double expected) {
        // Value() only tells whether the matcher accepts the number and records no test failure
        // itself, so the difference is collected with the others instead of being reported on its
        // own.
        if (!::testing::Value(actual, ::testing::DoubleEq(expected)))
            differ(name, ::testing::PrintToString(actual), ::testing::PrintToString(expected));
    }

    ::testing::AssertionResult result() const {
        // Nothing is cleared here, so the result can be asked for again, and later comparisons add
        // to the same list.
        if (diffs_.empty())
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        // With two differences the message starts with "2 field(s) differ:" and then gives each
        // one on its own indented line, in the order in which the fields were compared.
        failure << diffs_.size() << " field(s) differ:";
        for (const std::string& d : diffs_)
            failure << "\n    " << d;
        return failure;
    }

  private:
    // The single place where a difference is recorded. An os_name of "a" where "b" was expected
    // becomes: os_name: "a", expected "b".
    void differ(const std::string& name, const std::string& actual, const std::string& expected) {
        diffs_.push_back(name + ": " + actual + ", expected " + expected);
    }
    // strnlen keeps the copy inside an array that has no terminator. PrintToString adds the quotes
    // and escapes unprintable characters, so an empty text or a stray line break stays visible in
    // the message.
    static std::string quoted(const char* text, size_t max) {
        return ::testing::PrintToString(std::string(text, strnlen(text, max)));
    }

    // Empty means that all the fields compared so far were equal; result() relies on that.
    std::vector<std::string> diffs_;
};

// One compare_fields per record; `at` is the record's place inside an enclosing one.
#define GK_SAME_FIELD(field) diffs.same(at + #field, actual.field, expected.field)

// at stays empty when the record is compared by itself, giving names such as "timezone". Inside
// APP_INIT_DATA it is "host_info.", giving "host_info.timezone".
inline void compare_fields(FIELD_DIFFS& diffs, const HOST_INFO& actual, const HOST_INFO& expected,
                           const std::string& at = "") {
    GK_SAME_FIELD(timezone);
    GK_SAME_FIELD(domain_name);
    GK_SAME_FIELD(ip_addr);
    GK_SAME_FIELD(host_cpid);
    GK_SAME_FIELD(p_ncpus);
    GK_SAME_FIELD(p_vendor);
    GK_SAME_FIELD(p_model);
    GK_SAME_FIELD(p_features);
    GK_SAME_FIELD(p_fpops);
    GK_SAME_FIELD(p_iops);
    GK_SAME_FIELD(p_membw);
    GK_SAME_FIELD(p_calculated);
    GK_SAME_FIELD(p_vm_extensions_disabled);
    GK_SAME_FIELD(m_nbytes);
    GK_SAME_FIELD(m_cache);
    GK_SAME_FIELD(m_swap);
    GK_SAME_FIELD(d_total);
    GK_SAME_FIELD(d_free);
    GK_SAME_FIELD(os_name);
    GK_SAME_FIELD(os_version);
    GK_SAME_FIELD(product_name);
    GK_SAME_FIELD(mac_address);
    GK_SAME_FIELD(virtualbox_version);
    // The GPU set and the OpenCL descriptions hold nothing but their count.
    GK_SAME_FIELD(num_opencl_cpu_platforms);
}

inline void compare_fields(FIELD_DIFFS& diffs, const PROXY_INFO& actual, const PROXY_INFO& expected,
                           const std::string& at = "") {
    GK_SAME_FIELD(present);
    GK_SAME_FIELD(use_http_proxy);
    GK_SAME_FIELD(use_http_auth);
    GK_SAME_FIELD(http_server_name);
    GK_SAME_FIELD(http_server_port);
    GK_SAME_FIELD(http_user_name);
    GK_SAME_FIELD(http_user_passwd);
    GK_SAME_FIELD(use_socks_proxy);
    GK_SAME_FIELD(socks_server_name);
    GK_SAME_FIELD(socks_server_port);
    GK_SAME_FIELD(socks5_user_name);
    GK_SAME_FIELD(socks5_user_passwd);
    GK_SAME_FIELD(no_proxy);
}

// No default for at: a window is compared as a part of GLOBAL_PREFS, which holds two of them, and
// the prefix tells run_hours from network_hours in the message.
inline void compare_fields(FIELD_DIFFS& diffs, const HOURS_WINDOW& actual,
                           const HOURS_WINDOW& expected, const std::string& at) {
    GK_SAME_FIELD(start_hour);
    GK_SAME_FIELD(end_hour);
    // The hours of a day are compared even when present is false on both sides, so a leftover hour
    // on an absent day makes the records differ. For the third day the names begin with "days[2]."
    // after the window's own prefix.
    for (int i = 0; i < 7; ++i) {
        std::string day = at + "days[" + std::to_string(i) + "].";
        diffs.same(day + "present", actual.days[i].present, expected.days[i].present);
        diffs.same(day + "start_hour", actual.days[i].start_hour, expected.days[i].start_hour);
        diffs.same(day + "end_hour", actual.days[i].end_hour, expected.days[i].end_hour);
    }
}

// Plain fields must match exactly; only the three shares below are allowed a small rounding
// difference.
inline void compare_fields(FIELD_DIFFS& diffs, const GLOBAL_PREFS& actual,
                           const GLOBAL_PREFS& expected, const std::string& at = "") {
    GK_SAME_FIELD(mod_time);
    GK_SAME_FIELD(battery_charge_min_pct);
    GK_SAME_FIELD(battery_max_temperature);
    GK_SAME_FIELD(confirm_before_connecting);
    GK_SAME_FIELD(cpu_scheduling_period_minutes);
    // The trailing dot belongs to the prefix, since the field name is appended to it directly.
    compare_fields(diffs, actual.run_hours, expected.run_hours, at + "run_hours.");
    GK_SAME_FIELD(cpu_usage_limit);
    GK_SAME_FIELD(daily_xfer_limit_mb);
    GK_SAME_FIELD(daily_xfer_period_days);
    GK_SAME_FIELD(disk_interval);
    GK_SAME_FIELD(disk_max_used_gb);
    GK_SAME_FIELD(disk_max_used_pct);
    GK_SAME_FIELD(disk_min_free_gb);
    GK_SAME_FIELD(dont_verify_images);
    GK_SAME_FIELD(hangup_if_dialed);
    GK_SAME_FIELD(idle_time_to_run);
    GK_SAME_FIELD(leave_apps_in_memory);
    GK_SAME_FIELD(max_bytes_sec_down);
    GK_SAME_FIELD(max_bytes_sec_up);
    GK_SAME_FIELD(max_cpus);
    GK_SAME_FIELD(max_ncpus_pct);
    compare_fields(diffs, actual.network_hours, expected.network_hours, at + "network_hours.");
    GK_SAME_FIELD(network_wifi_only);
    // The shares are fractions that the file holds as percentages.
    diffs.nearly_same(at + "busy_ram_share", actual.busy_ram_share, expected.busy_ram_share);
    diffs.nearly_same(at + "idle_ram_share", actual.idle_ram_share, expected.idle_ram_share);
    GK_SAME_FIELD(run_gpu_if_user_active);
    GK_SAME_FIELD(run_if_user_active);
    GK_SAME_FIELD(run_on_batteries);
    GK_SAME_FIELD(suspend_cpu_usage);
    GK_SAME_FIELD(suspend_if_no_recent_input);
    // This share gets the same tolerance as the two memory shares above; an exact comparison could
    // fail on the last bits after the conversion to a percentage and back.
    diffs.nearly_same(at + "vm_share", actual.vm_share, expected.vm_share);
    GK_SAME_FIELD(work_buf_additional_days);
    GK_SAME_FIELD(work_buf_min_days);
    GK_SAME_FIELD(source_project);
    GK_SAME_FIELD(source_scheduler);
    GK_SAME_FIELD(host_specific);
    GK_SAME_FIELD(override_file_present);
}

// Nested records hand their prefix on, so a difference deep inside is named by its full path, for
// example "global_prefs.run_hours.days[0].present". A field without a line in one of these
// functions is not checked.
inline void compare_fields(FIELD_DIFFS& diffs, const APP_INIT_DATA& actual,
                           const APP_INIT_DATA& expected, const std::string& at = "") {
    GK_SAME_FIELD(major_version);
    GK_SAME_FIELD(minor_version);
    GK_SAME_FIELD(release);
    GK_SAME_FIELD(app_version);
    GK_SAME_FIELD(app_name);
    GK_SAME_FIELD(symstore);
    GK_SAME_FIELD(acct_mgr_url);
    // GK_SAME_FIELD would compare the two addresses here, and separately owned copies of the same
    // text would then be reported as different.
    diffs.same_text(at + "project_preferences", actual.project_preferences,
                    expected.project_preferences);
    GK_SAME_FIELD(userid);
    GK_SAME_FIELD(teamid);
    GK_SAME_FIELD(hostid);
    GK_SAME_FIELD(user_name);
    GK_SAME_FIELD(team_name);
    GK_SAME_FIELD(project_dir);
    GK_SAME_FIELD(quarn_dir);
    GK_SAME_FIELD(wu_name);
    GK_SAME_FIELD(result_name);
    GK_SAME_FIELD(authenticator);
    GK_SAME_FIELD(slot);
    GK_SAME_FIELD(client_pid);
    GK_SAME_FIELD(user_total_credit);
    GK_SAME_FIELD(user_expavg_credit);
    GK_SAME_FIELD(host_total_credit);
    GK_SAME_FIELD(host_expavg_credit);
    GK_SAME_FIELD(resource_share_fraction);
    // The three nested records add to the same diffs object, so one failure message covers them
    // together with the fields of this record.
    compare_fields(diffs, actual.host_info, expected.host_info, at + "host_info.");
    compare_fields(diffs, actual.proxy_info, expected.proxy_info, at + "proxy_info.");
    compare_fields(diffs, actual.global_prefs, expected.global_prefs, at + "global_prefs.");
    GK_SAME_FIELD(starting_elapsed_time);
    GK_SAME_FIELD(using_sandbox);
    GK_SAME_FIELD(vm_extensions_disabled);
    GK_SAME_FIELD(rsc_fpops_est);
    GK_SAME_FIELD(rsc_fpops_bound);
    GK_SAME_FIELD(rsc_memory_bound);
    GK_SAME_FIELD(rsc_disk_bound);
    GK_SAME_FIELD(computation_deadline);
    GK_SAME_FIELD(fraction_done_start);
    GK_SAME_FIELD(fraction_done_end);
    GK_SAME_FIELD(gpu_type);
    GK_SAME_FIELD(gpu_device_num);
    GK_SAME_FIELD(gpu_opencl_dev_index);
    GK_SAME_FIELD(gpu_usage);
    GK_SAME_FIELD(ncpus);
    GK_SAME_FIELD(vbox_window);
    GK_SAME_FIELD(checkpoint_period);
    GK_SAME_FIELD(shm_key);
    GK_SAME_FIELD(wu_cpu_time);
}

// Every field of actual equals the same field of expected; the failure lists those that do not.
template <typename RECORD>
::testing::AssertionResult same_fields(const RECORD& actual, const RECORD& expected) {
    // The overload is looked up when the template is instantiated, through the namespace of
    // FIELD_DIFFS. That is why overloads declared after this header, such as those in
    // job_compare.h, are found, provided they live in test_support.
    FIELD_DIFFS diffs;
    // Called without a prefix, so this compiles only for records whose overload gives at a
    // default; HOURS_WINDOW, for one, has none.
    compare_fields(diffs, actual, expected);
    return diffs.result();
}

}  // namespace test_support
