/*
 * Sets the defaults of the preferences record, fills it from XML and writes it back. A parse takes
 * items from the reader one at a time and offers each to three groups of field readers, which
 * store the value, bring some into range and mark most in the mask. A venue matching the host
 * discards the preferences read before it and ends the parse at its closing tag. Per-day hours go
 * through parse_day and come out through write_day_prefs. Memory limits are percentages in the XML
 * but shares of 1 in the record.
 */
#include "records/global_prefs.h"

#include <cstring>

#include "records/xml_escape.h"
#include "util/errors.h"
#include "util/process.h"

void HOURS_WINDOW::clear() {
    start_hour = 0;
    end_hour = 0;
    for (DAY_HOURS& day : days)
        day = DAY_HOURS{false, 0, 0};
}

void GLOBAL_PREFS_MASK::clear() {
    for (bool& flag : flags)
        flag = false;
}

// reset_all leaves override_file_present as it is, so a new record has to give it a value here.
GLOBAL_PREFS::GLOBAL_PREFS() {
    run_hours.clear();
    network_hours.clear();
    override_file_present = false;
    reset_all();
}

// Also runs when the chosen venue begins. By then mod_time, the sources and host_specific may have
// been read from the general part, so they are reset in reset_all; resetting them here would lose
// them at the venue.
void GLOBAL_PREFS::reset_values() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    run_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    network_hours.clear();
    network_wifi_only = false;
    busy_ram_share = 0.5;
    idle_ram_share = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_share = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::reset_all() {
    reset_values();
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
}

// Has to run after reset_values, which would put the ordinary defaults back. The two sets differ
// in three fields: run_if_user_active and confirm_before_connecting go from true to false,
// network_wifi_only from false to true. A record parsed from an empty element therefore differs
// from a newly built one.
void GLOBAL_PREFS::clear_flags_for_parse() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// The resets are what sets this apart from parse_override, which keeps the current value of an
// element the XML leaves out. They come before the first item is read, so even a failed parse has
// discarded the old record.
int GLOBAL_PREFS::parse(XML_READER& reader, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    reset_all();
    clear_flags_for_parse();
    return parse_override(reader, host_venue, found_venue, mask);
}

