// quarn-testapp: a small job on the runtime, with the driver's runtime options, for
// exercising quarn-client. It "works" for a given number of seconds, reports progress,
// checkpoints into "testapp_state.txt", obeys suspend, resume, quit and abort, exits
// temporarily once and finishes.
//
//   quarn-testapp [--seconds S] [--temporary-exit-at F] [--temporary-delay S]
//                 [--quit-delay S] [--finish-status N] [--crash-at F]
//                 [--trickle-at F] [--upload-at F]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/files.h"
#include "util/process.h"

namespace {

// The four "_at" values are fractions of the work done, and a negative one switches its event off.
// By default only the temporary exit happens, after about 5 of the 10 seconds.
struct SETTINGS {
    double seconds = 10;
    double temporary_exit_at = 0.5;  // below 0: never
    int temporary_delay = 5;
    int quit_delay = 86400;
    int finish_status = 0;
    double crash_at = -1;
    double trickle_at = -1;
    double upload_at = -1;
};

// The job's checkpoint. The flags are saved with the progress so that a later run does not repeat
// an event whose fraction it has already passed.
struct STATE {
    double progress = 0;
    int temporary_exit_done = 0;
    int trickle_done = 0;
    int upload_done = 0;
};

const char* const state_file = "testapp_state.txt";

// A file that can't be opened leaves the state fresh, as on a first run.
void load_state(STATE& s) {
    FILE* f = open_file_retrying(state_file, "r");
    if (!f)
        return;
    // A partial read may have filled some fields already, so all of them are reset rather than
    // mixed with defaults.
    if (fscanf(f, "%lf %d %d %d", &s.progress, &s.temporary_exit_done, &s.trickle_done,
               &s.upload_done) != 4)
        s = STATE();
    fclose(f);
    // Written as a negation so that a NaN, which %lf accepts, also falls back to 0.
    if (!(s.progress >= 0 && s.progress <= 1))
        s.progress = 0;
}

// Written under another name and then renamed, so a job killed in the middle of writing still
// finds its previous checkpoint.
void save_state(const STATE& s) {
    FILE* f = open_file_retrying("testapp_state.new", "w");
    if (!f)
        return;
    fprintf(f, "%.6f %d %d %d\n", s.progress, s.temporary_exit_done, s.trickle_done, s.upload_done);
    fclose(f);
    rename("testapp_state.new", state_file);
}

// Arguments come in name and value pairs, and an unknown name fails at once. atof gives 0 for text
// that is no number, so "--crash-at x" means a crash at fraction 0.
bool parse_args(int argc, char** argv, SETTINGS& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double v = atof(argv[i + 1]);
        // Zero or less becomes 1, because the main loop divides by this value.
        if (name == "--seconds")
            s.seconds = v > 0 ? v : 1;
        else if (name == "--temporary-exit-at")
            s.temporary_exit_at = v;
        else if (name == "--temporary-delay")
            s.temporary_delay = static_cast<int>(v);
        else if (name == "--quit-delay")
            s.quit_delay = static_cast<int>(v);
        else if (name == "--finish-status")
            s.finish_status = static_cast<int>(v);
        else if (name == "--crash-at")
            s.crash_at = v;
        else if (name == "--trickle-at")
            s.trickle_at = v;
        else if (name == "--upload-at")
            s.upload_at = v;
        else
            return false;
    }
    // The program name plus whole pairs makes argc odd; an even count means a name was left
    // without its value.
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    SETTINGS settings;
    if (!parse_args(argc, argv, settings)) {
        fprintf(stderr, "quarn-testapp: bad arguments\n");
        return 2;
    }
    RUNTIME_OPTIONS options = {};
    options.primary_process = 1;
    options.watch_client = 1;
    options.accept_control_messages = 1;
    int rc = quarn_start_runtime(options);
    if (rc) {
        fprintf(stderr, "quarn-testapp: runtime start-up failed: %d\n", rc);
        return 1;
    }
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    STATE state;
    load_state(state);
    fprintf(stderr, "quarn-testapp: starting at %.3f, cpu %.1f\n", state.progress, aid.wu_cpu_time);
    // CPU time continues from the total in the init data, while progress continues from the job's
    // own state file.
    const double start_cpu = aid.wu_cpu_time;
    double checkpoint_cpu = start_cpu;
    double worked = 0;  // seconds of work in this run, our stand-in for CPU time
    int ticks = 0;
    int was_suspended = 0, was_network_suspended = 0;
    // Each pass is about 0.1 seconds. Quit, abort and reread are handled before the suspended test
    // further down, so a suspended job still obeys them.
    while (true) {
        sleep_seconds(0.1);
        ticks++;
        // Changes of the client's requests are logged, so tests can see them obeyed.
        if (runtime_status.suspended != was_suspended) {
            was_suspended = runtime_status.suspended;
            fprintf(stderr, "quarn-testapp: %s at %.3f\n", was_suspended ? "suspended" : "resumed",
                    state.progress);
        }
        if (runtime_status.network_suspended != was_network_suspended) {
            was_network_suspended = runtime_status.network_suspended;
            fprintf(stderr, "quarn-testapp: network %s\n",
                    was_network_suspended ? "suspended" : "resumed");
        }
        // A lost client and a quit request end the same way: progress is saved first, so the next
        // run goes on from here.
        if (runtime_status.no_heartbeat || runtime_status.quit_request) {
            save_state(state);
            fprintf(stderr, "quarn-testapp: %s, exiting temporarily\n",
                    runtime_status.quit_request ? "quit requested" : "client gone");
            quarn_exit_temporarily(settings.quit_delay, nullptr, false);
        }
        // Unlike the exit above, an abort saves no progress.
        if (runtime_status.abort_request) {
            fprintf(stderr, "quarn-testapp: abort requested\n");
            quarn_finish(194);
        }
        if (runtime_status.reread_app_info) {
            // Cleared before the file is read, so that a request arriving during the read sets it
            // again instead of being wiped out.
            runtime_status.reread_app_info = 0;
            quarn_read_init_data_file();
            quarn_copy_init_data(aid);
            fprintf(stderr, "quarn-testapp: preferences re-read, cpu_usage_limit %.1f\n",
                    aid.global_prefs.cpu_usage_limit);
        }
        // Suspended passes add neither work nor progress and send no status.
        if (runtime_status.suspended)
            continue;
        worked += 0.1;
        // With the default 10 seconds a pass adds 0.01, so the work takes about 100 passes. The
        // cap below matters for short settings: 0.05 seconds would add 2 in one pass.
        state.progress += 0.1 / settings.seconds;
        if (state.progress > 1)
            state.progress = 1;
        double cpu = start_cpu + worked;
        // The state is on disk before the runtime is told the checkpoint is done, and
        // checkpoint_cpu moves with it so that later reports match the saved state.
        if (quarn_checkpoint_due()) {
            save_state(state);
            checkpoint_cpu = cpu;
            quarn_checkpoint_done();
        }
        // Every tenth tick, about once a second.
        if (ticks % 10 == 0)
            quarn_send_status(cpu, checkpoint_cpu, state.progress);
        // No flag remembers the crash, so every later run that reaches this fraction crashes as
        // well.
        if (settings.crash_at >= 0 && state.progress >= settings.crash_at)
            raise(SIGSEGV);
        if (settings.trickle_at >= 0 && state.progress >= settings.trickle_at &&
            !state.trickle_done) {
            // Set before sending, so the trickle is tried once and not on every pass after the
            // threshold. The flag reaches the disk with the next save_state.
            state.trickle_done = 1;
            char text[128];
            snprintf(text, sizeof text, "<progress>%.3f</progress>\n", state.progress);
            quarn_send_trickle_up("testapp", text);
        }
        if (settings.upload_at >= 0 && state.progress >= settings.upload_at && !state.upload_done) {
            state.upload_done = 1;
            // The output is written and closed before the upload is requested, so the file is
            // complete by then.
            FILE* f = open_file_retrying("testapp_output.txt", "w");
            if (f) {
                fprintf(f, "partial result at %.3f\n", state.progress);
                fclose(f);
            }
            quarn_upload_file("testapp_output.txt");
        }
        if (settings.temporary_exit_at >= 0 && state.progress >= settings.temporary_exit_at &&
            !state.temporary_exit_done) {
            // The flag must be saved before leaving. Otherwise the next run would load a fraction
            // at or near the threshold, exit again and never get past it.
            state.temporary_exit_done = 1;
            save_state(state);
            quarn_send_status(cpu, checkpoint_cpu, state.progress);
            quarn_exit_temporarily(settings.temporary_delay, "testapp temporary exit", false);
        }
        // Progress is saved as 1, so a run started after this point comes straight back here. The
        // last report gets up to 20 tries 0.1 seconds apart, about 2 seconds, and the job finishes
        // even if none succeeds.
        if (state.progress >= 1) {
            save_state(state);
            // The last report must not be lost to a channel the client has not emptied yet.
            for (int i = 0; i < 20 && quarn_send_status(cpu, cpu, 1) != 0; i++)
                sleep_seconds(0.1);
            quarn_finish(settings.finish_status);
        }
    }
}
