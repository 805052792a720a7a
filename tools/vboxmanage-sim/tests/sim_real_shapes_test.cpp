// The simulator's outputs next to the real tool's (tests/fixtures/vboxmanage-real): playing
// the version of a recorded output, it prints the same text, up to the names and values that
// belong to one host (marked here as they are replaced).
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "sim_fixture.h"

namespace {

// Reads a recorded output by its file name. GK_SOURCE_DIR has to be defined by the build as the
// root of the source tree, so the tests do not depend on the current folder.
std::string real(const std::string& name) {
    std::string text;
    sim::read_file(std::string(GK_SOURCE_DIR) + "/tests/fixtures/vboxmanage-real/" + name, text);
    return text;
}

// Every match of `pattern` in `text` replaced by `with`.
std::string masked(const std::string& text, const std::string& pattern, const std::string& with) {
    return std::regex_replace(text, std::regex(pattern), with);
}

// Finds the first line that holds the text and returns it without its line end; a missing text
// gives an empty string. On a last line with no newline, find returns npos and the huge count
// makes substr run to the end of the text.
std::string line_of(const std::string& text, const std::string& containing) {
    size_t at = text.find(containing);
    if (at == std::string::npos)
        return "";
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// Narrows the shared fixture to one VM called "vm". Its run, build and vm_log hide the base
// versions of the same names, so calls here give the bare output text and drop the exit status;
// the base ones need the Sim:: prefix.
class SimShapes : public sim_fixture::Sim {
  protected:
    // What one invocation printed.
    std::string run(const std::vector<std::string>& args) { return Sim::run(args).output; }
    // Replaces the whole plan, so directives of an earlier call are gone. The temporary stream is
    // closed at the end of the statement, which puts the text on disk before the next command
    // starts.
    void plan(const std::string& text) { std::ofstream(home + "/sim-plan.txt") << text; }
    // The script's one event is a power-off at 1000, far beyond the length of a test, so a started
    // VM stays up until it is told to stop. The disk file is written first because storageattach
    // is given its path.
    void build() {
        std::ofstream(slot + "/vm.vdi") << "at 1000 poweroff\n";
        run({"createvm", "--name", "vm", "--basefolder", slot, "--register"});
        run({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"});
        ASSERT_EQ(run({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0",
                       "--device", "0", "--type", "hdd", "--medium", slot + "/vm.vdi"}),
                  "");
    }
    std::string vm_log() { return Sim::vm_log("vm"); }
    // The log is written by the VM's own process, so the text may appear a little after startvm
    // returns; this polls for up to five seconds.
    bool log_holds(const std::string& text) {
        return sim_fixture::eventually([&] { return vm_log().find(text) != std::string::npos; });
    }
};

}  // namespace

TEST_F(SimShapes, VersionWithTheWarningsOfRealHosts) {
    plan("version 7.0.18r162988\nversion-warning logname\n");
    EXPECT_EQ(run({"--version"}), real("version-logname-warning-linux-v7.0.18.txt"));
    plan("version 5.2.6r120293\nversion-warning vboxdrv\n");
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The warning names the running kernel in brackets, which differs between this host and the
    // recorded one. Both names become "(KERNEL)" and the rest has to match to the letter.
    EXPECT_EQ(masked(run({"--version"}), std::string("\\(") + u.release + "\\)", "(KERNEL)"),
              masked(real("version-vboxdrv-warning-kernel-4.15.1-linux-v5.2.6.txt"),
                     "\\(4\\.15\\.1-2-ARCH\\)", "(KERNEL)"));
}

TEST_F(SimShapes, ExtensionPacksOfEachVersion) {
    const struct {
        const char* version;
        const char* fixture;
    } cases[] = {
        {"6.0.4r128413", "list-extpacks-oracle-vrdp-unknownhost-v6.0.4.txt"},
        {"7.2.6r172322", "list-extpacks-renamed-pack-no-vrde-linux-v7.2.6.txt"},
    };
    for (const auto& c : cases) {
        plan(std::string("version ") + c.version + "\n");
        // What the pack's description lists differs from one build to the next.
        EXPECT_EQ(masked(run({"list", "extpacks"}), "Description: +[^\n]*", "Description"),
                  masked(real(c.fixture), "Description: +[^\n]*", "Description"))
            << c.version;
    }
}

TEST_F(SimShapes, FailedStarts) {
    build();
    // This plan makes one start fail and leaves the VM powered off, so the cases below can start
    // from the same machine.
    plan("version 6.0.24r139119\nstart-fail 1 startvm => Power up failed\n");
    EXPECT_EQ(run({"startvm", "vm", "--type", "headless"}),
              masked(real("startvm-fail-terminated-unexpectedly-linux-v6.0.txt"), "macOS_Mojave_GE",
                     "vm"));
    // The real outputs of these hold the tool's standard error only.
    const struct {
        // A null output means that there is no recorded console text for the case; then the log
        // line alone is compared.
        const char* version;
        const char* message;
        const char* output;
        const char* log;
        const char* log_line;
    } cases[] = {
        {"6.0.24r139119",
         "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)",
         "startvm-headless-fail-vmx-all-disabled-linux-v6.0.txt",
         "vbox-log-excerpt-power-up-failed-vmx-all-disabled-linux-v6.0.txt", "Power up failed"},
        {"6.0.24r139119",
         "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\\nVirtualBox "
         "can't operate in VMX root mode. Please disable the KVM kernel extension, recompile "
         "your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)",
         "startvm-headless-fail-vmx-in-vmx-root-mode-kvm-linux-v6.0.txt",
         "vbox-log-excerpt-power-up-failed-vmx-in-vmx-root-mode-linux-v6.0.txt", "Power up failed"},
        {"6.1.50r161033", "VT-x is not available (VERR_VMX_NO_VMX)",
         "startvm-headless-fail-no-vmx-ubuntu-linux-v5.0.txt",
         "vbox-log-excerpt-no-vmx-power-up-failed-linux-v6.1.txt", "aText={VT-x"},
        {"7.2.6r172322",
         "Failed to launch the Remote Desktop Extension server (VERR_GENERAL_FAILURE)", nullptr,
         "vbox-log-excerpt-vrde-missing-power-up-failed-hrc-linux-v7.2.6.txt", "Power up failed"},
    };
    // The count "*" lets the error apply to any number of starts. The same VM is used for the four
    // cases, as none of these starts leaves it running.
    for (const auto& c : cases) {
        // The "\\n" inside a message reaches the plan file as a backslash and an n, which keeps
        // the directive on one line; the simulator turns it into a line break when it prints.
        plan(std::string("version ") + c.version + "\nstart-error * startvm => " + c.message +
             "\n");
        std::string output = run({"startvm", "vm", "--type", "headless"});
        if (c.output) {
            // The merged output begins with the progress line, which goes to standard output and
            // so is not in the recording. It is put in front of the recorded text here.
            EXPECT_EQ(output, "Waiting for VM \"vm\" to power on...\n" + real(c.output))
                << c.message;
        }
        // The log line as the real log has it, after its time stamp; component ids masked.
        std::string want = masked(line_of(real(c.log), c.log_line), "^[0-9:.]+ ", "");
        // Log lines start with an uptime stamp such as "00:00:01.234567 ", which differs from run
        // to run; the pattern removes it at the start of the line and nowhere else.
        std::string got = masked(line_of(vm_log(), c.log_line), "^[0-9:.]+ ", "");
        // The interface's id and the numeric status are the simulator's own.
        const char* own = "aIID=\\{[^}]*\\}|aResultDetail=-?[0-9]+";
        EXPECT_EQ(masked(got, own, "*"), masked(want, own, "*")) << c.message;
    }
}

// Starts the VM under the default version and changes the plan afterwards. Each later command is a
// new process that reads the plan again, so one running VM can be asked in the words of 6.1 and
// then of 4.2.
TEST_F(SimShapes, SessionLockedInTheWordsOfEachVersion) {
    build();
    ASSERT_NE(run({"startvm", "vm", "--type", "headless"}).find("successfully started"),
              std::string::npos);
    plan("version 6.1.50r161033\n");
    // The source line number in the error details belongs to one build of the real tool, so it is
    // masked on both sides.
    const char* line = "at line [0-9]+ of file";
    EXPECT_EQ(masked(run({"startvm", "vm"}), line, "at line N of file"),
              "Waiting for VM \"vm\" to power on...\n" +
                  masked(masked(real("startvm-error-session-locked-unixhost-v6.1.txt"),
                                "packer-virtualbox-iso-1663686568", "vm"),
                         line, "at line N of file"));
    plan("version 4.2.18r88780\n");
    // For 4.2 the one line that reports the lock is compared, not the whole output.
    EXPECT_EQ(line_of(run({"modifyvm", "vm", "--memory", "64"}), "is already locked"),
              masked(line_of(real("modifyvm-error-session-locked-unixhost-v4.2.txt"),
                             "is already locked"),
                     "packer-centos-6_4-64-hdp", "vm"));
}

TEST_F(SimShapes, MachineReadableStateWhereTheRealToolPutsIt) {
    build();
    // Gives the keys directly before and after VMState, joined by a blank. Values are cut off at
    // '=', so machines with different settings still compare equal. The loop starts at 1 and stops
    // short of the end so that both neighbours exist; without a match the result is empty.
    auto around_state = [](const std::string& info) {
        std::vector<std::string> keys;
        std::istringstream in(info);
        for (std::string line; std::getline(in, line);)
            keys.push_back(line.substr(0, line.find('=')));
        for (size_t i = 1; i + 2 < keys.size(); ++i)
            if (keys[i] == "VMState")
                return keys[i - 1] + " " + keys[i + 1];
        return std::string();
    };
    std::string before = run({"showvminfo", "vm", "--machinereadable"});
    EXPECT_EQ(
        around_state(before),
        around_state(real("showvminfo-machinereadable-poweroff-snapshot-lines-linux-v6.0.txt")));
    // Kept as the whole line, because the same string is compared again after the start to show
    // that the state change moved the stamp.
    std::string stamp = line_of(before, "VMStateChangeTime=");
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex("VMStateChangeTime=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{9}\"")))
        << stamp;
    // Puts a clear distance between the two state changes, so the stamps cannot be equal just
    // because the clock had hardly moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run({"startvm", "vm", "--type", "headless"});
    std::string running = run({"showvminfo", "vm", "--machinereadable"});
    EXPECT_NE(line_of(running, "VMStateChangeTime="), stamp);
    EXPECT_NE(running.find("\nVMState=\"running\"\n"), std::string::npos);
    EXPECT_NE(running.find("\nSessionName=\"headless\"\n"), std::string::npos);
    EXPECT_EQ(before.find("description="), std::string::npos);  // none when empty
}

TEST_F(SimShapes, VmLogsOfEachVersionAndHost) {
    build();
    const struct {
        const char* plan;
        const char* fixture;
    } cases[] = {
        {"version 5.2.18r124319\n", "vbox-log-failed-start-saved-state-invalid-linux-v5.2.18.txt"},
        {"version 6.1.50r161033\n", "vbox-log-poweroff-ubuntu-linux-v6.1.50.txt"},
        {"version 7.2.4r170995\ncrlf-logs\n", "vbox-log-crlf-windows-v7.2.4.txt"},
    };
    // The first line's shape: digits as 9, without the package suffix, host and build date.
    auto shape = [](std::string line) {
        line = masked(line, " [a-z]+\\.amd64 \\(.*\\)", "");
        line = masked(line, "_[A-Za-z]+ r", " r");
        return masked(line, "[0-9]", "9");
    };
    for (const auto& c : cases) {
        plan(c.plan);
        run({"startvm", "vm", "--type", "headless"});
        // "Package type:" is the last line of the header. Once it is there, the "Process ID: "
        // line before it is complete as well and the log can be measured.
        ASSERT_TRUE(log_holds("Package type:")) << c.plan;
        std::string got = vm_log(), want = real(c.fixture);
        auto count = [](const std::string& text, const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                ++n;
            return n;
        };
        bool crlf = std::string(c.plan).find("crlf") != std::string::npos;
        // With CRLF logs there must be as many "\r\n" as "\n", which means that no line ends in a
        // bare newline. Otherwise there must be no "\r\n" at all.
        EXPECT_EQ(count(got, "\r\n"), crlf ? count(got, "\n") : 0u) << c.plan;
        // The first line (stamped from 6.0 on) and the place of the host's "Process ID: ".
        EXPECT_EQ(shape(got.substr(0, got.find('\n'))), shape(want.substr(0, want.find('\n'))))
            << c.plan;
        // Counts the newlines before the text, which is the zero-based number of its line. The
        // text has to be in the log. The result is a double because EXPECT_NEAR compares doubles,
        // here allowing three lines of difference.
        auto lines_before = [](const std::string& log, const std::string& text) {
            return static_cast<double>(
                std::count(log.begin(), log.begin() + long(log.find(text)), '\n'));
        };
        EXPECT_NEAR(lines_before(got, "Process ID: "), lines_before(want, "Process ID: "), 3)
            << c.plan;
        // The next case needs a new VM process to write a log in its own version, and a VM that
        // still runs would refuse the start.
        run({"controlvm", "vm", "poweroff"});
    }
}

TEST_F(SimShapes, SnapshotTreeWithDescriptions) {
    build();
    const char* descriptions[] = {
        "Fresh install + patched + vboxguest-additions installed",
        "vboxguest-additions installed + screen set to 1440x900",
        "rtl88xxau module compiled + installed via dmks. Working OK.",
    };
    // Each snapshot becomes the child of the one before, which gives the nested tree of the
    // recording. The names must be "Snapshot 1" to "Snapshot 3" because they are compared as they
    // stand.
    for (int i = 0; i < 3; ++i)
        run({"snapshot", "vm", "take", "Snapshot " + std::to_string(i + 1), "--description",
             descriptions[i]});
    std::string human =
        real("showvminfo-human-poweroff-nested-snapshots-descriptions-linux-v6.1.txt");
    std::string tree = human.substr(human.find("   Name: Snapshot 1"));
    // The tree ends at the first blank line of the recorded report. The + 1 keeps the newline that
    // closes the last entry, since the listing ends with one too.
    tree.erase(tree.find("\n\n") + 1);
    const char* uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
    // Snapshot UUIDs differ on each side, so they are masked; indentation, names, descriptions and
    // the mark of the current snapshot are still compared.
    EXPECT_EQ(masked(run({"snapshot", "vm", "list"}), uuid, "UUID"), masked(tree, uuid, "UUID"));
}
