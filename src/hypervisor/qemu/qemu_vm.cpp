// The QEMU VM object: hypervisor context and host checks, the VM's creation and removal, its
// logs, and the throttles and counters (most of which QEMU lacks).
#include "hypervisor/qemu/qemu_vm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "floppy/floppy_io.h"
#include "hypervisor/qemu/qemu_host.h"
#include "hypervisor/qemu/qemu_process.h"
#include "hypervisor/qemu/qemu_status.h"
#include "hypervisor/qemu/qemu_trace.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/network.h"
#include "util/port_reservation.h"
#include "util/process.h"

namespace qemu {

namespace {

// VNC displays count from 5900; the remote desktop's port must lie above.
constexpr int VNC_FIRST_PORT = 5901;

// The job's memory size as a whole number of MB; 0 (QEMU's default) for none or nonsense.
int whole_megabytes(double mb) {
    if (!(mb >= 1))
        return 0;
    return mb >= INT_MAX ? INT_MAX : static_cast<int>(mb);
}

// Runs a tool and traces it; its output is logged when it fails.
int run_traced(const std::vector<std::string>& argv, std::string& output, double timeout) {
    int exit_status = 0;
    int rc = run_tool(argv, output, timeout, exit_status);
    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + a;
    qemu_trace(line, rc ? (exit_status > 0 ? exit_status : rc) : 0, output);
    if (rc)
        log_line("Error in %s (%d):\n%s", line.c_str(), rc, output.c_str());
    return rc;
}

// The text read for a log: the first or the last limit bytes, a tail beginning at a line start.
void read_slot_log(const char* name, std::string& text, bool tail, unsigned limit) {
    text.clear();
    if (load_file_string(name, text, limit, tail) != 0)
        return;
    if (tail && limit > 115 && text.size() >= limit - 115) {
        size_t line_feed = text.find('\n');
        text = line_feed == std::string::npos ? "" : text.substr(line_feed + 1);
    }
}

// Whether dir's file system takes user extended attributes, tried on a file of its own there.
// A folder that cannot be tried is taken to have them: QEMU then says what fails.
bool user_xattrs_supported(const std::string& dir) {
    std::string probe = dir + "/.guestkeeper-xattr-probe";
    unlink(probe.c_str());
    unique_fd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return true;
    int result = fsetxattr(fd.get(), "user.guestkeeper.probe", "1", 1, 0);
    int error = errno;
    unlink(probe.c_str());
    return result == 0 || (error != ENOTSUP && error != EOPNOTSUPP);
}

}  // namespace

VBOX_VM::VBOX_VM() : cgroup_(CGROUP_CPU_CAP::for_this_process()), state_(powered_off_state()) {}

VBOX_VM::~VBOX_VM() {
    duty_cycle_.stop();
}

void VBOX_VM::say_once(bool& said, const char* what) {
    if (said)
        return;
    said = true;
    log_line("%s", what);
}

std::string VBOX_VM::machine_dir() const {
    std::string slot;
    const_cast<VBOX_VM*>(this)->get_slot_dir(slot);
    return slot + "/" + machine_base_name;
}

std::string VBOX_VM::machine_file() const {
    return machine_dir() + "/" + machine_base_name + ".qemu";
}

QEMU_RUN_FILES VBOX_VM::run_files() const {
    std::string slot;
    const_cast<VBOX_VM*>(this)->get_slot_dir(slot);
    QEMU_RUN_FILES f;
    f.pid_file = machine_dir() + "/qemu.pid";
    // Relative to the slot (QEMU starts there): a socket address holds only 107 bytes.
    f.monitor_socket = machine_base_name + "/qmp.sock";
    f.throttle_socket = machine_base_name + "/qmp-throttle.sock";
    f.log_file = slot + "/" + QEMU_LOG_FILE;
    f.console_file = slot + "/" + QEMU_CONSOLE_FILE;
    return f;
}

// --- context and host checks ------------------------------------------------------------------

int VBOX_VM::prepare_hypervisor_context() {
    hypervisor_install_dir.clear();
    // QEMU keeps nothing per user: the VM's folder in the slot is all it needs.
    hypervisor_home_dir.clear();
    std::string output;
    int rc = run_traced({QEMU_SYSTEM_PROGRAM, "--version"}, output, QEMU_TOOL_TIMEOUT);
    if (rc)
        return rc;
    int major = 0, minor = 0, micro = 0;
    if (!parse_qemu_version(output, major, minor, micro)) {
        log_line("ERROR: can't read the QEMU version in: %s", output.c_str());
        return ERR_NOT_FOUND;
    }
    hypervisor_version_text = "QEMU QMP Interface (Version: " + std::to_string(major) + "." +
                              std::to_string(minor) + "." + std::to_string(micro) + ")";
    // A QEMU built without seccomp refuses the option: asked once, with nothing started.
    int exit_status = 0;
    sandbox_available_ =
        run_tool({QEMU_SYSTEM_PROGRAM, "-sandbox", QEMU_SANDBOX, "-machine", "help"}, output,
                 QEMU_TOOL_TIMEOUT, exit_status) == 0;
    if (!sandbox_available_)
        log_line("NOTE: this QEMU has no seccomp sandbox (-sandbox); the VM runs without it.");
    return 0;
}

bool VBOX_VM::check_host_ready(std::string& message) {
    int major = 0, minor = 0, micro = 0;
    std::string version = hypervisor_version_text.substr(hypervisor_version_text.find('(') + 1);
    if (sscanf(version.c_str(), "Version: %d.%d.%d", &major, &minor, &micro) < 2 ||
        !qemu_version_supported(major, minor)) {
        log_line("WARNING: QEMU %d.%d.%d is too old: the QEMU backend needs %d.%d or later.", major,
                 minor, micro, QEMU_MIN_MAJOR, QEMU_MIN_MINOR);
        message = "QEMU is too old; please install QEMU " + std::to_string(QEMU_MIN_MAJOR) + "." +
                  std::to_string(QEMU_MIN_MINOR) + " or later.";
        return false;
    }
    std::string output;
    if (run_traced({QEMU_IMG_PROGRAM, "--version"}, output, QEMU_TOOL_TIMEOUT) != 0) {
        log_line("WARNING: qemu-img is missing: the QEMU backend needs it for the VM's disks.");
        message = "qemu-img (QEMU's disk image tool) is not installed.";
        return false;
    }
    std::string why;
    if (kvm_remembered_unusable(kvm_memory_file(), now_seconds(), why))
        log_line("NOTE: KVM could not run a VM on this host lately (%s): new VMs run under TCG.",
                 why.c_str());
    else if (kvm_usable(kvm_device, why))
        log_line("Detected: KVM hardware acceleration (%s)", kvm_device.c_str());
    else
        log_line(
            "NOTE: KVM is not usable (%s): the VM runs under TCG emulation, so this job "
            "will be slow.",
            why.c_str());
    return true;
}

void VBOX_VM::report_host_status() {}

bool VBOX_VM::remote_desktop_extension_present() {
    return true;  // VNC is part of QEMU
}

int VBOX_VM::find_guest_additions_image(std::string& /*path*/) {
    return ERR_NOT_FOUND;  // QEMU ships no guest additions
}

int VBOX_VM::find_default_bridge_interface(std::string& /*name*/) {
    return ERR_NOT_FOUND;  // user-mode networking has no bridge
}

int VBOX_VM::start_machine_frontend() {
    log_line("Starting a VM front-end is not available with this hypervisor (QEMU).");
    return QEMU_NOT_AVAILABLE;
}

// --- registration ------------------------------------------------------------------------------

int VBOX_VM::read_machine() {
    std::string text;
    if (load_file_string(machine_file().c_str(), text, 1 << 20) != 0 ||
        !machine_from_text(text, machine_))
        return ERR_NOT_FOUND;
    machine_read_ = true;
    return 0;
}

int VBOX_VM::check_registration() {
    // No registry: a VM exists when its machine file, written last when it is built, does.
    int rc = read_machine();
    if (rc == 0)
        open_floppy_channel();
    return rc;
}

void VBOX_VM::open_floppy_channel() {
    // The image of an earlier run, kept as it is: this run's data for the guest replaces the
    // host's half when the driver sends it.
    if (enable_floppyio && !floppy && !machine_.floppy.empty())
        floppy.reset(new FloppyIONS::FloppyIO(machine_.floppy.c_str(),
                                              FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEPDATA));
}

bool VBOX_VM::machine_file_exists() {
    // A machine file that check_registration could not read is rebuilt, not registered.
    return false;
}

int VBOX_VM::register_machine_file() {
    log_line("Register VM. (%s, slot#%d)", machine_base_name.c_str(), slot_number());
    machine_name = machine_base_name;
    return read_machine();
}

bool VBOX_VM::disk_already_known() {
    return false;  // no registry that could still hold the disk
}

int VBOX_VM::unregister_leftover_machine() {
    return 0;
}

int VBOX_VM::write_machine_file(const QEMU_MACHINE& m) {
    std::string path = machine_file();
    std::string temporary = path + ".new";
    unique_file f(open_file_retrying(temporary.c_str(), "w"));
    std::string text = machine_to_text(m);
    bool written = f && fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
                   fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
    if (!close_checked(f) || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        log_line("ERROR: can't write the machine file %s", path.c_str());
        remove(temporary.c_str());
        return ERR_FWRITE_FAILED;
    }
    machine_ = m;
    machine_read_ = true;
    return 0;
}

void VBOX_VM::choose_acceleration(QEMU_MACHINE& m) {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    std::string why;
    if (aid.vm_extensions_disabled) {
        log_line(
            "Hardware acceleration failed with previous execution. Disabling KVM for this "
            "VM: it runs under TCG emulation.");
        m.accel = "tcg";
    } else if (kvm_remembered_unusable(kvm_memory_file(), now_seconds(), why)) {
        log_line(
            "Using TCG emulation for VM: KVM could not run a VM on this host lately (%s); it "
            "is tried again after a day. This job will run slowly.",
            why.c_str());
        m.accel = "tcg";
    } else if (kvm_usable(kvm_device, why)) {
        log_line("Using KVM hardware acceleration for VM.");
        m.accel = "kvm";
    } else {
        log_line("Using TCG emulation for VM (KVM: %s); this job will run slowly.", why.c_str());
        m.accel = "tcg";
    }
}

int VBOX_VM::convert_to_qcow2(const std::string& from, const std::string& to) {
    // The job's images are VDI: the format is named, never guessed from the file's content.
    // A copy, because QEMU's VDI driver blocks snapshots even under a qcow2 overlay.
    std::string output;
    return run_traced({QEMU_IMG_PROGRAM, "convert", "-q", "-f", "vdi", "-O", "qcow2", from, to},
                      output, QEMU_CONVERT_TIMEOUT);
}

int VBOX_VM::add_port_forwards(QEMU_MACHINE& m) {
    if (pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.host_port = pf_host_port;
        pf.is_remote = false;
        if (pf.host_port == 0) {
            int rc = pick_free_port(false, pf.host_port);
            if (rc)
                return rc;
            pf_host_port = pf.host_port;
        }
        port_forwards.push_back(pf);
    }
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        log_line("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        QEMU_FORWARD f;
        f.host_port = pf.host_port;
        f.guest_port = pf.guest_port;
        f.remote = pf.is_remote;
        m.forwards.push_back(f);
    }
    return 0;
}

int VBOX_VM::add_remote_desktop(QEMU_MACHINE& m) {
    log_line("Enabling remote desktop for VM.");
    // Each start picks its port anew: the last run's goes back.
    release_port(remote_desktop_port);
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = 0;
        int rc = pick_free_port(false, port);
        if (rc)
            return rc;
        if (port >= VNC_FIRST_PORT) {
            remote_desktop_port = port;
            m.vnc_port = port;
            return 0;
        }
        release_port(port);
    }
    return ERR_BIND_FAILED;
}

