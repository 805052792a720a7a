/*
 * Turns a SESSION_SUMMARY into a one-line result, a text for people, a file and an exit code.
 * summary_line and write_summary_file both draw on pairs_of, so a key added there reaches both in
 * the same order. summary_text does its own formatting and alone shows the finish message.
 */
#include "summary.h"

#include <cstdio>
#include <vector>

#include "progress_view.h"
#include "util/errors.h"

namespace {

// Reals get six fixed decimals, never an exponent. An unknown fraction stays visible as -1.000000.
std::vector<std::pair<std::string, std::string>> pairs_of(const SESSION_SUMMARY& s) {
    auto real = [](double v) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.6f", v);
        return std::string(buf);
    };
    return {
        {"outcome", s.outcome},
        {"finish_called", s.finish_called ? "1" : "0"},
        {"finish_status", std::to_string(s.finish_status)},
        {"exit_status", std::to_string(s.exit_status)},
        {"runs", std::to_string(s.runs)},
        {"restarts", std::to_string(s.restarts)},
        {"temporary_exits", std::to_string(s.temporary_exits)},
        {"fraction_done", real(s.fraction_done)},
        {"cpu_time", real(s.cpu_time)},
        {"checkpoint_cpu_time", real(s.checkpoint_cpu_time)},
        {"elapsed", real(s.elapsed)},
        {"status_reports", std::to_string(s.status_reports)},
        {"trickles", std::to_string(s.trickles)},
        {"uploads", std::to_string(s.uploads)},
        {"other_pid", std::to_string(s.other_pid)},
        {"lockfile_left", s.lockfile_left ? "1" : "0"},
        {"shm_left", s.shm_left ? "1" : "0"},
    };
}

}  // namespace

std::string summary_line(const SESSION_SUMMARY& s) {
    std::string line = "quarn-client result:";
    for (const auto& p : pairs_of(s))
        line += " " + p.first + "=" + p.second;
    return line;
}

std::string summary_text(const SESSION_SUMMARY& s) {
    // A negative fraction keeps the word "unknown"; 0.256 becomes "25.6%". The finish message is
    // appended to the string rather than printed into buf, so its length cannot cut off the
    // figures.
    char buf[512], fraction[32] = "unknown";
    if (s.fraction_done >= 0)
        snprintf(fraction, sizeof fraction, "%.1f%%", s.fraction_done * 100);
    std::string text = "job " + s.outcome;
    if (s.finish_called)
        text += " with status " + std::to_string(s.finish_status);
    if (!s.finish_message.empty())
        text += " (" + s.finish_message + ")";
    text += "\n";
    snprintf(buf, sizeof buf,
             "  runs %d, restarts %d (temporary exits %d), last exit status %d\n"
             "  fraction done %s, cpu %s, elapsed %s, %d status reports\n"
             "  trickles %d, uploads %d%s%s\n",
             s.runs, s.restarts, s.temporary_exits, s.exit_status, fraction,
             format_duration(s.cpu_time).c_str(), format_duration(s.elapsed).c_str(),
             s.status_reports, s.trickles, s.uploads,
             s.lockfile_left ? ", WARNING: quarn_lockfile left in the slot" : "",
             s.shm_left ? ", WARNING: shared segment left behind" : "");
    return text + buf;
}

int write_summary_file(const std::string& path, const SESSION_SUMMARY& s) {
    // The temporary file sits beside the target, so rename replaces it in one step and a reader
    // finds either the old file or the complete new one.
    std::string temp = path + ".new";
    FILE* f = fopen(temp.c_str(), "we");
    if (!f)
        return ERR_FOPEN_FAILED;
    for (const auto& p : pairs_of(s))
        fprintf(f, "%s=%s\n", p.first.c_str(), p.second.c_str());
    bool ok = !ferror(f);
    // fclose comes first in the condition so that it runs even after an earlier error; buffered
    // data may fail only when it is flushed here.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        remove(temp.c_str());
        return ERR_FOPEN_FAILED;
    }
    return 0;
}

// Both tests are needed: an aborted job may still have the default finish_status 0, and must give
// 1.
int client_exit_code(const SESSION_SUMMARY& s) {
    return s.outcome == "finished" && s.finish_status == 0 ? 0 : 1;
}
