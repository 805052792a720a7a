// Files the guest writes into "shared", of any content: the completion, temporary-exit and
// progress readers and the bounded reader under them must neither crash nor return what the
// file does not say. The input is the file's content; every reader is pointed at the same file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/guest_exchange.h"
#include "hypervisor/vbox_vm.h"
#include "quiet_log.h"
#include "support/scratch_files.h"

namespace {

constexpr size_t kLinePiece = 1023;          // longest line piece the readers take
constexpr size_t kTriggerLimit = 64 * 1024;  // what a trigger file may make us read

vboxmanage::VBOX_VM* vm = nullptr;
test_support::ScratchDir* work_dir = nullptr;  // removed at exit
int start_dir = -1;  // libFuzzer's own paths (corpus, artifacts) are relative to it

// Back to libFuzzer's directory first, so that the crash input is saved where it expects.
[[noreturn]] void fail() {
    if (start_dir >= 0 && fchdir(start_dir) != 0)
        abort();
    __builtin_trap();
}

// One line as the guest's line rule has it: up to and including its line break, at most
// kLinePiece bytes.
size_t line_length(const std::string& text, size_t pos) {
    size_t end = text.find('\n', pos);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    return std::min(stop - pos, kLinePiece);
}

// Whether the line's leading decimal integer (blanks and a sign allowed, anything after it
// ignored) is non-zero; text that is not a number counts as 0. Stops at a NUL as C text does.
bool leading_integer_nonzero(const std::string& line) {
    const char* p = line.c_str();
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (*p != '0')
            return true;
    }
    return false;
}

void write_guest_file(const uint8_t* data, size_t size) {
    FILE* f = fopen("shared/guest", "wb");
    if (!f)
        fail();
    if (size && fwrite(data, 1, size, f) != size)
        fail();
    fclose(f);
}

void check_bounded_reads(const std::string& content) {
    const size_t limits[] = {0, 1, 32, content.size(), 4096, 5000};
    for (size_t limit : limits) {
        for (bool tail : {false, true}) {
            std::string text;
            if (!read_guest_file("guest", text, limit, tail))
                fail();
            size_t start = tail && content.size() > limit ? content.size() - limit : 0;
            if (text != content.substr(start, limit))
                fail();
        }
    }
}

void check_trigger_readers(const std::string& content) {
    const bool has_two_lines = !content.empty() && line_length(content, 0) < content.size();
    std::string line1, line2, rest;
    if (!content.empty()) {
        size_t n1 = line_length(content, 0);
        line1 = content.substr(0, n1);
        if (has_two_lines) {
            size_t n2 = line_length(content, n1);
            line2 = content.substr(n1, n2);
            rest = content.substr(n1 + n2);
        }
    }

    for (bool notice_before : {false, true}) {
        int status = -7;
        bool notice = notice_before;
        std::string message = "stale";
        read_completion_file(status, notice, message, *vm);
        if (status != (leading_integer_nonzero(line1) ? 1 : 0))
            fail();
        bool want_notice = has_two_lines ? leading_integer_nonzero(line2) : notice_before;
        if (notice != want_notice)
            fail();
        if (content.size() <= kTriggerLimit && message != rest)
            fail();
        if (message.size() > kTriggerLimit)
            fail();
    }

    int delay = -7;
    bool notice = true;
    std::string message = "stale";
    read_temporary_exit_file(delay, notice, message, *vm);
    if (content.size() <= kTriggerLimit && message != rest)
        fail();
    // A first line this short holds no number that could overflow an int.
    if (line1.size() <= 10 && leading_integer_nonzero(line1) == (delay == 0))
        fail();
    if (!has_two_lines && !notice)
        fail();
}

void check_progress_reader() {
    double fraction = -3;
    read_fraction_done_file(fraction, *vm);
    // A NaN fails both comparisons.
    if (!(fraction >= 0 && fraction <= 1))
        fail();
}

}  // namespace

// Crash inputs go to the start directory even when a sanitizer stops us inside a reader: unless
// the command line names a place, the artifact prefix is made absolute.
void default_artifact_prefix(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0)
            return;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return;
    static std::string flag = std::string("-artifact_prefix=") + cwd + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(&flag[0]);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_target_log(argc, argv);
    default_artifact_prefix(argc, argv);
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    work_dir = new test_support::ScratchDir();
    atexit([] { delete work_dir; });
    if (start_dir < 0 || mkdir((*work_dir / "shared").c_str(), 0755))
        abort();
    vm = new vboxmanage::VBOX_VM();
    vm->completion_trigger_file = "guest";
    vm->temporary_exit_trigger_file = "guest";
    vm->fraction_done_filename = "guest";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers look in the current directory's "shared"; libFuzzer needs its own back.
    if (chdir(work_dir->path().c_str()) != 0)
        abort();
    write_guest_file(data, size);
    std::string content(reinterpret_cast<const char*>(data), size);
    if (!completion_file_present(*vm) || !temporary_exit_file_present(*vm))
        fail();
    check_bounded_reads(content);
    check_trigger_readers(content);
    check_progress_reader();
    if (fchdir(start_dir) != 0)
        abort();
    return 0;
}
