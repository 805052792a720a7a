#include "hypervisor/virtualbox/command_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hypervisor/status_meaning.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "runtime/runtime.h"
#include "util/child_process.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

const char* const VBM_PROGRAM = "VBoxManage";

VBM_COMMAND& VBM_COMMAND::word(const std::string& literal) {
    if (!text.empty() && text.back() != ' ')
        text += ' ';
    text += literal;
    args.push_back(literal);
    return *this;
}

VBM_COMMAND& VBM_COMMAND::quoted(const std::string& value) {
    if (!text.empty() && text.back() != ' ')
        text += ' ';
    text += '"';
    text += value;
    text += '"';
    args.push_back(value);
    return *this;
}

VBM_COMMAND& VBM_COMMAND::blank() {
    text += ' ';
    return *this;
}

int vbm_status_from_output(const std::string& output, int code) {
    status_code_in_output(output, code);
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos)
        code = HV_STATUS_RPC_UNAVAILABLE;
    return code;
}

static void append_to(const char* path, const std::string& text) {
    unique_file f(open_file_retrying(path, "a"));
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f.get());
}

void vbm_trace(const std::string& command_line, int code, const std::string& output) {
    append_to("vbox_replay.txt", command_line + "\n");

    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    std::string entry = stamp;
    entry += " (" + std::to_string(getpid()) + "): ";
    entry += "\nCommand: " + command_line + "\nExit Code: " + std::to_string(code) + "\nOutput:\n";
    entry += output;
    entry += "\n";
    append_to("vbox_trace.txt", entry);
}

double vbm_deadline_seconds(const std::vector<std::string>& args) {
    auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string verb = arg(0);
    // snapshot "{name}" take|delete|restorecurrent|list, controlvm "{name}" savestate|...
    if (verb == "snapshot")
        return arg(2) == "list" ? VBM_QUERY_SECONDS : VBM_LONG_SECONDS;
    if (verb == "startvm" || (verb == "controlvm" && arg(2) == "savestate"))
        return VBM_LONG_SECONDS;
    static const char* const QUERIES[] = {"list",           "showvminfo", "showhdinfo",
                                          "showmediuminfo", "--version",  "debugvm"};
    for (const char* query : QUERIES)
        if (verb == query)
            return VBM_QUERY_SECONDS;
    return VBM_CONFIGURATION_SECONDS;
}

namespace {

unsigned timeouts_seen = 0;

void (*obey_client)() = nullptr;
int obeying = 0;               // VBM_OBEYING_CLIENT holds
bool obeying_stopped = false;  // after a stopped call: its service is suspect

int stop_after_hang_holds = 0;
bool hang_seen = false;

struct VBM_ATTEMPT {
    int code = 0;
    bool tool_missing = false;  // not found on the search path
    bool timed_out = false;
    bool stopped = false;  // for a request of the client
};

bool client_request_pending() {
    return runtime_status.quit_request || runtime_status.abort_request ||
           runtime_status.no_heartbeat;
}

// In the order the driver carries the requests out.
const char* pending_request_words() {
    if (runtime_status.quit_request)
        return "the client's quit request";
    if (runtime_status.no_heartbeat)
        return "the lost client";
    return "the client's abort request";
}

// What the wait for a tool does besides waiting: the client hears from the job every second
// (a call can take an hour), and a request of the client stops the tool.
class CALL_WATCH {
  public:
    bool keep_waiting() {
        double now = now_seconds();
        if (now >= next_report_) {
            next_report_ = now + 1;
            quarn_repeat_status();
        }
        return !(obey_client && !obeying && client_request_pending());
    }

  private:
    double next_report_ = now_seconds() + 1;
};

// Appends a line of the runner's own to the tool's output.
void add_note(std::string& output, const std::string& note) {
    if (!output.empty() && output.back() != '\n')
        output += '\n';
    output += note;
    output += '\n';
}

// The code of the tool's end before its text is read, and the note that tells how it ended.
// The text decides first: the real tool answers some failures with status 1 and a text that
// callers read ("does not have any snapshots").
int code_of_end(const CHILD_RESULT& end, double seconds, bool printed, std::string& note) {
    if (end.timed_out) {
        note =
            format_text("VBoxManage did not answer within %.0f seconds and was stopped.", seconds);
        return ERR_TOOL_TIMEOUT;
    }
    if (end.stopped) {
        note = format_text("VBoxManage was stopped for %s.", pending_request_words());
        return ERR_TOOL_STOPPED;
    }
    if (WIFSIGNALED(end.status)) {
        int sig = WTERMSIG(end.status);
        note = format_text("VBoxManage was ended by signal %d (%s).", sig, strsignal(sig));
        return ERR_SIGNAL_CAUGHT;
    }
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) != 0 && !printed) {
        note = format_text("VBoxManage exited with status %d and printed nothing.",
                           WEXITSTATUS(end.status));
        return ERR_SYSTEM_IO;
    }
    return 0;
}