// Memory, CPUs and acceleration.
void VBOX_VM::build_basics(QEMU_MACHINE& m) {
    m.name = machine_base_name;
    choose_acceleration(m);
    m.memory_mb = whole_megabytes(memory_size_mb);
    log_line("Setting Memory Size for VM. (%dMB)", m.memory_mb);
    m.cpus = cpu_count_text.empty() ? "1" : cpu_count_text;
    log_line("Setting CPU Count for VM. (%s)", m.cpus.c_str());
}

void VBOX_VM::build_controller(QEMU_MACHINE& m) {
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        log_line("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }
    if (vm_disk_controller_type == "ide" || vm_disk_controller_type == "IDE") {
        m.controller = "ide";
        return;
    }
    if (vm_disk_controller_type != "sata" && vm_disk_controller_type != "SATA")
        log_line(
            "The disk controller '%s' is not available with this hypervisor (QEMU); "
            "the VM's disks are on SATA (AHCI).",
            vm_disk_controller_type.c_str());
    m.controller = "sata";
}

void VBOX_VM::build_network(QEMU_MACHINE& m) {
    if (!enable_network) {
        log_line("Disabling VM Network Access.");
        return;
    }
    if (network_bridged_mode)
        say_once(said_no_bridge_,
                 "Bridged networking is not available with this hypervisor (QEMU); the VM "
                 "uses NAT.");
    log_line("Setting Network Configuration for NAT.");
    m.network = true;
    // Like a new VirtualBox VM, the cable starts disconnected; the first pass connects it.
    network_blocked = true;
}

// The job's disks as qcow2 copies in the VM's folder, and the image for the snapshots' memory.
int VBOX_VM::build_storage(QEMU_MACHINE& m, const std::string& slot, const std::string& dir) {
    int rc = 0;
    if (enable_isocontextualization) {
        log_line("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
        m.iso = slot + "/" + iso_image_file;
        if (enable_cache_disk) {
            log_line("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
            m.cache = dir + "/cache.qcow2";
            if ((rc = convert_to_qcow2(slot + "/" + cache_disk_file, m.cache)))
                return rc;
        }
    } else {
        log_line("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
        m.disk = dir + "/disk.qcow2";
        if ((rc = convert_to_qcow2(slot + "/" + disk_image_file, m.disk)))
            return rc;
    }
    // The snapshots' memory goes to an image of its own: an ISO-only job has no other.
    m.state = dir + "/vmstate.qcow2";
    std::string output;
    return run_traced({QEMU_IMG_PROGRAM, "create", "-q", "-f", "qcow2", m.state, "1M"}, output,
                      QEMU_TOOL_TIMEOUT);
}

int VBOX_VM::build_floppy(QEMU_MACHINE& m, const std::string& slot) {
    if (!enable_floppyio)
        return 0;
    floppy.reset(new FloppyIONS::FloppyIO(floppy_image_file.c_str(), 0));
    if (!floppy->ready()) {
        log_line("Creating virtual floppy image failed.");
        log_line("Error Code '%d' Error Message '%s'", floppy->errorCode,
                 floppy->errorText.c_str());
        return ERR_FWRITE_FAILED;
    }
    log_line("Adding virtual floppy disk drive to VM.");
    m.floppy = slot + "/" + floppy_image_file;
    return 0;
}

// Port forwards, the remote desktop and the shared folder.
int VBOX_VM::build_services(QEMU_MACHINE& m, const std::string& slot) {
    int rc = 0;
    if (enable_network && (rc = add_port_forwards(m)))
        return rc;
    if (enable_remotedesktop && (rc = add_remote_desktop(m)))
        return rc;
    if (enable_shared_directory) {
        log_line("Enabling shared directory for VM.");
        m.shared = slot + "/shared";
        if (!user_xattrs_supported(m.shared)) {
            log_line(
                "NOTE: the slot's file system keeps no user extended attributes: the guest's "
                "file owners and modes are kept in metadata files of the shared folder "
                "(QEMU's mapped-file model).");
            m.shared_model = "mapped-file";
        }
    }
    return 0;
}

int VBOX_VM::build_machine() {
    std::string slot;
    get_slot_dir(slot);
    log_line("Create VM. (%s, slot#%d)", machine_base_name.c_str(), slot_number());
    machine_name = machine_base_name;
    std::string dir = machine_dir();
    int rc = make_directory(dir.c_str());
    if (rc) {
        log_line("ERROR: can't create the VM's folder %s", dir.c_str());
        return rc;
    }
    // A machine file left from an earlier, unfinished build must not survive this one.
    remove(machine_file().c_str());

    QEMU_MACHINE m;
    build_basics(m);
    build_controller(m);
    build_network(m);
    if ((rc = build_storage(m, slot, dir)) || (rc = build_floppy(m, slot)) ||
        (rc = build_services(m, slot)))
        return rc;
    return write_machine_file(m);
}

int VBOX_VM::unregister_machine(bool delete_media) {
    log_line("Deregistering VM. (%s, slot#%d)", machine_name.c_str(), slot_number());
    // A QEMU still running from this folder would keep writing into it.
    kill_our_qemu();
    duty_cycle_.stop();
    cgroup_.remove();
    qmp_.close();
    std::string dir = machine_dir();
    log_line("Removing the VM's files. (%s)", dir.c_str());
    DIRECTORY_LISTER files(dir);
    std::string name;
    while (files.next_entry(name))
        remove_file_retrying((dir + "/" + name).c_str());
    // The lister skips names that begin with ".": a leftover ".new" goes by name.
    remove((machine_file() + ".new").c_str());
    rmdir(dir.c_str());
    if (delete_media && enable_floppyio) {
        log_line("Removing virtual floppy disk.");
        remove_file_retrying(floppy_image_file.c_str());
    }
    machine_read_ = false;
    return 0;
}

// --- logs --------------------------------------------------------------------------------------

int VBOX_VM::read_service_log(std::string& text, bool /*tail*/, unsigned /*limit*/) {
    text.clear();  // QEMU runs no service
    return 0;
}

int VBOX_VM::read_machine_log(std::string& text, bool tail, unsigned limit) {
    read_slot_log(QEMU_LOG_FILE, text, tail, limit);
    return 0;
}

int VBOX_VM::read_command_trace(std::string& text, bool tail, unsigned limit) {
    if (!path_exists(QEMU_TRACE_FILE))
        return ERR_NOT_FOUND;
    read_slot_log(QEMU_TRACE_FILE, text, tail, limit);
    return 0;
}

bool VBOX_VM::log_shows_accel_in_use() {
    // A KVM that cannot run the guest gives way to TCG within the start: no start fails for it.
    return false;
}

bool VBOX_VM::log_shows_host_out_of_memory() {
    // A QEMU process that vanished without a shutdown was killed on the host, most often by
    // the kernel's out-of-memory killer: the job resumes from its last checkpoint later.
    return lost_without_shutdown_ ||
           machine_log_text.find("cannot set up guest memory") != std::string::npos ||
           machine_log_text.find("Cannot allocate memory") != std::string::npos;
}

// --- throttles and counters ----------------------------------------------------------------

int VBOX_VM::set_network_cap(int /*kilobytes_per_second*/) {
    say_once(said_no_network_cap_,
             "Network throttle is not available with this hypervisor (QEMU): the guest's "
             "traffic is not limited.");
    return QEMU_NOT_AVAILABLE;
}

int VBOX_VM::read_bytes_sent(double& /*bytes*/) {
    say_once(said_no_byte_counters_,
             "Network byte counters are not available with this hypervisor (QEMU): no traffic "
             "totals are reported.");
    return QEMU_NOT_AVAILABLE;
}

int VBOX_VM::read_bytes_received(double& bytes) {
    return read_bytes_sent(bytes);
}

int VBOX_VM::lower_machine_priority() {
    return machine_pid == 0 ? 0 : set_threads_priority(machine_pid, 10);
}

int VBOX_VM::restore_machine_priority() {
    return machine_pid == 0 ? 0 : set_threads_priority(machine_pid, 0);
}

int VBOX_VM::set_cpu_cap(int percent) {
    log_line("Setting CPU throttle for VM. (%d%%)", percent);
    cpu_cap_percent_ = percent;
    return qmp_.connected() ? apply_cpu_cap() : 0;
}

int VBOX_VM::apply_cpu_cap() {
    int cpus = atoi(machine_.cpus.c_str());
    std::string cgroup_name = "quarn-qemu-" + machine_base_name;
    std::string why;
    if (cpu_cap_percent_ >= 100) {
        duty_cycle_.stop();
        if (cgroup_.active())
            cgroup_.apply(machine_pid, 100, cpus, cgroup_name, why);
        return 0;
    }
    if (!cgroup_refused_) {
        if (cgroup_.apply(machine_pid, cpu_cap_percent_, cpus, cgroup_name, why) == 0)
            return 0;
        cgroup_refused_ = true;
        log_line("CPU throttle by pausing the VM part of the time: %s.", why.c_str());
    }
    int rc =
        duty_cycle_.start(run_files().throttle_socket, cpu_cap_percent_, DUTY_CYCLE_PERIOD, why);
    if (rc)
        log_line("ERROR: can't throttle the VM's CPU: %s", why.c_str());
    return rc;
}

}  // namespace qemu
