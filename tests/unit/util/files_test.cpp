/*
 * Tries the file helpers on real files, mostly in a ScratchDir made for the one test: path
 * queries, retrying open and remove, copying, loading, atomic replacement, locks and directory
 * listing. Failures come from real obstacles such as missing folders, FIFOs, a file size limit or
 * a link to /dev/full. Code that may block or that changes process-wide settings goes through
 * run_in_child, and negative error codes are negated on the way back because an exit status has no
 * sign. Times taken around the retrying calls tell a refusal at once from a wait.
 */
#include "util/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"
#include "util/process.h"

namespace {

using namespace sys_support;

// Drops the file type and keeps the permission bits with setuid, setgid and sticky. It follows
// links, and gives 0 when stat fails, which matches none of the modes expected below.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for one scope.
struct ScopedUmask {
    // umask() can be read only by setting it, so the old value is taken from the same call that
    // installs the new one.
    explicit ScopedUmask(mode_t m) : old(umask(m)) {}
    ~ScopedUmask() { umask(old); }
    mode_t old;
};

TEST(FileQueries, KindsOfPaths) {
    ScratchDir dir;
    std::string file = dir.write("file", "x");
    std::string sub = dir / "sub";
    mkdir(sub.c_str(), 0700);
    symlink(sub.c_str(), (dir / "link_dir").c_str());
    symlink(file.c_str(), (dir / "link_file").c_str());
    symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());

    struct {
        const char* name;
        // A link to a folder exists but is not a directory here, so the link is not followed for
        // that question. It is followed for existence: the dangling link is a link, yet does not
        // exist.
        bool exists, directory, link;
    } cases[] = {
        {"file", true, false, false},     {"sub", true, true, false},
        {"link_dir", true, false, true},  {"link_file", true, false, true},
        {"dangling", false, false, true}, {"missing", false, false, false},
    };
    for (const auto& c : cases) {
        std::string p = dir / c.name;
        EXPECT_EQ(c.exists, path_exists(p.c_str())) << c.name;
        EXPECT_EQ(c.directory, is_directory(p.c_str())) << c.name;
        EXPECT_EQ(c.link, is_symbolic_link(p.c_str())) << c.name;
    }

    double size = -1;
    EXPECT_EQ(0, size_of_file(dir.write("five", "12345").c_str(), size));
    EXPECT_EQ(5, size);
    EXPECT_EQ(ERR_NOT_FOUND, size_of_file((dir / "missing").c_str(), size));
}

TEST(OpenFileRetrying, MissingFileForReadingFailsWithoutWaiting) {
    ScratchDir dir;
    double start = now_seconds();
    EXPECT_EQ(nullptr, open_file_retrying((dir / "missing").c_str(), "r"));
    EXPECT_EQ(nullptr, open_file_retrying((dir / "missing").c_str(), "rb"));
    // Far less than a retry wait, so a missing file is reported after the first attempt.
    EXPECT_LT(now_seconds() - start, 0.1);
}

TEST(OpenFileRetrying, OtherFailureCostsOneWaitOfAtMostASecond) {
    ScratchDir dir;
    double start = now_seconds();
    // The missing parent folder makes this fail as well, but an open for writing is given its one
    // retry.
    EXPECT_EQ(nullptr, open_file_retrying((dir / "no/such/dir/file").c_str(), "w"));
    EXPECT_LT(now_seconds() - start, 1.3);
}

