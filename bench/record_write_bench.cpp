// What a record that survives a power cut costs: a checkpoint's text written to a temporary name,
// synced, renamed and its folder synced, against the same replacement without the two syncs.
// A checkpoint writes one such record (its job's record and the build record only the first
// time). No budget: the syncs cost what the disk takes; the ratio and the time per record are
// for the notes. The folder is GK_BENCH_DIR, else the build folder (the disk slots live on).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ratio_reporter.h"
#include "util/files.h"

namespace {

const std::string kText =
    "<vbox_checkpoint>\n    <elapsed_time>3600.000000</elapsed_time>\n"
    "    <cpu_time>3500.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n";

std::string record_path;

void unsynced_replace(benchmark::State& state) {
    std::string temporary = record_path + ".new";
    for (auto _ : state) {
        int error = 0;
        if (write_file_atomically(record_path.c_str(), temporary.c_str(), kText, false, error))
            state.SkipWithError("write failed");
    }
}

void record_written_whole(benchmark::State& state) {
    for (auto _ : state) {
        int error = 0;
        if (write_record_atomically(record_path, kText, error))
            state.SkipWithError("write failed");
    }
}

BENCHMARK(unsynced_replace)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(record_written_whole)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* folder = getenv("GK_BENCH_DIR");
    std::string dir = std::string(folder ? folder : GK_BINARY_DIR) + "/record_write_bench.XXXXXX";
    if (!mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    record_path = dir + "/vbox_checkpoint.xml";
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    unlink(record_path.c_str());
    rmdir(dir.c_str());
    double plain = reporter.times["unsynced_replace"];
    double whole = reporter.times["record_written_whole"];
    if (plain <= 0 || whole <= 0)
        return 1;
    std::printf(
        "record written whole: %.0f us per record, %.1f x the unsynced replacement "
        "(%.0f us); the syncs cost %.0f us per checkpoint\n",
        whole, whole / plain, plain, whole - plain);
    return 0;
}
