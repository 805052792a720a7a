/*
 * Builds the init data record of a run, changes single fields of it by name, and writes it into
 * the slot as init_data.xml. The record belongs to the caller and passes through the functions in
 * that order: make_init_data clears it and fills it from the source and the host,
 * apply_init_setting then overrides fields, and write_init_data_file puts the result on disk.
 * Settings have to be applied after make_init_data, which would wipe them. Settings are found
 * through a table that ties each name to a value kind and a field address.
 */
#include "init_data_setup.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/errors.h"
#include "util/text.h"

namespace {

// Trailing slashes go first, so "/work/demo/" gives "demo" and not an empty name. The loop keeps a
// lone "/", for which the result is empty.
std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whatever cannot be read from the system keeps the value that clear() gave it; no failure here is
// reported to the caller.
void fill_host_info(HOST_INFO& host) {
    host.clear();
    // sysconf returns -1 when the count is unknown; the record then says 1 processor rather than a
    // negative number.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    host.p_ncpus = n > 0 ? static_cast<int>(n) : 1;
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    // /proc/cpuinfo repeats its block for each processor, so these flags keep the first value of
    // each key and skip the repeats.
    bool vendor = false, model = false, features = false;
    while (std::getline(cpu, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        trim_string(key);
        trim_string(value);
        if (!vendor && key == "vendor_id") {
            copy_bounded(host.p_vendor, value.c_str(), sizeof host.p_vendor);
            vendor = true;
        } else if (!model && key == "model name") {
            copy_bounded(host.p_model, value.c_str(), sizeof host.p_model);
            model = true;
        } else if (!features && (key == "flags" || key == "Features")) {
            // x86 kernels call this line "flags" and ARM kernels "Features"; whichever comes first
            // is stored.
            copy_bounded(host.p_features, value.c_str(), sizeof host.p_features);
            features = true;
        }
    }
    std::ifstream mem("/proc/meminfo");
    while (std::getline(mem, line)) {
        double kb = 0;
        // The blank in the format matches any run of spaces, so the padded columns of
        // /proc/meminfo parse. The file counts in units of 1024 bytes: 2048 kB is stored as
        // 2097152.
        if (sscanf(line.c_str(), "MemTotal: %lf kB", &kb) == 1)
            host.m_nbytes = kb * 1024;
        else if (sscanf(line.c_str(), "SwapTotal: %lf kB", &kb) == 1)
            host.m_swap = kb * 1024;
    }
    struct utsname u;
    if (uname(&u) == 0) {
        copy_bounded(host.os_name, u.sysname, sizeof host.os_name);
        copy_bounded(host.os_version, u.release, sizeof host.os_version);
        copy_bounded(host.domain_name, u.nodename, sizeof host.domain_name);
    }
}

// Chooses both the parser and the type written through the untyped field pointer: int, double,
// bool or a char array.
enum class KIND { integer, real, boolean, text };

// The field function takes the record as an argument, so one constant table serves every
// APP_INIT_DATA.
struct SETTING {
    const char* name;
    KIND kind;
    void* (*field)(APP_INIT_DATA&);
    unsigned size;  // text fields: the array's size
};

// The null pointer is only an operand of sizeof and is never evaluated. The void* drops the
// member's type, so the compiler cannot notice a kind that disagrees with it: marking an int
// member as real would write 8 bytes over a 4-byte field.
#define FIELD(name, kind, path)                                                       \
    {                                                                                 \
        name, kind, [](APP_INIT_DATA& d) -> void* { return &(d.path); },              \
            static_cast<unsigned>(sizeof(static_cast<APP_INIT_DATA*>(nullptr)->path)) \
    }
// The member's own name becomes the setting's name. Host and preference fields get no prefix, so a
// name must be unique across all three groups; the lookup stops at the first match.
#define AID(f, kind) FIELD(#f, kind, f)
#define HOST(f, kind) FIELD(#f, kind, host_info.f)
#define PREF(f, kind) FIELD(#f, kind, global_prefs.f)

// Only fields listed here can be set by name. shm_key and client_pid are not, so a setting cannot
// change how the job and the client reach each other.
const SETTING settings[] = {
    AID(major_version, KIND::integer),
    AID(minor_version, KIND::integer),
    AID(release, KIND::integer),
    AID(app_version, KIND::integer),
    AID(app_name, KIND::text),
    AID(userid, KIND::integer),
    AID(teamid, KIND::integer),
    AID(hostid, KIND::integer),
    AID(user_name, KIND::text),
    AID(team_name, KIND::text),
    AID(project_dir, KIND::text),
    AID(quarn_dir, KIND::text),
    AID(wu_name, KIND::text),
    AID(result_name, KIND::text),
    AID(slot, KIND::integer),
    AID(starting_elapsed_time, KIND::real),
    AID(using_sandbox, KIND::boolean),
    AID(vm_extensions_disabled, KIND::boolean),
    AID(rsc_fpops_est, KIND::real),
    AID(rsc_fpops_bound, KIND::real),
    AID(rsc_memory_bound, KIND::real),
    AID(rsc_disk_bound, KIND::real),
    AID(computation_deadline, KIND::real),
    AID(fraction_done_start, KIND::real),
    AID(fraction_done_end, KIND::real),
    AID(ncpus, KIND::real),
    AID(vbox_window, KIND::boolean),
    AID(checkpoint_period, KIND::real),
    AID(wu_cpu_time, KIND::real),
    HOST(p_ncpus, KIND::integer),
    HOST(p_vendor, KIND::text),
    HOST(p_model, KIND::text),
    HOST(p_features, KIND::text),
    HOST(p_vm_extensions_disabled, KIND::boolean),
    HOST(m_nbytes, KIND::real),
    HOST(os_name, KIND::text),
    HOST(os_version, KIND::text),
    HOST(virtualbox_version, KIND::text),
    PREF(cpu_usage_limit, KIND::real),
    PREF(max_bytes_sec_up, KIND::real),
    PREF(max_bytes_sec_down, KIND::real),
    PREF(daily_xfer_limit_mb, KIND::real),
    PREF(daily_xfer_period_days, KIND::integer),
    PREF(max_ncpus_pct, KIND::real),
    PREF(max_cpus, KIND::integer),
    PREF(disk_max_used_gb, KIND::real),
    PREF(disk_max_used_pct, KIND::real),
    PREF(disk_min_free_gb, KIND::real),
    PREF(leave_apps_in_memory, KIND::boolean),
    PREF(run_if_user_active, KIND::boolean),
    PREF(network_wifi_only, KIND::boolean),
};

#undef PREF
#undef HOST
#undef AID
#undef FIELD

}  // namespace

// Fields not assigned below, the preferences among them, stay as clear() leaves them.
void make_init_data(const INIT_DATA_SOURCE& source, APP_INIT_DATA& out) {
    out.clear();
    out.major_version = 7;
    out.minor_version = 24;
    out.release = 0;
    out.app_version = 100;
    copy_bounded(out.app_name, base_name(source.program).c_str(), sizeof out.app_name);
    // Without a job folder the slot's name is used. A job_dir of "/work/demo" gives wu_name "demo"
    // and result_name "demo_0".
    std::string wu = base_name(source.job_dir.empty() ? source.slot_dir : source.job_dir);
    copy_bounded(out.wu_name, wu.c_str(), sizeof out.wu_name);
    copy_bounded(out.result_name, (wu + "_0").c_str(), sizeof out.result_name);
    copy_bounded(out.user_name, "quarn-client", sizeof out.user_name);
    copy_bounded(out.project_dir, source.slot_dir.c_str(), sizeof out.project_dir);
    // Relies on slot_dir being absolute. "/work/slot" gives "/work", while "/slot" gives an empty
    // parent, which is written as "/".
    std::string parent = source.slot_dir.substr(0, source.slot_dir.rfind('/'));
    copy_bounded(out.quarn_dir, parent.empty() ? "/" : parent.c_str(), sizeof out.quarn_dir);
    out.hostid = 1;
    out.userid = 1;
    out.slot = 0;
    out.client_pid = source.client_pid;
    out.shm_key = source.shm_key;
    out.checkpoint_period = source.checkpoint_period;
    out.wu_cpu_time = source.wu_cpu_time;
    out.starting_elapsed_time = source.starting_elapsed_time;
    out.fraction_done_start = 0;
    out.fraction_done_end = 1;
    out.ncpus = 1;
    out.resource_share_fraction = 1;
    fill_host_info(out.host_info);
}

// Splits at the first '=', so the value may itself contain '='. The record changes only on
// success: each check comes before the store.
int apply_init_setting(APP_INIT_DATA& data, const std::string& name_value, std::string& error) {
    size_t eq = name_value.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "setting '" + name_value + "' is not NAME=VALUE";
        return ERR_INVALID_PARAM;
    }
    std::string name = name_value.substr(0, eq), value = name_value.substr(eq + 1);
    for (const SETTING& s : settings) {
        if (name != s.name)
            continue;
        void* field = s.field(data);
        const char* v = value.c_str();
        char* end = nullptr;
        // strtol and strtod set errno on overflow but never reset it, so an old error would
        // otherwise reject a good number.
        errno = 0;
        switch (s.kind) {
            case KIND::text:
                // The array also holds the terminating zero: a 64-byte field takes 63 characters.
                // A longer value is refused, not shortened.
                if (value.size() >= s.size) {
                    error = "value of " + name + " is longer than " + std::to_string(s.size - 1) +
                            " characters";
                    return ERR_INVALID_PARAM;
                }
                copy_bounded(static_cast<char*>(field), v, s.size);
                return 0;
            case KIND::integer: {
                long n = strtol(v, &end, 10);
                // Refuses an empty value, trailing text such as "5x", and anything outside a
                // 32-bit int. Where long has 64 bits, 2147483648 parses without an error and only
                // the range test stops it.
                if (!*v || *end || errno || n < -2147483647L - 1 || n > 2147483647L)
                    break;
                *static_cast<int*>(field) = static_cast<int>(n);
                return 0;
            }
            case KIND::real: {
                double d = strtod(v, &end);
                // strtod also accepts "inf" and "nan", which the isfinite test keeps out of the
                // record.
                if (!*v || *end || errno || !std::isfinite(d))
                    break;
                *static_cast<double*>(field) = d;
                return 0;
            }
            case KIND::boolean:
                if (value == "0" || value == "1") {
                    *static_cast<bool*>(field) = value == "1";
                    return 0;
                }
                break;
        }
        // Each break in the switch lands here, so a bad value ends the search with an error
        // instead of going on to the next table entry.
        error = "bad value '" + value + "' for " + name;
        return ERR_INVALID_PARAM;
    }
    error = "unknown init data setting '" + name + "'";
    return ERR_INVALID_PARAM;
}

int write_init_data_file(const std::string& slot_dir, const APP_INIT_DATA& data,
                         std::string& error) {
    std::string path = slot_dir + "/init_data.xml";
    // The temporary file lies in the slot itself, because rename cannot move a file between file
    // systems.
    std::string temp = path + ".new";
    // A leftover from an interrupted write would make the O_EXCL open below fail. A missing file
    // is the normal case, so the result is ignored.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // The message is built before close, which could change errno.
        error = "can't create " + temp + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return ERR_FOPEN_FAILED;
    }
    write(f, data);
    // Output is buffered, so a full disk may show up only at the flush or the close. fclose stands
    // first in the next expression so that it runs, and frees the descriptor, even after a failed
    // flush.
    bool ok = fflush(f) == 0 && !ferror(f);
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        error = "can't write " + temp + ": " + strerror(errno);
        unlink(temp.c_str());
        return ERR_FWRITE_FAILED;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = "can't rename " + temp + " to " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return ERR_RENAME_FAILED;
    }
    return 0;
}