// One attempt: start the tool, capture what it prints (bounded) within its deadline, derive
// the code from its end and its text.
VBM_ATTEMPT run_once(const std::vector<std::string>& argv, double seconds, std::string& output) {
    VBM_ATTEMPT attempt;
    output.clear();
    CHILD_PROCESS child;
    SPAWN_OPTIONS options;
    options.capture_output = true;
    // The tool translates its messages on some hosts; every marker read here is English.
    options.environment = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
    // So that a hung tool goes together with whatever it started.
    options.own_process_group = true;
    if (child.spawn(argv, options) != 0) {
        int err = errno;
        log_line("vbm_popen popen failed! (%d).", err);
        attempt.tool_missing = err == ENOENT;
        attempt.code = vbm_status_from_output(output, ERR_FOPEN_FAILED);
        return attempt;
    }
    CHILD_RESULT end;
    CALL_WATCH watch;
    child.collect(output, seconds, {VBM_OUTPUT_HEAD_BYTES, VBM_OUTPUT_TAIL_BYTES}, end,
                  [&watch] { return watch.keep_waiting(); });
    if (end.left_out > 0)
        output.insert(end.head_size,
                      format_text("\n[... %zu bytes of output left out ...]\n", end.left_out));
    std::string note;
    int end_code = code_of_end(end, seconds, !output.empty(), note);
    attempt.timed_out = end.timed_out;
    attempt.stopped = end.stopped;
    attempt.code = vbm_status_from_output(output, end_code);
    // A tool that died or hung never succeeded, whatever its text says; one that hung or was
    // stopped counts as such even when it printed a status first.
    if (end_code != 0 && (attempt.code == 0 || end.timed_out || end.stopped))
        attempt.code = end_code;
    if (!note.empty())
        add_note(output, note);
    return attempt;
}

void report_missing_tool() {
    const char* path = getenv("PATH");
    log_line(
        "ERROR: VBoxManage was not found on the search path (PATH=%s). VirtualBox must be "
        "installed for this job to run.",
        path ? path : "");
}

// Whether code is one of the transient failures that every policy retries; the note that
// explains it goes into notes once.
bool note_transient_failure(int code, std::string& notes) {
    const char* marker = nullptr;
    const char* note = nullptr;
    if (code == HV_STATUS_SESSION_LOCKED) {
        marker = "Another VirtualBox management";
        note =
            "Another VirtualBox management application has locked the session for\n"
            "this VM. QUARN cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
    } else if (code == HV_STATUS_SERVICE_UNREACHABLE) {
        marker = "Unable to communicate with VirtualBox";
        note =
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
    } else {
        return false;
    }
    if (notes.find(marker) == std::string::npos)
        notes += note;
    return true;
}

// The job log's report of a command that failed for good, with the notes and the code in words.
void report_failure(const char* item, int code, const VBM_COMMAND& command, std::string& output,
                    const std::string& notes) {
    if (!notes.empty())
        output += "\nNotes:\n\n" + notes;
    log_line("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, code, command.text.c_str(),
             output.c_str());
    std::string meaning = status_meaning(code);
    if (!meaning.empty())
        log_line("Error %d means: %s", code, meaning.c_str());
}

}  // namespace

unsigned vbm_timeout_count() {
    return timeouts_seen;
}

void vbm_obey_client_with(void (*obey)()) {
    obey_client = obey;
}

VBM_OBEYING_CLIENT::VBM_OBEYING_CLIENT() {
    ++obeying;
}

VBM_OBEYING_CLIENT::~VBM_OBEYING_CLIENT() {
    --obeying;
}

VBM_STOP_AFTER_HANG::VBM_STOP_AFTER_HANG() {
    ++stop_after_hang_holds;
}

VBM_STOP_AFTER_HANG::~VBM_STOP_AFTER_HANG() {
    if (--stop_after_hang_holds == 0)
        hang_seen = false;
}

bool VBM_STOP_AFTER_HANG::service_hung() {
    return hang_seen;
}

namespace {

// The stopped call's trace and log lines are written; then the request is carried out.
int obey_client_request(const VBM_COMMAND& command) {
    log_line("VBoxManage was stopped for %s: %s", pending_request_words(), command.text.c_str());
    VBM_OBEYING_CLIENT obeying_now;
    VBM_STOP_AFTER_HANG hold;
    obeying_stopped = true;
    obey_client();
    obeying_stopped = false;
    return ERR_TOOL_STOPPED;
}

}  // namespace

int vbm_popen(VBM_COMMAND& command, std::string& output, const char* item, VBM_POLICY policy) {
    command.text = std::string(VBM_PROGRAM) + " -q " + command.text;
    output.clear();
    if (stop_after_hang_holds > 0 && hang_seen) {
        log_line("VBoxManage is not run, VirtualBox did not answer a command before: %s",
                 command.text.c_str());
        return ERR_TOOL_TIMEOUT;
    }
    std::vector<std::string> argv = {VBM_PROGRAM, "-q"};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    double seconds = vbm_deadline_seconds(command.args);
    if (obeying_stopped && seconds > VBM_OBEY_SECONDS)
        seconds = VBM_OBEY_SECONDS;

    double delay = 1.0;
    std::string notes;
    int code = 0;
    bool missing_reported = false;
    for (int retries = 0;; ++retries) {
        VBM_ATTEMPT attempt = run_once(argv, seconds, output);
        code = attempt.code;
        if (attempt.tool_missing && !missing_reported) {
            report_missing_tool();
            missing_reported = true;
        }
        if (policy.trace)
            vbm_trace(command.text, code, output);
        if (attempt.stopped)
            return obey_client_request(command);
        if (attempt.timed_out) {
            // A hung service does not answer a second try either.
            ++timeouts_seen;
            if (stop_after_hang_holds > 0)
                hang_seen = true;
            log_line("ERROR: VBoxManage did not answer within %.0f seconds: %s", seconds,
                     command.text.c_str());
            break;
        }
        if (code == 0)
            break;
        bool transient = note_transient_failure(code, notes);
        // A transient failure waits twice as long before each further try.
        if (transient && retries > 0)
            delay *= 2;
        if ((!policy.retry_failures && !transient) || retries == 5)
            break;
        sleep_seconds(delay);
    }
    if (code != 0 && policy.report_failure)
        report_failure(item, code, command, output, notes);
    return code;
}
