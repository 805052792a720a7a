#include "driver/command_line.h"

#include <cstdlib>
#include <cstring>

#include "util/build_id.h"

#ifndef GK_VERSION
#define GK_VERSION "0.0.0"
#endif

namespace {

// True when argv[i] is name and a value follows it; i then stands on the value.
bool take_value(int argc, const char* const* argv, int& i, const char* name) {
    if (strcmp(argv[i], name) != 0 || i + 1 >= argc)
        return false;
    ++i;
    return true;
}

const char USAGE[] =
    "Usage: guestkeeper [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB] [--vmimage N]\n"
    "                   [--register_only]\n"
    "\n"
    "Runs one QUARN job in a virtual machine. The QUARN client starts it in the job's slot\n"
    "directory, which holds vbox_job.xml and the job's disk image; the job log goes to\n"
    "stderr.txt there.\n"
    "\n"
    "The VM runs on VirtualBox, through VBoxManage, unless vbox_job.xml holds\n"
    "<hypervisor>qemu</hypervisor>: then on QEMU 6.0 or later (in a build with the QEMU\n"
    "backend), through qemu-system-x86_64 and qemu-img (both on PATH), under KVM when /dev/kvm\n"
    "can be opened for reading and writing, else under the much slower TCG emulation.\n"
    "\n"
    "  --trickle SECONDS    send a cpu_time trickle-up every SECONDS of elapsed time\n"
    "  --ncpus N            give the VM N processors (rounded up)\n"
    "  --memory_size_mb MB  give the VM MB megabytes of memory instead of the job file's\n"
    "  --vmimage N          use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
    "  --register_only      build or register the VM without starting it\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and the build id and exit\n"
    "\n"
    "Other arguments are ignored. The manual page guestkeeper(1) tells more.\n";

}  // namespace

void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options) {
    for (int i = 1; i < argc; ++i) {
        if (take_value(argc, argv, i, "--trickle"))
            options.trickle_interval = atof(argv[i]);
        if (take_value(argc, argv, i, "--ncpus"))
            options.ncpus_override = atof(argv[i]);
        if (take_value(argc, argv, i, "--memory_size_mb"))
            options.memory_override = atof(argv[i]);
        if (take_value(argc, argv, i, "--vmimage"))
            options.image_number = atoi(argv[i]);
        if (strcmp(argv[i], "--register_only") == 0)
            options.register_only = true;
    }
}

INFO_REQUEST find_info_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return INFO_REQUEST::HELP;
        if (strcmp(argv[i], "--version") == 0)
            return INFO_REQUEST::VERSION;
    }
    return INFO_REQUEST::NONE;
}

int print_info(INFO_REQUEST request, FILE* out) {
    if (request == INFO_REQUEST::HELP) {
        fputs(USAGE, out);
    } else if (request == INFO_REQUEST::VERSION) {
        fprintf(out, "guestkeeper %s\n", GK_VERSION);
        char id[129];
        if (program_build_id(id, sizeof id) > 0)
            fprintf(out, "build id %s\n", id);
    }
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
}
