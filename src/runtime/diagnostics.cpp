// Standard streams into the slot's log files, and the crash-signal handler.
#include "runtime/diagnostics.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/build_id.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace {

constexpr int MAX_FRAMES = 64;

int set_up = 0;
int diagnostics_flags = 0;
char stdout_path[4096];
char stdout_old_path[4096];
char stderr_path[4096];
char stderr_old_path[4096];
double stdout_size = 0;
double stderr_size = 0;
// Atomic because a crash handler on one thread may read it while runtime_exit stores a new status
// on another.
std::atomic<int> diagnostics_exit_code{EXIT_STATUS_CRASH_SIGNAL};

// Decimal digits by hand: no formatting function inside a crash handler.
void write_number(int value) {
    // Room for the longest value, -2147483648: a sign, ten digits and the NUL take 12 bytes.
    char digits[16];
    int i = sizeof digits - 1;
    digits[i] = 0;
    // Negated as unsigned, since the magnitude of INT_MIN does not fit an int.
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        // Filled from the end backwards: -42 puts '2' at index 14, '4' at 13 and the sign at 12,
        // and the text is logged from there. The body runs before the test, so 0 still gives one
        // digit.
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 1);
    if (value < 0)
        digits[--i] = '-';
    log_raw(digits + i);
}

const char* signal_text(int signal_number) {
    switch (signal_number) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        default:
            return nullptr;
    }
}

void make_names(const char* directory) {
    // With a null directory the names stay relative and resolve against the current working
    // directory.
    std::string base = directory ? std::string(directory) + "/" : std::string();
    copy_bounded(stdout_path, (base + "stdout.txt").c_str(), sizeof stdout_path);
    copy_bounded(stdout_old_path, (base + "stdout.old").c_str(), sizeof stdout_old_path);
    copy_bounded(stderr_path, (base + "stderr.txt").c_str(), sizeof stderr_path);
    copy_bounded(stderr_old_path, (base + "stderr.old").c_str(), sizeof stderr_old_path);
}

// Reopens stream on path, appending (size := the file's size so far) or truncating.
bool redirect(FILE* stream, const char* path, bool append, double& size) {
    // A file whose size cannot be read, such as one not created yet, counts as empty.
    if (append && size_of_file(path, size) != 0)
        size = 0;
    return freopen(path, append ? "a" : "w", stream) != nullptr;
}

void install_crash_handler(int signal_number) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0)
        return;
    // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
        return;  // an ignored signal stays ignored
    // quarn_catch_signal takes only the signal number, so the three-argument form is switched off;
    // the mask and the other flags stay as they were.
    current.sa_flags &= ~SA_SIGINFO;
    current.sa_handler = quarn_catch_signal;
    sigaction(signal_number, &current, nullptr);
}

}  // namespace

int quarn_start_diagnostics(int flags) {
    if (set_up)
        return ERR_INVALID_PARAM;
    // Set before the checks below, so after a failure here core_setup does not try again with the
    // default flags.
    set_up = 1;
    flags |= 0x1000;
    diagnostics_flags = flags;
    stdout_path[0] = stdout_old_path[0] = stderr_path[0] = stderr_old_path[0] = 0;

    if ((flags & QUARN_DIAG_APPEND_STDERR) && (flags & QUARN_DIAG_TRUNCATE_STDERR))
        return ERR_INVALID_PARAM;
    if ((flags & QUARN_DIAG_APPEND_STDOUT) && (flags & QUARN_DIAG_TRUNCATE_STDOUT))
        return ERR_INVALID_PARAM;

    if (flags & QUARN_DIAG_PER_USER_DIRECTORY) {
        char directory[4096];
        const char* home = getenv("HOME");
        snprintf(directory, sizeof directory, "%s/.QUARN", home ? home : "");
        if (!is_directory(directory))
            make_directory(directory);
        make_names(directory);
    } else {
        make_names(nullptr);
    }

    // The copies come before the streams are reopened, because truncating would destroy the text
    // to be kept. Their results are ignored: having no earlier log does not stop the set-up.
    if (flags & QUARN_DIAG_SAVE_STDERR)
        copy_file(stderr_path, stderr_old_path);
    if (flags & QUARN_DIAG_SAVE_STDOUT)
        copy_file(stdout_path, stdout_old_path);

    // QUARN_DIAG_DEFAULTS (0x227) contains 0x20 but neither 0x40 nor 0x100, so stderr is appended
    // to its file and stdout stays where it was.
    if (flags & (QUARN_DIAG_APPEND_STDERR | QUARN_DIAG_TRUNCATE_STDERR)) {
        if (!redirect(stderr, stderr_path, flags & QUARN_DIAG_APPEND_STDERR, stderr_size))
            return ERR_FOPEN_FAILED;
        // Unbuffered, so text already written survives the handler's _exit, which flushes no stdio
        // buffers.
        setbuf(stderr, nullptr);
    }
    if (flags & (QUARN_DIAG_APPEND_STDOUT | QUARN_DIAG_TRUNCATE_STDOUT)) {
        if (!redirect(stdout, stdout_path, flags & QUARN_DIAG_APPEND_STDOUT, stdout_size))
            return ERR_FOPEN_FAILED;
    }

    // The first backtrace() may load its unwinder; do that now, not inside a crash.
    void* frames[2];
    backtrace(frames, 2);

    install_crash_handler(SIGILL);
    install_crash_handler(SIGABRT);
    install_crash_handler(SIGBUS);
    install_crash_handler(SIGSEGV);
    install_crash_handler(SIGSYS);
    install_crash_handler(SIGPIPE);
    return 0;
}

extern "C" void quarn_catch_signal(int signal_number) {
    const char* text = signal_text(signal_number);
    if (text) {
        log_raw(text);
    } else {
        log_raw("unknown signal ");
        write_number(signal_number);
        log_raw("\n");
    }
    // These two are only reported and the interrupted code goes on; after SIGPIPE the write itself
    // fails with EPIPE. Returning from a real SIGSEGV would run the faulting instruction again.
    if (signal_number == SIGHUP || signal_number == SIGPIPE)
        return;

    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    log_raw("Stack trace (");
    write_number(count);
    log_raw(" frames):\n");
    // Writes straight to the descriptor, without the malloc that backtrace_symbols needs; the heap
    // may be damaged by now.
    backtrace_symbols_fd(frames, count, log_descriptor());
    write_build_id_line(log_descriptor());
    log_raw("\nExiting...\n");
    // Skips exit handlers and static destructors, which could fault again on damaged state.
    _exit(diagnostics_exit_code);
}

bool quarn_diagnostics_set_up() {
    return set_up != 0;
}

void quarn_set_diagnostics_exit_code(int status) {
    set_up = 0;
    // A crash during the rest of runtime_exit, for example in its fflush, then still reports the
    // status the job was ending with, not EXIT_STATUS_CRASH_SIGNAL.
    diagnostics_exit_code = status;
}
