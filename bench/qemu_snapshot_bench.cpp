// Checkpoint pause (QMP stop to cont, as the QEMU backend measures it) and restore (restore
// call to a running VM: a new QEMU process started stopped, the snapshot loaded, cont) of a
// 256 MB guest under TCG, through the VM object itself. Budgets: each at most 1.5 s, for a
// guest whose memory holds 150 MB of random data (an idle guest is reported beside it).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hypervisor/qemu/qemu_vm.h"
#include "job_bench_support.h"
#include "qemu_bench_support.h"

namespace {

constexpr double kBudgetSeconds = 1.5;
constexpr int kCheckpoints = 4;
constexpr int kRestores = 3;

// The seconds after marker in the job log's lines, in order ("stopped for 0.213 s").
std::vector<double> logged_seconds(const std::string& log, const std::string& marker) {
    std::vector<double> out;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        out.push_back(atof(log.c_str() + at + marker.size()));
    return out;
}

bool wait_for_file(const std::string& path, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.2) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(200000);
    }
    return false;
}

struct FIGURES {
    double boot = -1;     // launch to the guest's first progress file (1 s steps)
    double pause = -1;    // median
    double restore = -1;  // median
};

// One VM: build, boot, a few checkpoints, then restores from the last one.
bool measure(const std::string& scenario, FIGURES& figures) {
    char tmpl[] = "/tmp/gk-bench-snapshot-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    std::string slot = tmpl;
    std::string image = qemu_bench::guest_image();
    if (image.empty() || !qemu_bench::copy_file(image, slot + "/vm_image.vdi") ||
        chdir(slot.c_str()) != 0)
        return false;
    mkdir("shared", 0771);
    // The job log goes to a file whose lines the backend's own timings are read from.
    if (!freopen("stderr.txt", "a", stderr))
        return false;

    qemu::VBOX_VM vm;
    vm.machine_base_name = vm.machine_name = "quarn_bench";
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy.img";
    vm.memory_size_mb = 256;
    vm.cpu_count_text = "1";
    vm.enable_floppyio = true;
    vm.enable_shared_directory = true;
    vm.kvm_device = "/nonexistent";  // TCG, the budget's ground
    bool ok =
        vm.prepare_hypervisor_context() == 0 && vm.build_machine() == 0 && vm.launch_machine() == 0;
    double launched = job_bench::now();
    if (ok) {
        vm.floppy_send("gkguest:" + scenario);
        // The guest has booted (and filled its memory) once its first step lands.
        ok = wait_for_file("shared/progress", 120);
        figures.boot = job_bench::now() - launched;
        sleep(3);
    }
    for (int i = 0; ok && i < kCheckpoints; ++i) {
        ok = vm.take_checkpoint_snapshot(100 + i, [] { return 0; }) == 0;
        sleep(2);
    }
    for (int i = 0; ok && i < kRestores; ++i) {
        ok = vm.power_off_machine() == 0;
        double started = job_bench::now();
        ok = ok && vm.restore_checkpoint_snapshot() == 0 && vm.launch_machine() == 0;
        if (ok)
            printf("  restore %d: %.3f s (restore call to a running VM)\n", i + 1,
                   job_bench::now() - started);
        fflush(stdout);
        fprintf(stderr, "restore took %.3f s\n", job_bench::now() - started);
        sleep(2);
    }
    vm.tear_down_machine();
    fflush(stderr);
    std::string log = test_support::read_file("stderr.txt");
    std::vector<double> pauses = logged_seconds(log, "the VM was stopped for ");
    std::vector<double> restores = logged_seconds(log, "restore took ");
    figures.pause = job_bench::median(pauses);
    figures.restore = job_bench::median(restores);
    if (!ok)
        fprintf(stdout, "the run failed; its log:\n%s\n", log.c_str());
    if (chdir("/") != 0) {
    }
    test_support::remove_tree(slot);
    return ok && figures.pause >= 0 && figures.restore >= 0;
}

}  // namespace

int main() {
    FIGURES idle, filled;
    printf("idle 256 MB guest:\n");
    bool ok = measure("steps=600,step=1", idle);
    printf("256 MB guest holding 150 MB of random data:\n");
    ok = measure("steps=600,step=1,fill=150", filled) && ok;
    if (!ok) {
        printf("checkpoint pause and restore: not measured (QEMU or the guest image missing?)\n");
        return 1;
    }
    printf(
        "idle guest:   boot to first progress %.1f s, checkpoint pause median %.3f s, restore "
        "median %.3f s\n",
        idle.boot, idle.pause, idle.restore);
    printf("filled guest: checkpoint pause median %.3f s, restore median %.3f s\n", filled.pause,
           filled.restore);
    double pause_ratio = filled.pause / kBudgetSeconds;
    double restore_ratio = filled.restore / kBudgetSeconds;
    printf("checkpoint pause: ratio to 1.5 s %.2f %s\n", pause_ratio,
           pause_ratio <= 1 ? "OK" : "OVER BUDGET");
    printf("restore: ratio to 1.5 s %.2f %s\n", restore_ratio,
           restore_ratio <= 1 ? "OK" : "OVER BUDGET");
    return pause_ratio <= 1 && restore_ratio <= 1 ? 0 : 1;
}
