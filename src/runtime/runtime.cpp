// Start-up, init data, the slot lock and every way the runtime ends the process.
#include "runtime/runtime.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/files.h"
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

const char* time_prefix(char* buf, int size) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return "time() failed";
    struct tm local;
    if (!localtime_r(&now, &local))
        return "localtime() failed";
    char clock[64];
    if (strftime(clock, sizeof clock, "%H:%M:%S", &local) == 0)
        return "strftime() failed";
    if (snprintf(buf, static_cast<size_t>(size), "%s (%d):", clock, static_cast<int>(getpid())) < 0)
        return "sprintf() failed";
    return buf;
}

}  // namespace runtime_state

using namespace runtime_state;

namespace {

const char LOCK_FILE_NAME[] = "quarn_lockfile";
const char INIT_DATA_FILE_NAME[] = "init_data.xml";
const char MMAP_FILE_NAME[] = "quarn_mmap_file";

LOCK_FILE_HANDLE slot_lock;

void lock_slot() {
    char prefix[256];
    int result = slot_lock.acquire(LOCK_FILE_NAME);
    if (result == 0)
        return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", time_prefix(prefix, 256),
            result, 35);
    sleep_seconds(35);
    result = slot_lock.acquire(LOCK_FILE_NAME);
    if (result == 0)
        return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", time_prefix(prefix, 256), result);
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
        char prefix[256];
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                time_prefix(prefix, 256), -1);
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

}  // namespace

int quarn_start_runtime(const RUNTIME_OPTIONS& wanted) {
    int result = core_setup(wanted);
    if (result)
        return result;
    result = start_timer_thread();
    if (result)
        return result;
    return install_worker_timer();
}

int quarn_read_init_data_file() {
    char prefix[256];
    init_data.destroy();
    init_data.clear();
    init_data.checkpoint_period = 300;
    FILE* f = nullptr;
    if (path_exists(INIT_DATA_FILE_NAME))
        f = open_file_retrying(INIT_DATA_FILE_NAME, "r");
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                time_prefix(prefix, 256));
        publish_init_data_copies();
        return ERR_FOPEN_FAILED;
    }
    int result = parse_init_data_file(f, init_data);
    fclose(f);
    publish_init_data_copies();
    if (result) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                time_prefix(prefix, 256));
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
    char prefix[256];
    fraction_done = 1;
    fprintf(stderr, "%s called quarn_finish(%d)\n", time_prefix(prefix, 256), status);
    finishing = true;
    sleep_seconds(2);
    ticks_stopped = true;
    if (options.primary_process) {
        if (FILE* f = open_file_retrying("quarn_finish_called", "w")) {
            fprintf(f, "%d\n", status);
            if (message)
                fprintf(f, "%s\n%s\n", message, is_notice ? "notice" : "");
            fclose(f);
        }
    }
    runtime_exit(status);
}

int quarn_exit_temporarily(int delay_seconds, const char* reason, bool is_notice) {
    FILE* f = open_file_retrying("quarn_temporary_exit", "w");
    if (!f)
        return ERR_FOPEN_FAILED;
    fprintf(f, "%d\n", delay_seconds);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice)
            fputs("notice\n", f);
    }
    fclose(f);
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