// Nothing but a regular file is opened, and the refusal neither blocks (a FIFO without a peer)
// nor waits for a retry; for writing, a character device is still an output (/dev/null).
TEST(OpenFileRetrying, WhatIsNoRegularFileIsRefusedAtOnce) {
    ScratchDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    ASSERT_EQ(0, mkfifo((dir / "read_fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    ASSERT_EQ(0, symlink("/dev/null", (dir / "null").c_str()));
    struct {
        const char* name;
        const char* mode;
        bool opens;
    } cases[] = {
        {"fifo", "r", false},     {"fifo", "w", false}, {"read_fifo", "w", false},
        {"sub", "r", false},      {"sub", "w", false},  {"sub", "a", false},
        {"null", "r", false},     {"null", "w", true},  {"regular", "w", true},
        {"regular", "r+b", true},
    };
    // A reader on read_fifo: opening it for writing would succeed, but it is still no file.
    unique_fd reader(open((dir / "read_fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    // The order of the rows matters: "regular" is created by the "w" row and must be there for the
    // "r+b" row.
    for (const auto& c : cases) {
        std::string path = dir / c.name;
        int result = run_in_child([&] {
            alarm(5);  // a blocking open ends the child with SIGALRM
            double start = now_seconds();
            unique_file f(open_file_retrying(path.c_str(), c.mode));
            // The value 2 stands for too slow and matches neither 1 (opened) nor 0 (refused), so a
            // late answer fails the row even when it is the right one.
            if (now_seconds() - start > 0.1)
                return 2;
            return f ? 1 : 0;
        });
        EXPECT_EQ(c.opens ? 1 : 0, result) << c.name << " " << c.mode;
    }
}

// A non-blocking open fails on a regular file that another process holds a lease on; such a
// file still opens as before (the lease is broken as for any open).
TEST(OpenFileRetrying, RegularFileUnderALeaseStillOpens) {
    ScratchDir dir;
    std::string path = dir.write("leased", "x");
    // Carries one byte from the holder, 'y' or 'n', so that we do not open the file before the
    // lease is in place.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    // Empties the stdio buffers so the forked process does not start with a copy of pending test
    // output.
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        // The lease break's SIGIO ends the holder, which releases the lease.
        int fd = open(path.c_str(), O_RDONLY);
        // A read lease needs a descriptor opened for reading and is broken by an open for writing,
        // which is why the parent opens with "w".
        char c = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        sleep(30);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    close(ready[1]);
    // Not every file system grants leases. The holder is ended and reaped first, since GTEST_SKIP
    // returns from the test.
    if (c != 'y') {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no file leases here";
    }
    unique_file f(open_file_retrying(path.c_str(), "w"));
    EXPECT_TRUE(f);
    // The holder may already have died from SIGIO, but its pid cannot be reused until waitpid has
    // reaped it.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

TEST(OpenFileRetrying, DescriptorIsCloseOnExec) {
    ScratchDir dir;
    // "w" comes first because it creates the file that the reading modes need.
    for (const char* mode : {"w", "r", "a+", "rb"}) {
        unique_file f(open_file_retrying((dir / "f").c_str(), mode));
        ASSERT_TRUE(f) << mode;
        int flags = fcntl(fileno(f.get()), F_GETFD);
        // Without this flag the descriptor would stay open in programs that the process starts.
        EXPECT_TRUE(flags & FD_CLOEXEC) << mode;
    }
}

TEST(RemoveFileRetrying, MissingPathIsSuccess) {
    ScratchDir dir;
    EXPECT_EQ(0, remove_file_retrying((dir / "missing").c_str()));
}

TEST(RemoveFileRetrying, RemovesFilesAndDanglingLinks) {
    ScratchDir dir;
    std::string file = dir.write("file", "x");
    std::string dangling = dir / "dangling";
    symlink((dir / "nowhere").c_str(), dangling.c_str());
    EXPECT_EQ(0, remove_file_retrying(file.c_str()));
    // path_exists is false for a dangling link, so a removal that asked it first would take the
    // link for missing and leave it; hence the check with is_symbolic_link below.
    EXPECT_EQ(0, remove_file_retrying(dangling.c_str()));
    EXPECT_FALSE(path_exists(file.c_str()));
    EXPECT_FALSE(is_symbolic_link(dangling.c_str()));
}

TEST(RemoveFileRetrying, UndeletablePathGivesUpAfterAboutFiveSeconds) {
    ScratchDir dir;
    // unlink() refuses a directory, even for root.
    std::string sub = dir / "sub";
    mkdir(sub.c_str(), 0700);
    // Cleared first, so the name found afterwards must come from this call.
    quarn_failed_file[0] = '\0';
    double start = now_seconds();
    EXPECT_EQ(ERR_UNLINK_FAILED, remove_file_retrying(sub.c_str()));
    double took = now_seconds() - start;
    // The lower bound shows that the retries really went on; the upper one is wide to allow for a
    // slow machine.
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(sub, quarn_failed_file);
}

TEST(MakeDirectory, Cases) {
    ScratchDir dir;
    mkdir((dir / "existing").c_str(), 0700);
    dir.write("regular", "x");
    symlink((dir / "existing").c_str(), (dir / "link_dir").c_str());
    struct {
        const char* name;
        // An existing folder counts as success, but a link to one does not, although mkdir() fails
        // with EEXIST for both. The last row shows that missing parents are not created.
        int result;
    } cases[] = {
        {"new", 0},
        {"existing", 0},
        {"regular", ERR_MKDIR_FAILED},
        {"link_dir", ERR_MKDIR_FAILED},
        {"missing/child", ERR_MKDIR_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, make_directory((dir / c.name).c_str())) << c.name;
    }
    EXPECT_TRUE(is_directory((dir / "new").c_str()));
}

TEST(MakeDirectory, Mode0771WhateverTheUmaskWhichStaysAsItWas) {
    ScratchDir dir;
    // This mask would cut 0771 down to 0700 if the mode were left to mkdir() alone.
    ScopedUmask mask(077);
    ASSERT_EQ(0, make_directory((dir / "d").c_str()));
    EXPECT_EQ(0771u, mode_of(dir / "d"));
    // umask() returns the mask in force, and passing the same value leaves it unchanged.
    EXPECT_EQ(077u, umask(077));
}

TEST(CopyFile, ContentAndMode) {
    ScratchDir dir;
    // Under this mask a newly created file gets at most 0700, so the group and other bits expected
    // below have to be set explicitly by the copy.
    ScopedUmask mask(077);
    std::string big(200000, '\0');
    // Steps of 7 run through all 256 byte values, starting with NUL. The 200000 bytes make three
    // full 64 KiB blocks and a rest of 3392, so a short last block is covered too.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    struct {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0644},
        {"small", "hello\n", 0755},
        {"big", big, 0640},  // several 64 KiB blocks, NUL bytes inside
    };
    for (const auto& c : cases) {
        std::string from = dir.write(c.name, c.content);
        // chmod() is not subject to the umask, so the source gets exactly the mode of the row.
        chmod(from.c_str(), c.mode);
        std::string to = dir / (std::string(c.name) + ".copy");
        EXPECT_EQ(0, copy_file(from.c_str(), to.c_str())) << c.name;
        EXPECT_EQ(c.content, test_support::read_file(to)) << c.name;
        EXPECT_EQ(c.mode, mode_of(to)) << c.name;
    }
}

TEST(CopyFile, LinkSourceGivesTheTargetsMode) {
    ScratchDir dir;
    std::string target = dir.write("target", "data");
    chmod(target.c_str(), 0600);
    symlink(target.c_str(), (dir / "link").c_str());
    ASSERT_EQ(0, copy_file((dir / "link").c_str(), (dir / "copy").c_str()));
    EXPECT_EQ("data", test_support::read_file(dir / "copy"));
    // A symbolic link's own mode is normally 0777 on Linux, so 0600 must come from the file behind
    // it.
    EXPECT_EQ(0600u, mode_of(dir / "copy"));
}

TEST(CopyFile, Failures) {
    ScratchDir dir;
    std::string src = dir.write("src", "data");
    std::string sub = dir / "sub";
    mkdir(sub.c_str(), 0700);
    EXPECT_EQ(ERR_FOPEN_FAILED, copy_file((dir / "missing").c_str(), (dir / "x").c_str()));
    // The destination must not appear when the source cannot be opened, as an empty file there
    // could pass for a copy.
    EXPECT_FALSE(path_exists((dir / "x").c_str()));
    EXPECT_EQ(ERR_FOPEN_FAILED, copy_file(src.c_str(), (dir / "no/dir/x").c_str()));
    // A directory is no file: a failure, not an empty copy.
    EXPECT_EQ(ERR_FOPEN_FAILED, copy_file(sub.c_str(), (dir / "y").c_str()));
    EXPECT_FALSE(path_exists((dir / "y").c_str()));
}

TEST(CopyFile, ShortWriteIsReportedAndModeStillCopied) {
    ScratchDir dir;
    std::string src = dir.write("src", std::string(300000, 'a'));
    chmod(src.c_str(), 0604);
    std::string dst = dir / "dst";
    int result = run_in_child([&] {
        // Going over the size limit raises SIGXFSZ, which ends the process by default; ignored, it
        // lets the write fail with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        // The 300000 bytes of the source pass the limit of 100000 part way. The hard limit is
        // lowered too and could not be raised again without privilege, another reason for the
        // separate process.
        setrlimit(RLIMIT_FSIZE, &limit);
        return -copy_file(src.c_str(), dst.c_str());
    });
    EXPECT_EQ(-ERR_FWRITE_FAILED, result);
    EXPECT_EQ(0604u, mode_of(dst));
}

TEST(LoadFile, MaxLenAndTail) {
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    std::string p = dir.write("f", content);
    struct {
        // 0 means no limit, and a limit equal to or above the 1000 bytes gives the whole file.
        // With 100, tail picks the last 100, from index 900, instead of the first.
        unsigned max_len;
        bool tail;
        std::string expected;
    } cases[] = {
        {0, false, content},
        {0, true, content},
        {100, true, content.substr(900)},
        {100, false, content.substr(0, 100)},
        {1000, true, content},
        {5000, true, content},
    };
    for (const auto& c : cases) {
        // Old text shows that loading replaces the string and does not append to it.
        std::string text = "old";
        EXPECT_EQ(0, load_file_string(p.c_str(), text, c.max_len, c.tail)) << c.max_len;
        EXPECT_EQ(c.expected, text) << c.max_len << " tail " << c.tail;

        char* block = nullptr;
        // The block comes back terminated, so it can be read as a C string, and it belongs to the
        // caller, who releases it with free().
        ASSERT_EQ(0, load_file_alloc(p.c_str(), &block, c.max_len, c.tail));
        EXPECT_EQ(c.expected, std::string(block)) << c.max_len << " tail " << c.tail;
        free(block);
    }
}

TEST(LoadFile, Failures) {
    ScratchDir dir;
    std::string text = "old";
    EXPECT_EQ(ERR_NOT_FOUND, load_file_string((dir / "missing").c_str(), text));
    // The string is emptied on failure too, so a caller does not go on with old content.
    EXPECT_EQ("", text);

    // A socket exists for stat() but cannot be opened, even by root.
    std::string sock_path = dir / "sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(ERR_FOPEN_FAILED, load_file_string(sock_path.c_str(), text));
    close(fd);

    // A FIFO without a writer is refused, not waited on.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(-ERR_FOPEN_FAILED, run_in_child([&] {
        alarm(5);
        std::string content;
        return -load_file_string(fifo.c_str(), content);
    }));
}

// The file is replaced whole or not at all; the temporary name holds nothing afterwards unless
// something that is not ours stood there.
TEST(WriteFileAtomically, ReplacesWholeOrLeavesTheOldFile) {
    struct {
        const char* name;
        // A link from f.new to /dev/full lets the open succeed and the write fail with ENOSPC,
        // while a folder at f.new already fails the open with EISDIR. That folder is not ours, so
        // it is the one case where the temporary name is still taken afterwards.
        std::function<void(const ScratchDir&)> spoil;  // makes one step fail
        int result;
        int error;
        bool temporary_left;
    } cases[] = {
        {"written", [](const ScratchDir&) {}, 0, 0, false},
        {"no room",
         [](const ScratchDir& d) { ASSERT_EQ(0, symlink("/dev/full", (d / "f.new").c_str())); },
         ERR_FWRITE_FAILED, ENOSPC, false},
        {"not openable",
         [](const ScratchDir& d) { ASSERT_EQ(0, mkdir((d / "f.new").c_str(), 0700)); },
         ERR_FOPEN_FAILED, EISDIR, true},
        {"not renamable",
         [](const ScratchDir& d) {
             // The old file gives way to a folder with something in it, which rename() cannot
             // replace with a file. The error must still be EISDIR after the temporary has been
             // cleaned up.
             ASSERT_EQ(0, unlink((d / "f").c_str()));
             ASSERT_EQ(0, mkdir((d / "f").c_str(), 0700));
             d.write("f/inside", "x");
         },
         ERR_RENAME_FAILED, EISDIR, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        dir.write("f", "old");
        c.spoil(dir);
        int error = 0;
        std::string path = dir / "f", temporary = dir / "f.new";
        EXPECT_EQ(c.result,
                  write_file_atomically(path.c_str(), temporary.c_str(), "new\n", true, error))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        struct stat st;
        EXPECT_EQ(c.temporary_left, lstat(temporary.c_str(), &st) == 0) << c.name;
        // In the rename case f is a folder by now, so there is no old text to compare.
        if (c.result == 0) {
            EXPECT_EQ("new\n", dir.read("f")) << c.name;
        } else if (c.result != ERR_RENAME_FAILED) {
            EXPECT_EQ("old", dir.read("f")) << c.name;
        }
    }
}

TEST(WriteRecordAtomically, WholeRecordUnderItsNameOrTheOldOne) {
    ScratchDir dir;
    int error = 0;
    EXPECT_EQ(0, write_record_atomically(dir / "r", "first\n", error));
    EXPECT_EQ(0, write_record_atomically(dir / "r", "second\n", error));
    EXPECT_EQ("second\n", dir.read("r"));
    EXPECT_FALSE(path_exists((dir / "r.new").c_str()));

    // The record's temporary name is its own name with .new added, so this link sends the third
    // write to the full device.
    ASSERT_EQ(0, symlink("/dev/full", (dir / "r.new").c_str()));
    EXPECT_EQ(ERR_FWRITE_FAILED, write_record_atomically(dir / "r", "third\n", error));
    EXPECT_EQ(ENOSPC, error);
    EXPECT_EQ("second\n", dir.read("r"));

    // A plain name is a record of the working folder, which is synced then.
    EXPECT_EQ(ERR_FOPEN_FAILED, write_record_atomically(dir / "gone/r", "x", error));
    int dot = error;
    EXPECT_EQ(0, sync_parent_directory("plain_name", dot));
}

TEST(RemoveRecords, RemovesWhatIsThereAndIgnoresWhatIsNot) {
    ScratchDir dir;
    dir.write("a", "x");
    dir.write("c", "x");
    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    // b was not written and stands between the other two, so stopping at the first missing name
    // would leave c behind.
    EXPECT_EQ(0, remove_records({a.c_str(), b.c_str(), c.c_str()}));
    EXPECT_FALSE(path_exists(a.c_str()));
    EXPECT_FALSE(path_exists(c.c_str()));
}

TEST(LoadFile, StringStopsAtFirstNul) {
    ScratchDir dir;
    // The length is given because a string built from the literal alone would already end at the
    // NUL, and the file would not hold the last two letters.
    std::string p = dir.write("f", std::string("ab\0cd", 5));
    std::string text;
    EXPECT_EQ(0, load_file_string(p.c_str(), text));
    EXPECT_EQ("ab", text);
}

TEST(LockFileHandle, ExclusiveBetweenProcessesUntilHolderExits) {
    ScratchDir dir;
    std::string path = dir / "lockfile";
    // The lock is held by another process, since fcntl() locks do not conflict within one process.
    // Its answer is awaited first, or we might get the lock before it does.
    LockHolder holder(path, false);
    ASSERT_EQ('y', holder.answer());

    LOCK_FILE_HANDLE lock;
    EXPECT_EQ(ERR_FCNTL_FAILED, lock.acquire(path.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_GE(lock.fd.get(), 0);  // kept for the next attempt

    holder.let_go();
    // The same handle tries again, with the descriptor it kept from the refused attempt.
    EXPECT_EQ(0, lock.acquire(path.c_str()));
    EXPECT_TRUE(lock.locked);

    // Gives up the lock, closes the descriptor and removes the file, which is why it needs the
    // path again.
    EXPECT_EQ(0, lock.release(path.c_str()));
    EXPECT_EQ(-1, lock.fd.get());
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(path_exists(path.c_str()));
}

TEST(LockFileHandle, OpenFailure) {
    ScratchDir dir;
    LOCK_FILE_HANDLE lock;
    EXPECT_EQ(ERR_OPEN_FAILED, lock.acquire((dir / "no/dir/lock").c_str()));
    // Unlike a refused lock, a failed open leaves no descriptor to keep for another attempt.
    EXPECT_EQ(-1, lock.fd.get());
}

TEST(DirectoryLister, SkipsDotNames) {
    ScratchDir dir;
    dir.write("a", "");
    dir.write(".hidden", "");
    dir.write("b.txt", "");
    mkdir((dir / "sub").c_str(), 0700);
    DIRECTORY_LISTER lister(dir.path());
    std::vector<std::string> names;
    std::string name;
    while (lister.next_entry(name))
        names.push_back(name);
    // The system lists a folder in no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a", "b.txt", "sub"}), names);
    // Asking again after the end keeps giving false and does not start over.
    EXPECT_FALSE(lister.next_entry(name));

    // The constructor returns no error, so a folder that cannot be opened looks like an empty one.
    DIRECTORY_LISTER missing(dir / "missing");
    EXPECT_FALSE(missing.next_entry(name));
}

TEST(MakeAbsolutePath, CurrentDirectoryPlusName) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char out[4096];
    make_absolute_path("", out);
    // An empty name gives the current folder itself, without a slash at the end.
    EXPECT_STREQ(cwd, out);
    make_absolute_path("shared/x", out);
    EXPECT_EQ(std::string(cwd) + "/shared/x", out);
}

}  // namespace
