// Start-up, init data, the slot lock and every way the runtime ends the process.
#include "runtime/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

RUNTIME_STATUS runtime_status;

namespace runtime_state {

RUNTIME_OPTIONS options{};
std::atomic<bool> standalone{true};
CLIENT_SHM* shm = nullptr;

APP_INIT_DATA init_data;
std::atomic<int> client_pid{0};
std::atomic<double> fraction_done_start{0};
std::atomic<double> fraction_done_end{1};

std::atomic<double> starting_cpu_time{0};
std::atomic<double> fraction_done{-1};
std::atomic<double> last_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};

int checkpoint_interval() {
    double period = init_data.checkpoint_period;
    int seconds = 0;
    if (period >= 1)  // also false for NaN
        seconds = period >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(period);
    return seconds == 0 ? 300 : seconds;
}

void publish_init_data_copies() {
    client_pid = init_data.client_pid;
    fraction_done_start = init_data.fraction_done_start;
    fraction_done_end = init_data.fraction_done_end;
}

}  // namespace runtime_state

using namespace runtime_state;

namespace {

const char LOCK_FILE_NAME[] = "quarn_lockfile";
const char INIT_DATA_FILE_NAME[] = "init_data.xml";
const char MMAP_FILE_NAME[] = "quarn_mmap_file";
const char FINISH_FILE_NAME[] = "quarn_finish_called";
const char TEMPORARY_EXIT_FILE_NAME[] = "quarn_temporary_exit";

LOCK_FILE_HANDLE slot_lock;

void lock_slot() {
    int result = slot_lock.acquire(LOCK_FILE_NAME);
    if (result == 0)
        return;
    log_runtime_message("Can't acquire lockfile (%d) - waiting %ds\n", result, 35);
    sleep_seconds(35);
    result = slot_lock.acquire(LOCK_FILE_NAME);
    if (result == 0)
        return;
    log_runtime_message("Can't acquire lockfile (%d) - exiting\n", result);
    quarn_exit_temporarily(600, "Waiting to acquire lock", false);
    // Only reached when the exit file cannot be written: go on without the lock.
}

int attach_client_block() {
    void* block = nullptr;
    int result = init_data.shm_key == -1 ? attach_shmem_file(MMAP_FILE_NAME, &block)
                                         : attach_shmem(init_data.shm_key, &block);
    if (result == 0)
        shm = static_cast<CLIENT_SHM*>(block);
    return result;
}

int core_setup(const RUNTIME_OPTIONS& wanted) {
    options = wanted;
    if (!quarn_diagnostics_set_up()) {
        int result = quarn_start_diagnostics(QUARN_DIAG_DEFAULTS);
        if (result)
            return result;
    }
    runtime_status.no_heartbeat = 0;
    runtime_status.suspended = 0;
    runtime_status.quit_request = 0;
    runtime_status.abort_request = 0;

    if (options.primary_process)
        lock_slot();

    bool alone = false;
    if (quarn_read_init_data_file() != 0) {
        alone = true;
    } else if (attach_client_block() != 0) {
        log_runtime_message("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
        alone = true;
    }
    standalone = alone;

    starting_cpu_time = init_data.wu_cpu_time;
    fraction_done = -1;
    checkpoint_countdown = checkpoint_interval();
    last_cpu_time = init_data.wu_cpu_time;
    last_checkpoint_cpu_time = init_data.wu_cpu_time;

    if (alone)
        options.watch_client = 0;
    heartbeat_deadline = tick_count + 300;
    return 0;
}

// The status, then the message and "notice" or an empty line. A file that cannot be written
// is left out: the process still ends with the status.
void write_finish_file(int status, const char* message, bool is_notice) {
    unique_file f(open_file_retrying(FINISH_FILE_NAME, "w"));
    if (!f)
        return;
    fprintf(f.get(), "%d\n", status);
    if (message)
        fprintf(f.get(), "%s\n%s\n", message, is_notice ? "notice" : "");
    if (!close_checked(f))
        log_runtime_message("Can't write %s: %s\n", FINISH_FILE_NAME, strerror(errno));
}

}  // namespace

int quarn_start_runtime(const RUNTIME_OPTIONS& wanted) {
    int result = core_setup(wanted);
    if (result)
        return result;
    if (options.accept_control_messages && (result = install_stop_signal_handlers()))
        return result;
    result = start_timer_thread();
    if (result)
        return result;
    return install_worker_timer();
}

int quarn_read_init_data_file() {
    init_data.destroy();
    init_data.clear();
    init_data.checkpoint_period = 300;
    unique_file f;
    if (path_exists(INIT_DATA_FILE_NAME))
        f.reset(open_file_retrying(INIT_DATA_FILE_NAME, "r"));
    if (!f) {
        log_runtime_message("Can't open init data file - running in standalone mode\n");
        publish_init_data_copies();
        return ERR_FOPEN_FAILED;
    }
    int result = parse_init_data_file(f.get(), init_data);
    f.reset();
    publish_init_data_copies();
    if (result) {
        log_runtime_message("Can't parse init data file - running in standalone mode\n");
        return result;
    }
    return 0;
}

int quarn_copy_init_data(APP_INIT_DATA& out) {
    out.copy(init_data);
    return 0;
}

bool quarn_in_standalone_mode() {
    return standalone;
}

void quarn_finish(int status) {
    quarn_finish_with_message(status, nullptr, false);
}

void quarn_finish_with_message(int status, const char* message, bool is_notice) {
    fraction_done = 1;
    log_runtime_message("called quarn_finish(%d)\n", status);
    finishing = true;
    sleep_seconds(2);
    ticks_stopped = true;
    if (options.primary_process)
        write_finish_file(status, message, is_notice);
    runtime_exit(status);
}

int quarn_exit_temporarily(int delay_seconds, const char* reason, bool is_notice) {
    unique_file f(open_file_retrying(TEMPORARY_EXIT_FILE_NAME, "w"));
    if (!f)
        return ERR_FOPEN_FAILED;
    fprintf(f.get(), "%d\n", delay_seconds);
    if (reason) {
        fprintf(f.get(), "%s\n", reason);
        if (is_notice)
            fputs("notice\n", f.get());
    }
    if (!close_checked(f)) {
        // A cut file would restart the job at the wrong time, or not at all: the caller goes
        // on as when the file could not be created.
        remove_file_retrying(TEMPORARY_EXIT_FILE_NAME);
        return ERR_FOPEN_FAILED;
    }
    runtime_exit(0);
}

// May run inside the worker's SIGALRM handler: it only unlocks, flushes and exits.
// The process ends with _exit: static destructors must not run under the
// timer thread, which may still be ticking.
void runtime_exit(int status) {
    if (options.primary_process && slot_lock.locked)
        slot_lock.release(LOCK_FILE_NAME);
    if (options.control_descendants)
        terminate_descendants(0);
    quarn_set_diagnostics_exit_code(status);
    fflush(nullptr);
    _exit(status);
}
