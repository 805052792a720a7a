/*
 * Checks how a failed VM start is sorted into temporary and final ends of the job. The tests fill
 * in a VBOX_VM by hand, pass it with a result code to classify_start_failure and inspect the row
 * that comes back. The log text that the classifier searches is the string placed in
 * machine_log_text, so a case is fully described by its result, that text and a few flags. Which
 * field of the row counts depends on its kind: a reason for temporary ends, a status for final
 * ones.
 */
#include "driver/start_failure.h"

#include <gtest/gtest.h>

#include "driver/tool_deaths.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "util/errors.h"

namespace {

TEST(StartFailure, FirstMatchingRowApplies) {
    // The value does not fit a signed int, so the cast turns it into -2147467259, the negative
    // form in which results are compared.
    const int generic = static_cast<int>(0x80004005u);
    // Rows that pair a specific result with a VERR_ text show that the result wins; the rows with
    // the generic result differ in their log alone, so there the log decides.
    struct {
        int result;
        const char* log;
        START_FAILURE_KIND kind;
        const char* reason;  // temporary rows
        int status;          // final rows
    } cases[] = {
        {VBOX_BRING_UP_ABANDONED, "", START_FAILURE_KIND::TEMPORARY,
         "VM environment needed to be cleaned up.", 0},
        {VBOX_REGISTRATION_UNKNOWN, "VERR_SVM_DISABLED", START_FAILURE_KIND::TEMPORARY,
         "VM Hypervisor did not report whether the VM is registered.", 0},
        {-149, "", START_FAILURE_KIND::TEMPORARY, "VM environment needed to be cleaned up.", 0},
        {-178, "", START_FAILURE_KIND::TEMPORARY, "Please upgrade QUARN to the latest version.", 0},
        // A tool that did not answer (a hung snapshot restore) keeps the VM for a later run.
        {ERR_TOOL_TIMEOUT, "VERR_NO_MEMORY", START_FAILURE_KIND::TEMPORARY,
         "VM job unmanageable, restarting later.", 0},
        // No process id in time: a final end with the hypervisor logs.
        {ERR_TIMEOUT, "", START_FAILURE_KIND::FINAL_WITH_LOGS, nullptr, -182},
        // The service gone during the build or the start is no failed restore.
        {HV_STATUS_RPC_UNAVAILABLE, "VERR_SVM_DISABLED", START_FAILURE_KIND::TEMPORARY,
         "VM Hypervisor service went away while the VM was started.", 0},
        // A tool that died, the first time in a row.
        {ERR_SIGNAL_CAUGHT, "VERR_VMX_NO_VMX", START_FAILURE_KIND::TEMPORARY_TOOL_DIED,
         "VM Hypervisor tool died while the VM was started.", 0},
        {ERR_SYSTEM_IO, "", START_FAILURE_KIND::TEMPORARY_TOOL_DIED,
         "VM Hypervisor tool died while the VM was started.", 0},
        {HV_STATUS_SESSION_LOCKED, "", START_FAILURE_KIND::TEMPORARY,
         "VM environment needed to be cleaned up.", 0},
        {generic, "... VERR_VMX_MSR_ALL_VMX_DISABLED ...", START_FAILURE_KIND::FINAL, nullptr,
         -148},
        {generic, "VERR_VMX_NO_VMX", START_FAILURE_KIND::FINAL, nullptr, generic},
        {generic, "VERR_VMX_IN_VMX_ROOT_MODE", START_FAILURE_KIND::TEMPORARY,
         "Forign VM Hypervisor locked hardware acceleration features.", 0},
        {generic, "VERR_NO_MEMORY", START_FAILURE_KIND::TEMPORARY,
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0},
        {generic, "nothing known", START_FAILURE_KIND::FINAL_WITH_LOGS, nullptr, generic},
        {-108, "", START_FAILURE_KIND::FINAL_WITH_LOGS, nullptr, -108},
    };
    for (const auto& c : cases) {
        vboxmanage::VBOX_VM vm;
        vm.machine_log_text = c.log;
        START_FAILURE row = classify_start_failure(c.result, vm);
        EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(c.kind)) << c.result << " " << c.log;
        // The field that does not belong to the kind is filler in the table (nullptr or 0) and is
        // left uncompared.
        if (c.kind == START_FAILURE_KIND::TEMPORARY ||
            c.kind == START_FAILURE_KIND::TEMPORARY_TOOL_DIED)
            EXPECT_STREQ(row.reason, c.reason) << c.result << " " << c.log;
        else
            EXPECT_EQ(row.status, c.status) << c.result << " " << c.log;
    }
}

TEST(StartFailure, AQemuJobsNotesNameQemu) {
    for (int result : {-182, static_cast<int>(0x80004005u)}) {
        vboxmanage::VBOX_VM vm;
        vm.hypervisor = "qemu";
        vm.machine_log_text = "VERR_NO_MEMORY";
        START_FAILURE row = classify_start_failure(result, vm);
        // Must stop the test on null, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(row.message, nullptr) << result;
        EXPECT_NE(std::string(row.message).find("NOTE: QEMU "), std::string::npos) << result;
        EXPECT_EQ(std::string(row.message).find("VirtualBox"), std::string::npos) << result;
    }
}

TEST(StartFailure, RpcFailureOfTheRestoreEndsTheJobKeepingTheVm) {
    vboxmanage::VBOX_VM vm;
    vm.machine_log_text = "VERR_SVM_DISABLED";  // the result decides before any log test
    // Without this flag the same result is a temporary end, as the table in the first test
    // expects.
    vm.restore_failed = true;
    START_FAILURE row = classify_start_failure(HV_STATUS_RPC_UNAVAILABLE, vm);
    EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(START_FAILURE_KIND::FINAL_KEEP_VM));
    EXPECT_EQ(row.status, -148);
}

TEST(StartFailure, OnlyARunOfDeadToolsEndsTheJob) {
    for (int code : {ERR_SIGNAL_CAUGHT, ERR_SYSTEM_IO}) {
        vboxmanage::VBOX_VM vm;
        for (int before = 0; before < TOOL_DEATHS_ENDING_THE_JOB; ++before) {
            START_FAILURE row = classify_start_failure(code, vm, before);
            // The third argument counts the deaths before this one, so this death is number before
            // + 1. With a limit of 3, before = 0 and 1 stay temporary and before = 2 ends the job.
            START_FAILURE_KIND expected = before + 1 < TOOL_DEATHS_ENDING_THE_JOB
                                              ? START_FAILURE_KIND::TEMPORARY_TOOL_DIED
                                              : START_FAILURE_KIND::FINAL_WITH_LOGS;
            EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(expected))
                << code << " after " << before;
            if (expected == START_FAILURE_KIND::FINAL_WITH_LOGS) {
                EXPECT_EQ(row.status, code);
            }
        }
    }
}

TEST(StartFailure, BiosNoteNamesTheErrorCode) {
    vboxmanage::VBOX_VM vm;
    vm.machine_log_text = "VERR_VMX_MSR_LOCKED_OR_DISABLED";
    // The result -1 stands in no row of the first table; the log text has to select the note.
    START_FAILURE row = classify_start_failure(-1, vm);
    ASSERT_NE(row.message, nullptr);
    std::string message = row.message;
    EXPECT_NE(message.find("    More information can be found here: http"), std::string::npos);
    // The expected last line is 47 characters long: 4 spaces, 12 for the label with its space, 30
    // for the name and the newline. A changed name needs a changed count.
    EXPECT_EQ(message.substr(message.size() - 47),
              "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n");
}

}  // namespace