namespace {

// Both limits are inclusive: with 0 and 100, 150 becomes 100, -5 becomes 0 and 100 stays.
double clamped(double value, double low, double high) {
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

double at_least_zero(double value) {
    return value < 0 ? 0 : value;
}

// A percentage of memory as a share of 1; 0 means no limit, that is all of it.
double ram_share(double pct) {
    // 50 gives 0.5. Since 0 is stored as 1.0, write turns it into 100, not back into 0.
    return pct == 0 ? 1.0 : pct / 100;
}

}  // namespace

namespace {

// The origin of the record, and when and how the computer may run work.
bool take_run_conditions(XML_READER& reader, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    using M = GLOBAL_PREFS_MASK;
    bool* flag = mask.flags;
    double d;

    if (reader.take_chars("source_project", p.source_project, sizeof p.source_project))
        return true;
    if (reader.take_chars("source_scheduler", p.source_scheduler, sizeof p.source_scheduler))
        return true;
    if (reader.take_double("mod_time", d)) {
        // A time ahead of this computer's clock is cut back to now: with now at 1000, 1500 is
        // stored as 1000 and 900 stays 900.
        double now = now_seconds();
        p.mod_time = d > now ? now : d;
        return true;
    }
    // The assignment yields true, so a return of this form marks the element in the mask and
    // reports the item as consumed in one step.
    if (reader.take_double("battery_charge_min_pct", p.battery_charge_min_pct))
        return flag[M::BATTERY_CHARGE_MIN_PCT] = true;
    if (reader.take_double("battery_max_temperature", p.battery_max_temperature))
        return flag[M::BATTERY_MAX_TEMPERATURE] = true;
    if (reader.take_bool("run_on_batteries", p.run_on_batteries))
        return flag[M::RUN_ON_BATTERIES] = true;
    if (reader.take_bool("run_if_user_active", p.run_if_user_active))
        return flag[M::RUN_IF_USER_ACTIVE] = true;
    if (reader.take_bool("run_gpu_if_user_active", p.run_gpu_if_user_active))
        return flag[M::RUN_GPU_IF_USER_ACTIVE] = true;
    if (reader.take_double("idle_time_to_run", p.idle_time_to_run))
        return flag[M::IDLE_TIME_TO_RUN] = true;
    if (reader.take_double("suspend_if_no_recent_input", p.suspend_if_no_recent_input))
        return flag[M::SUSPEND_IF_NO_RECENT_INPUT] = true;
    if (reader.take_double("suspend_cpu_usage", p.suspend_cpu_usage))
        return flag[M::SUSPEND_CPU_USAGE] = true;
    // These are the window's general hours. Hours for a single weekday use the same element names
    // but sit inside day_prefs, where parse_day consumes them.
    if (reader.take_double("start_hour", p.run_hours.start_hour))
        return flag[M::START_HOUR] = true;
    if (reader.take_double("end_hour", p.run_hours.end_hour))
        return flag[M::END_HOUR] = true;
    if (reader.take_double("net_start_hour", p.network_hours.start_hour))
        return flag[M::NET_START_HOUR] = true;
    if (reader.take_double("net_end_hour", p.network_hours.end_hour))
        return flag[M::NET_END_HOUR] = true;
    if (reader.item_equals("day_prefs")) {
        p.parse_day(reader);  // a bad day is dropped; the rest is still read
        return true;
    }
    return false;
}

// Behaviour in memory and on the network line, the work buffer, processors and disk.
bool take_work_and_disk_limits(XML_READER& reader, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    using M = GLOBAL_PREFS_MASK;
    bool* flag = mask.flags;
    double d;
    int i;

    if (reader.take_bool("leave_apps_in_memory", p.leave_apps_in_memory))
        return flag[M::LEAVE_APPS_IN_MEMORY] = true;
    if (reader.take_bool("confirm_before_connecting", p.confirm_before_connecting))
        return flag[M::CONFIRM_BEFORE_CONNECTING] = true;
    if (reader.take_bool("hangup_if_dialed", p.hangup_if_dialed))
        return flag[M::HANGUP_IF_DIALED] = true;
    if (reader.take_bool("dont_verify_images", p.dont_verify_images))
        return flag[M::DONT_VERIFY_IMAGES] = true;
    if (reader.take_double("work_buf_min_days", d)) {
        p.work_buf_min_days = at_least_zero(d);
        return flag[M::WORK_BUF_MIN_DAYS] = true;
    }
    if (reader.take_double("work_buf_additional_days", d)) {
        p.work_buf_additional_days = at_least_zero(d);
        return flag[M::WORK_BUF_ADDITIONAL_DAYS] = true;
    }
    if (reader.take_double("max_ncpus_pct", d)) {
        p.max_ncpus_pct = clamped(d, 0, 100);
        return flag[M::MAX_NCPUS_PCT] = true;
    }
    if (reader.take_int("max_cpus", i)) {
        // A negative count is stored as 0, which write leaves out.
        p.max_cpus = i < 0 ? 0 : i;
        return flag[M::MAX_CPUS] = true;
    }
    if (reader.take_double("disk_interval", d)) {
        p.disk_interval = at_least_zero(d);
        return flag[M::DISK_INTERVAL] = true;
    }
    if (reader.take_double("cpu_scheduling_period_minutes", d)) {
        // Anything below 0.0001, including 0 and negative values, becomes 60, the same number as
        // the default in reset_values; 0.5 is kept. The flag is set either way.
        p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        return flag[M::CPU_SCHEDULING_PERIOD_MINUTES] = true;
    }
    if (reader.take_double("disk_max_used_gb", p.disk_max_used_gb))
        return flag[M::DISK_MAX_USED_GB] = true;
    if (reader.take_double("disk_max_used_pct", p.disk_max_used_pct))
        return flag[M::DISK_MAX_USED_PCT] = true;
    if (reader.take_double("disk_min_free_gb", p.disk_min_free_gb))
        return flag[M::DISK_MIN_FREE_GB] = true;
    return false;
}

// Memory, transfer rates and volumes, processor usage and the network kind.
bool take_memory_and_transfer_limits(XML_READER& reader, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    using M = GLOBAL_PREFS_MASK;
    bool* flag = mask.flags;
    double d;
    int i;

    if (reader.take_double("vm_max_used_pct", d)) {
        // Here 0 stays 0, unlike in the two memory shares below; 75 becomes 0.75.
        p.vm_share = d / 100;
        return flag[M::VM_MAX_USED_PCT] = true;
    }
    if (reader.take_double("ram_max_used_busy_pct", d)) {
        p.busy_ram_share = ram_share(d);
        return flag[M::RAM_MAX_USED_BUSY_PCT] = true;
    }
    if (reader.take_double("ram_max_used_idle_pct", d)) {
        p.idle_ram_share = ram_share(d);
        return flag[M::RAM_MAX_USED_IDLE_PCT] = true;
    }
    if (reader.take_double("max_bytes_sec_up", d)) {
        p.max_bytes_sec_up = at_least_zero(d);
        return flag[M::MAX_BYTES_SEC_UP] = true;
    }
    if (reader.take_double("max_bytes_sec_down", d)) {
        p.max_bytes_sec_down = at_least_zero(d);
        return flag[M::MAX_BYTES_SEC_DOWN] = true;
    }
    if (reader.take_double("cpu_usage_limit", d)) {
        p.cpu_usage_limit = clamped(d, 0, 100);
        return flag[M::CPU_USAGE_LIMIT] = true;
    }
    if (reader.take_double("daily_xfer_limit_mb", d)) {
        // A negative limit is consumed but neither stored nor marked, so the earlier value stands.
        // Returning true all the same keeps parse_override from treating the element as unknown.
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            flag[M::DAILY_XFER_LIMIT_MB] = true;
        }
        return true;
    }
    if (reader.take_int("daily_xfer_period_days", i)) {
        if (i >= 0) {
            p.daily_xfer_period_days = i;
            flag[M::DAILY_XFER_PERIOD_DAYS] = true;
        }
        return true;
    }
    // These two have no flag in the mask, so it cannot show whether they were read.
    if (reader.take_bool("network_wifi_only", p.network_wifi_only))
        return true;
    if (reader.take_bool("host_specific", p.host_specific))
        return true;
    return false;
}

// One day_prefs element for every day that has hours of its own.
void write_day_prefs(TEXT_STREAM& out, const HOURS_WINDOW& run_hours,
                     const HOURS_WINDOW& network_hours) {
    for (int i = 0; i < 7; ++i) {
        const DAY_HOURS& run = run_hours.days[i];
        const DAY_HOURS& net = network_hours.days[i];
        if (!run.present && !net.present)
            continue;
        out.print("   <day_prefs>\n");
        out.print("      <day_of_week>%d</day_of_week>\n", i);
        // Each pair is written on its own condition, because parse_day marks a window present as
        // soon as it sees one of its hours. A day with network hours alone must not gain run hours
        // from 0 to 0 when read back.
        if (run.present) {
            out.print("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                      run.start_hour, run.end_hour);
        }
        if (net.present) {
            out.print(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.print("   </day_prefs>\n");
    }
}

// Offers the current item to every preference field; true when one took it.
bool take_preference(XML_READER& reader, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    // The chain stops at the first group that takes the item. False means that parse_override has
    // to skip the element itself.
    return take_run_conditions(reader, p, mask) || take_work_and_disk_limits(reader, p, mask) ||
           take_memory_and_transfer_limits(reader, p, mask);
}

}  // namespace

// Example: the general part sets max_cpus to 4 and the chosen venue holds just a cpu_usage_limit
// of 50. At the venue's start tag max_cpus goes back to 0 and the mask is emptied, so the result
// is a limit of 50 with CPU_USAGE_LIMIT as the one flag set. This also discards the values the
// record held before the call.
int GLOBAL_PREFS::parse_override(XML_READER& reader, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    found_venue = false;
    mask.clear();
    bool in_venue = false;
    bool in_chosen_venue = false;
    char attrs[256];
    for (;;) {
        // Emptied for each item so that a venue without attributes cannot pick up a name left by
        // an earlier tag.
        attrs[0] = '\0';
        if (reader.next_item(attrs, sizeof attrs))
            return ERR_UNEXPECTED_XML;
        if (!reader.item_is_tag)
            continue;
        if (reader.item_equals("global_preferences"))
            continue;
        if (reader.item_equals("/global_preferences"))
            return 0;
        if (in_venue) {
            if (reader.item_equals("/venue")) {
                // The chosen venue ends the parse here. What follows, up to and including the
                // closing global_preferences tag, stays unread in the reader, so later general
                // preferences have no effect.
                if (in_chosen_venue)
                    return 0;
                in_venue = false;
                continue;
            }
            // The contents of another venue are dropped item by item until its end tag.
            if (!in_chosen_venue)
                continue;
        } else if (std::strstr(reader.item, "venue")) {
            char venue_name[256];
            scan_attribute(attrs, "name", venue_name, sizeof venue_name);
            in_venue = true;
            in_chosen_venue = false;
            if (std::strcmp(venue_name, host_venue ? host_venue : "") == 0) {
                // The chosen venue replaces everything read before it.
                reset_values();
                clear_flags_for_parse();
                mask.clear();
                in_chosen_venue = true;
                found_venue = true;
            }
            continue;
        }
        if (take_preference(reader, *this, mask))
            continue;
        // The name is copied because reader.item holds the current item, which changes as the
        // reader moves on. The copy has the same size, so it fits.
        char tag[sizeof reader.item];
        std::strcpy(tag, reader.item);
        reader.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
}

// Collects everything in locals and stores it after the end tag, since day_of_week may come after
// the hours. An early end of input thus leaves both windows unchanged. A window that was given
// replaces the day's earlier entry whole; one that was not keeps it.
int GLOBAL_PREFS::parse_day(XML_READER& reader) {
    // -1 makes a missing day_of_week fail the range check below.
    int day_of_week = -1;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    bool run_given = false, net_given = false;
    for (;;) {
        if (reader.next_item())
            return ERR_UNEXPECTED_XML;
        if (!reader.item_is_tag)
            continue;
        if (reader.item_equals("/day_prefs"))
            break;
        if (reader.take_int("day_of_week", day_of_week))
            continue;
        // One hour of the pair is enough to mark the window as given. The other stays 0, so a lone
        // start_hour of 9 is stored as 9 to 0.
        if (reader.take_double("start_hour", start_hour) ||
            reader.take_double("end_hour", end_hour)) {
            run_given = true;
            continue;
        }
        if (reader.take_double("net_start_hour", net_start_hour) ||
            reader.take_double("net_end_hour", net_end_hour)) {
            net_given = true;
            continue;
        }
        char tag[sizeof reader.item];
        std::strcpy(tag, reader.item);
        reader.skip_element(tag, true, "GLOBAL_PREFS::parse_day");
    }
    // Checked after the whole element has been read, so a rejected day leaves the reader past its
    // end tag and parse_override can go on with the next item.
    if (day_of_week < 0 || day_of_week > 6)
        return ERR_UNEXPECTED_XML;
    if (run_given)
        run_hours.days[day_of_week] = DAY_HOURS{true, start_hour, end_hour};
    if (net_given)
        network_hours.days[day_of_week] = DAY_HOURS{true, net_start_hour, net_end_hour};
    return 0;
}

// Writes one flat record without venue elements, whichever venue the values came from;
// source_scheduler and host_specific are left out. Shares are multiplied by 100, so 0.75 goes out
// as 75.000000. The arguments must keep the order and types of the placeholders. Each escaped
// string is a temporary that lives until the print call ends, which keeps its c_str pointer valid.
int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
    out.print(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        escaped(source_project).c_str(), mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, run_hours.start_hour, run_hours.end_hour,
        network_hours.start_hour, network_hours.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_share * 100,
        busy_ram_share * 100, idle_ram_share * 100, idle_time_to_run, max_bytes_sec_up,
        max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // 0 is left out; parse still gives 0 for such a record, because it starts from reset_values.
    if (max_cpus != 0)
        out.print("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out, run_hours, network_hours);
    out.print("</global_preferences>\n");
    return 0;
}
