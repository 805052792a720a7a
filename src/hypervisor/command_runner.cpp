/*
 * Runs VBoxManage and turns what it prints into a status code. A VBM_COMMAND grows two parallel
 * forms, args for the spawn and text for logs and traces; vbm_popen puts the program name before
 * both, then repeats run_once, sorting each code into final or worth another try. Code 0 means
 * that the tool started and no status was found in its output.
 */
#include "hypervisor/command_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hypervisor/vbox_output.h"
#include "util/child_process.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

const char* const VBM_PROGRAM = "VBoxManage";

VBM_COMMAND& VBM_COMMAND::word(const std::string& literal) {
    // No second blank is added when the text already ends in one, as after blank().
    if (!text.empty() && text.back() != ' ')
        text += ' ';
    text += literal;
    args.push_back(literal);
    return *this;
}

VBM_COMMAND& VBM_COMMAND::quoted(const std::string& value) {
    if (!text.empty() && text.back() != ' ')
        text += ' ';
    // A double quote inside value is not escaped here; the tool still gets the bare value, since
    // only args is spawned.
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

// Opened anew for each entry and closed on return, so earlier entries are already in the file if
// the process dies later.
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

// One attempt: start the tool, capture everything it prints, derive the code.
static int run_once(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    int code = 0;
    CHILD_PROCESS child;
    SPAWN_OPTIONS options;
    options.capture_output = true;
    // The tool translates its messages on some hosts; every marker read here is English.
    options.environment = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
    int rc = child.spawn(argv, options);
    if (rc != 0) {
        // Saved at once, because later calls may change errno.
        int err = errno;
        log_line("vbm_popen popen failed! (%d).", err);
        code = ERR_FOPEN_FAILED;
    } else {
        // Output is drained before the wait: a tool blocked on a full pipe would never exit.
        child.read_output(output);
        child.close_output();
        int status = 0;
        child.wait(status);  // the tool's exit status is not used
    }
    return vbm_status_from_output(output, code);
}

int vbm_popen(VBM_COMMAND& command, std::string& output, const char* item, VBM_POLICY policy) {
    // Changes the caller's command in place while args stays as it was, so running the same object
    // again would put the prefix in its text twice.
    command.text = std::string(VBM_PROGRAM) + " -q " + command.text;
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(VBM_PROGRAM);
    argv.push_back("-q");
    argv.insert(argv.end(), command.args.begin(), command.args.end());

    int retries = 0;
    double delay = 1.0;
    std::string notes;
    int code = 0;
    for (;;) {
        code = run_once(argv, output);
        if (policy.trace)
            vbm_trace(command.text, code, output);
        if (code == 0)
            break;
        if (code == HV_STATUS_SESSION_LOCKED) {
            // The search keeps each note to one copy, however many attempts hit the same code.
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. QUARN cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            // The first retry waits 1 s and each further transient failure doubles that: 1 + 2 + 4
            // + 8 + 16 = 31 s over five retries. An ordinary failure in between keeps the delay
            // reached so far.
            if (retries > 0)
                delay *= 2;
        }
        if (code == HV_STATUS_SERVICE_UNREACHABLE) {
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retries > 0)
                delay *= 2;
        }
        bool transient = code == HV_STATUS_SESSION_LOCKED || code == HV_STATUS_SERVICE_UNREACHABLE;
        if (!policy.retry_failures && !transient)
            break;
        // Counts retries, not attempts: the sixth failed attempt ends the loop without another
        // sleep.
        if (retries == 5)
            break;
        ++retries;
        sleep_seconds(delay);
    }

    if (code != 0 && policy.report_failure) {
        // Notes are added only after the loop, so neither the trace nor the status search sees
        // them. They may stem from an earlier attempt than the one whose code is returned.
        if (!notes.empty())
            output += "\nNotes:\n\n" + notes;
        log_line("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, code,
                 command.text.c_str(), output.c_str());
    }
    return code;
}
