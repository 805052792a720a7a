/*
 * Turns the command line into CLIENT_OPTIONS in one pass from left to right, then checks that a
 * slot and a program were given. Flags are matched first, then options with a value; what follows
 * "--" or the first plain word is the job's own command line and is not interpreted. Numbers are
 * checked here, whereas paths and init data settings are only checked for their form. A repeated
 * option overrides the earlier one, except --set, which collects.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/errors.h"

namespace {

// The whole text must be a number. For "abc" strtod leaves end at the start, so the *end test
// below covers that case as well as "5x".
bool parse_number(const char* text, double& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool parse_integer(const char* text, int& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // long may be wider than int, so the range is checked apart from errno; 3000000000 would
    // otherwise be changed by the cast.
    if (errno || *end || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

const char* client_usage() {
    return "usage: quarn-client --slot DIR [--job DIR] [--existing-slot] [--script FILE] [--mmap]\n"
           "                    [--client-pid]\n"
           "                    [--restart-delay S] [--max-restarts N] [--checkpoint-period S]\n"
           "                    [--set NAME=VALUE]... [--upload-status N] [--quit-timeout S]\n"
           "                    [--summary FILE] [--plain] [--verbose] -- PROGRAM [ARGS...]\n";
}

int parse_client_options(int argc, const char* const* argv, CLIENT_OPTIONS& opts,
                         std::string& error) {
    // Starting from the defaults means nothing remains of an earlier parse, even when this one
    // fails.
    opts = CLIENT_OPTIONS();
    error.clear();
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        // The error stays empty, which is how main tells a request for help from a mistake: it
        // prints the usage to stdout and exits with 0.
        if (arg == "--help" || arg == "-h")
            return ERR_INVALID_PARAM;
        if (arg == "--mmap") {
            opts.use_mmap = true;
            continue;
        }
        if (arg == "--existing-slot") {
            opts.existing_slot = true;
            continue;
        }
        if (arg == "--client-pid") {
            opts.pass_client_pid = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            opts.verbose = true;
            continue;
        }
        if (arg == "--plain") {
            opts.plain = true;
            continue;
        }
        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string name = arg, value;
        bool have_value = false;
        // Only the first '=' splits, so "--set=ncpus=2" gives the name "--set" and the value
        // "ncpus=2". Flags were compared whole above, so "--mmap=1" ends up as an unknown option.
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            have_value = true;
        }
        static const char* const valued[] = {"--job",
                                             "--slot",
                                             "--script",
                                             "--summary",
                                             "--restart-delay",
                                             "--max-restarts",
                                             "--checkpoint-period",
                                             "--set",
                                             "--upload-status",
                                             "--quit-timeout"};
        bool known = false;
        for (const char* v : valued)
            known = known || name == v;
        if (!known) {
            // The break leaves i on this word, so it becomes program[0]. Options after it go to
            // the job, not to the client.
            if (arg.compare(0, 1, "-") != 0) {
                // The program may follow the options without "--".
                break;
            }
            error = "unknown option " + arg;
            return ERR_INVALID_PARAM;
        }
        if (!have_value) {
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                return ERR_INVALID_PARAM;
            }
            // The next argument is taken as it is, even when it starts with '-'; that lets
            // "--upload-status -5" through.
            value = argv[++i];
        }
        if (name == "--job") {
            opts.job_dir = value;
        } else if (name == "--slot") {
            opts.slot_dir = value;
        } else if (name == "--script") {
            opts.script_path = value;
        } else if (name == "--summary") {
            opts.summary_path = value;
        } else if (name == "--set") {
            // An empty value has no '=', so the first test already refuses it. Whether the field
            // exists is not known here; apply_init_setting decides that.
            if (value.find('=') == std::string::npos || value[0] == '=') {
                error = "--set needs NAME=VALUE, got '" + value + "'";
                return ERR_INVALID_PARAM;
            }
            opts.settings.push_back(value);
        } else if (name == "--max-restarts" || name == "--upload-status") {
            int n = 0;
            // Only the restart count must not be negative; an upload status may be any int.
            if (!parse_integer(value.c_str(), n) || (name == "--max-restarts" && n < 0)) {
                error = "bad value '" + value + "' for " + name;
                return ERR_INVALID_PARAM;
            }
            (name == "--max-restarts" ? opts.max_restarts : opts.upload_status) = n;
        } else {
            double d = 0;
            // Since negative numbers are refused, the default restart_delay of -1, which keeps the
            // job's own delays, can only be had by leaving the option out.
            if (!parse_number(value.c_str(), d) || d < 0) {
                error = "bad value '" + value + "' for " + name;
                return ERR_INVALID_PARAM;
            }
            if (name == "--restart-delay")
                opts.restart_delay = d;
            else if (name == "--checkpoint-period")
                opts.checkpoint_period = d;
            else
                opts.quit_timeout = d;
        }
        // Only the path options need this test: an empty number or setting has already been
        // refused above.
        if (value.empty() &&
            (name == "--job" || name == "--slot" || name == "--script" || name == "--summary")) {
            error = "option " + name + " needs a non-empty value";
            return ERR_INVALID_PARAM;
        }
    }
    for (; i < argc; i++)
        opts.program.push_back(argv[i]);
    if (opts.slot_dir.empty()) {
        error = "--slot DIR is required";
        return ERR_INVALID_PARAM;
    }
    // An empty program name is refused here as well, because JOB_PROCESS::start could not run it.
    if (opts.program.empty() || opts.program[0].empty()) {
        error = "no job program given (put it after --)";
        return ERR_INVALID_PARAM;
    }
    return 0;
}
