/*
 * Turns the command line into CLIENT_OPTIONS and holds the usage and help texts. The parser walks
 * argv once: flags are matched as whole words, an option with a value is split at its '=' or takes
 * the next word, and the first word that is neither starts the job program. The return value and
 * the error text are read as a pair: non-zero with an empty error asks for help, non-zero with
 * text is a bad command line. Slot and program are checked at the end, once all words are read.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/errors.h"

namespace {

// strtod stops at the first character it can't use, so the text counts as a number just when end
// reaches its closing zero: "1.5" passes, "1.5s" stops at the 's' and fails. out is left alone on
// failure.
bool parse_number(const char* text, double& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtod tells of an overflow such as "1e999" through errno and doesn't reset it on success,
    // so an old value would look like a failure here.
    errno = 0;
    double v = strtod(text, &end);
    // "inf" and "nan" parse without an error. A NaN would also get past the caller's d < 0 test,
    // as comparisons with it are false.
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Base 10 whatever the prefix: "010" gives 10, while "0x10" stops at the 'x' and fails. out is
// left alone on failure.
bool parse_integer(const char* text, int& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // long can be wider than int, so 3000000000 may parse without an error; the range test keeps
    // the cast from changing the value. The lower bound is a subtraction because 2147483648 need
    // not fit a long.
    if (errno || *end || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Kept by hand: a new option must be added here, in client_help() and in the parser, as nothing
// ties the three together.
const char* client_usage() {
    return "usage: quarn-client --slot DIR [--job DIR] [--existing-slot] [--script FILE] [--mmap]\n"
           "                    [--client-pid]\n"
           "                    [--restart-delay S] [--max-restarts N] [--checkpoint-period S]\n"
           "                    [--set NAME=VALUE]... [--upload-status N] [--quit-timeout S]\n"
           "                    [--summary FILE] [--plain] [--verbose] -- PROGRAM [ARGS...]\n";
}

// main() prints this through "%s", so a percent sign in the text needs no doubling. The defaults
// quoted here (20 restarts, 60 s, status 0) repeat the initial values in CLIENT_OPTIONS and have
// to change with them.
const char* client_help() {
    return "Plays the QUARN client for one job program: prepares the slot, writes init_data.xml,\n"
           "owns the shared block, sends heartbeats, plays a control script, answers trickles\n"
           "and uploads, restarts the job after a temporary exit and shows its progress.\n"
           "\n"
           "  --slot DIR             the job's slot directory (created when missing); required\n"
           "  --job DIR              a job folder copied into the slot before the first run\n"
           "                         (subfolders too; links copied as files; dot names skipped)\n"
           "  --existing-slot        the slot must exist and is run as an earlier session left\n"
           "                         it, as after a client crash: nothing is copied\n"
           "  --script FILE          the control script (below)\n"
           "  --mmap                 the shared block in the slot file quarn_mmap_file instead of\n"
           "                         a System V segment\n"
           "  --client-pid           no heartbeats: the init data names this process instead\n"
           "  --restart-delay S      restart after S seconds, whatever delay a temporary exit\n"
           "                         asks for (default: the job's delay; 1 s after a quit)\n"
           "  --max-restarts N       at most N restarts (default 20), then outcome restart_limit\n"
           "  --checkpoint-period S  the init data's checkpoint_period (default 60)\n"
           "  --set NAME=VALUE       an init-data, host or preference setting; repeatable, the\n"
           "                         later wins (the names are listed in the README)\n"
           "  --upload-status N      the status of an upload whose file exists (default 0)\n"
           "  --quit-timeout S       after an interrupt, wait S seconds for the job (default 60)\n"
           "  --summary FILE         write the result as key=value lines\n"
           "  --plain                event lines only, even on a terminal\n"
           "  --verbose, -v          log every message, status reports included\n"
           "  -- PROGRAM [ARGS...]   the job program, started in the slot\n"
           "\n"
           "Control script: one event per line, # starts a comment.\n"
           "  [run N] at SECONDS ACTION [ARGS]    seconds from the session's start, or with\n"
           "                                      \"run N\" from the start of the Nth run\n"
           "  [run N] when fraction F ACTION [ARGS]  on the first status report with fraction\n"
           "                                      done of at least F\n"
           "  [run N] when file PATH ACTION [ARGS]   on the first pass that finds PATH\n"
           "  [run N] when checkpoint ACTION [ARGS]  on the first report of a run that tells of\n"
           "                                      a checkpoint newer than the run began with\n"
           "Each event fires once; one that falls between two runs fires when the next starts.\n"
           "Actions: suspend, resume, quit, abort; prefs NAME=VALUE... (rewrites init_data.xml,\n"
           "then sends reread_app_info); reread; network_available; suspend_network,\n"
           "resume_network; stop_heartbeat, start_heartbeat; kill (SIGKILL to the program\n"
           "alone), kill_group (to its process group), terminate (SIGTERM to the program);\n"
           "send TEXT (raw text on the control channel).\n"
           "Example:  at 5 suspend / at 8 resume / when fraction 0.5 quit / run 2 at 3 abort\n"
           "\n"
           "A run that leaves quarn_temporary_exit, or ends with 0 without quarn_finish_called,\n"
           "is restarted in the same slot. SIGINT, SIGTERM or SIGHUP sends a quit and waits;\n"
           "a second one sends SIGTERM to the job's group, a third SIGKILL.\n"
           "Exit status: 0 when the job finished with status 0, 1 when it ended another way,\n"
           "2 for a bad command line or set-up. The last line of output is the machine-readable\n"
           "\"quarn-client result: outcome=... \" line.\n";
}

// Stops at the first bad word, so error names one problem at a time and opts may then be half
// filled. Names and values of --set are checked for shape only; whether a setting exists is
// decided in the session's set-up.
int parse_client_options(int argc, const char* const* argv, CLIENT_OPTIONS& opts,
                         std::string& error) {
    // Starts from the defaults, so settings and program words of an earlier call don't pile up in
    // a reused opts.
    opts = CLIENT_OPTIONS();
    error.clear();
    // Declared outside the loop because the copy of the program words further down goes on from
    // where option parsing stopped.
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Steps over the "--" itself; the words after it belong to the program even when they
            // look like our options.
            i++;
            break;
        }
        // error is still empty here, which is how main() tells a request for help from a mistake.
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
        size_t eq = arg.find('=');
        // Splits at the first '=', so "--set=ncpus=4" gives the name "--set" and the value
        // "ncpus=4". Flags were compared as whole words above, so "--mmap=1" ends up as an unknown
        // option.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            have_value = true;
        }
        // An option listed here also needs its own branch below: one without it falls into the
        // last else and is stored as the quit timeout.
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
            // The break leaves i on this word, so it becomes program[0]. In "--slot s ./job
            // --plain" the "--plain" therefore goes to the job.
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
            // Takes the next word as it is, even with a leading '-', so "--upload-status -1"
            // works. Moving i keeps the loop from reading the value as an option.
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
            // The npos test comes first, so an empty value is refused before value[0] is looked
            // at. "ncpus=" passes, "=4" doesn't.
            if (value.find('=') == std::string::npos || value[0] == '=') {
                error = "--set needs NAME=VALUE, got '" + value + "'";
                return ERR_INVALID_PARAM;
            }
            opts.settings.push_back(value);
        } else if (name == "--max-restarts" || name == "--upload-status") {
            int n = 0;
            // A negative upload status is allowed, a negative restart count is not; 0 restarts
            // means that the job gets a single run.
            if (!parse_integer(value.c_str(), n) || (name == "--max-restarts" && n < 0)) {
                error = "bad value '" + value + "' for " + name;
                return ERR_INVALID_PARAM;
            }
            (name == "--max-restarts" ? opts.max_restarts : opts.upload_status) = n;
        } else {
            double d = 0;
            // Refusing negative numbers keeps -1 in restart_delay free to mean "not given";
            // "--restart-delay 0" is a real value and restarts without a pause.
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
        // An empty path means "not given" later on, so "--script=" would otherwise run without a
        // script and say nothing. Numbers and settings have already refused an empty value.
        if (value.empty() &&
            (name == "--job" || name == "--slot" || name == "--script" || name == "--summary")) {
            error = "option " + name + " needs a non-empty value";
            return ERR_INVALID_PARAM;
        }
    }
    // When the options used up all the words, i equals argc, nothing is copied and the check for a
    // program below reports it.
    for (; i < argc; i++)
        opts.program.push_back(argv[i]);
    if (opts.slot_dir.empty()) {
        error = "--slot DIR is required";
        return ERR_INVALID_PARAM;
    }
    // An empty first word also ends option parsing, so it can arrive here as the program name.
    if (opts.program.empty() || opts.program[0].empty()) {
        error = "no job program given (put it after --)";
        return ERR_INVALID_PARAM;
    }
    return 0;
}
