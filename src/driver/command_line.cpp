#include "driver/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/build_id.h"
#include "util/log.h"

#ifndef GK_VERSION
#define GK_VERSION "0.0.0"
#endif

namespace {

const char* const VALUE_OPTIONS[] = {"--trickle", "--ncpus", "--memory_size_mb", "--vmimage"};

// True when argv[i] is name and a value follows it; i then stands on the value, and both
// positions count as used.
bool take_value(int argc, const char* const* argv, int& i, const char* name,
                std::vector<bool>& used) {
    if (strcmp(argv[i], name) != 0 || i + 1 >= argc)
        return false;
    used[static_cast<size_t>(i)] = used[static_cast<size_t>(i) + 1] = true;
    ++i;
    return true;
}

// Reads the options into options and marks in used each position that named or gave one.
void walk_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options,
                       std::vector<bool>& used) {
    used.assign(static_cast<size_t>(argc > 0 ? argc : 0), false);
    for (int i = 1; i < argc; ++i) {
        if (take_value(argc, argv, i, "--trickle", used))
            options.trickle_interval = atof(argv[i]);
        if (take_value(argc, argv, i, "--ncpus", used))
            options.ncpus_override = atof(argv[i]);
        if (take_value(argc, argv, i, "--memory_size_mb", used))
            options.memory_override = atof(argv[i]);
        if (take_value(argc, argv, i, "--vmimage", used))
            options.image_number = atoi(argv[i]);
        if (strcmp(argv[i], "--register_only") == 0) {
            options.register_only = true;
            used[static_cast<size_t>(i)] = true;
        }
    }
}

bool is_value_option(const std::string& argument) {
    for (const char* name : VALUE_OPTIONS) {
        if (argument == name)
            return true;
    }
    return false;
}

// The terminal device fd is open on, or 0 when it is none.
dev_t terminal_device(int fd) {
    struct stat st;
    if (!isatty(fd) || fstat(fd, &st) != 0)
        return 0;
    return st.st_rdev;
}

// What a QEMU job file meets in this build.
#if GK_QEMU_BACKEND
#define QEMU_BACKEND_HELP                                                                        \
    "<hypervisor>qemu</hypervisor>: then on QEMU 6.0 or later, through qemu-system-x86_64 and\n" \
    "qemu-img (both on PATH), under KVM when /dev/kvm can be opened for reading and writing,\n"  \
    "else under the much slower TCG emulation.\n"
#else
#define QEMU_BACKEND_HELP                                                                      \
    "<hypervisor>qemu</hypervisor>, which asks for QEMU: this build has no QEMU backend and\n" \
    "refuses such a job at start-up.\n"
#endif

const char USAGE[] =
    "Usage: guestkeeper [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB] [--vmimage N]\n"
    "                   [--register_only]\n"
    "\n"
    "Runs one QUARN job in a virtual machine. The QUARN client starts it in the job's slot\n"
    "directory, which holds vbox_job.xml and the job's disk image; the job log goes to\n"
    "stderr.txt there.\n"
    "\n"
    "The VM runs on VirtualBox, through VBoxManage, unless vbox_job.xml holds\n" QEMU_BACKEND_HELP
    "\n"
    "  --trickle SECONDS    send a cpu_time trickle-up every SECONDS of elapsed time\n"
    "  --ncpus N            give the VM N processors (rounded up)\n"
    "  --memory_size_mb MB  give the VM MB megabytes of memory instead of the job file's\n"
    "  --vmimage N          use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
    "  --register_only      build or register the VM without starting it\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and the build id and exit\n"
    "\n"
    "Other arguments are ignored, each named in the job log. The manual page guestkeeper(1)\n"
    "tells more.\n";

}  // namespace

void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options) {
    std::vector<bool> used;
    walk_command_line(argc, argv, options, used);
}

std::vector<std::string> ignored_arguments(int argc, const char* const* argv) {
    DRIVER_OPTIONS options;
    std::vector<bool> used;
    walk_command_line(argc, argv, options, used);
    std::vector<std::string> ignored;
    for (int i = 1; i < argc; ++i) {
        if (!used[static_cast<size_t>(i)])
            ignored.emplace_back(argv[i]);
    }
    return ignored;
}

std::string ignored_argument_line(const std::string& argument) {
    if (is_value_option(argument))
        return "Ignoring the argument '" + argument + "': no value follows it.";
    return "Ignoring the unknown argument '" + argument + "'.";
}

unique_fd terminal_behind_stderr() {
    if (terminal_device(STDERR_FILENO) == 0)
        return unique_fd();
    // Close-on-exec: the hypervisor's tools must not inherit the terminal.
    return unique_fd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

void report_ignored_arguments(int argc, const char* const* argv, int terminal) {
    dev_t terminal_dev = terminal >= 0 ? terminal_device(terminal) : 0;
    // When the job log could not be opened, standard error is still that terminal and the log
    // line already reached it.
    bool log_is_terminal = terminal_dev != 0 && terminal_device(STDERR_FILENO) == terminal_dev;
    for (const std::string& argument : ignored_arguments(argc, argv)) {
        std::string line = ignored_argument_line(argument);
        log_line("%s", line.c_str());
        if (terminal_dev != 0 && !log_is_terminal) {
            line = "guestkeeper: " + line + "\n";
            if (write(terminal, line.data(), line.size()) < 0) {
                // The terminal went away; the job log has the line.
            }
        }
    }
}

INFO_REQUEST find_info_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        // Option values are compared as well, so "--vmimage -h" asks for help.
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
        // Without a build id, the version line stands alone and the result is still success.
        if (program_build_id(id, sizeof id) > 0)
            fprintf(out, "build id %s\n", id);
    }
    // Flushing first brings out errors that buffered output would hide until exit, such as a full
    // disk.
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
}
