/*
 * Checks that opening, examining and deleting a name relative to a directory descriptor stays
 * below that directory and passes through no symbolic link, on a scratch tree with links planted
 * at several depths. The opening tests put their names through two openers of one signature, which
 * must agree. The final test covers another contract: links in a path are followed, but the path
 * is refused once it reaches one given folder. Each test builds its own tree, so what one deletes
 * cannot affect another.
 */
#include "util/path_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using namespace sys_support;

// A directory that another party fills: "in" holds real folders and files, and links planted
// at each component, to places inside and outside it.
struct PLANTED {
    ScratchDir dir;
    unique_fd in;

    PLANTED() {
        mkdir((dir / "in").c_str(), 0700);
        mkdir((dir / "in/sub").c_str(), 0700);
        mkdir((dir / "outside").c_str(), 0700);
        dir.write("outside/secret", "host");
        dir.write("in/file", "guest");
        dir.write("in/sub/file", "deep");
        symlink((dir / "outside").c_str(), (dir / "in/out").c_str());  // a folder elsewhere
        symlink("sub", (dir / "in/inner").c_str());                    // a folder inside
        symlink("file", (dir / "in/sub/link").c_str());                // a file inside
        symlink((dir / "outside/secret").c_str(), (dir / "in/sub/secret").c_str());
        // Nothing creates nowhere itself, so if it appears, a creation went through this link.
        symlink((dir / "nowhere").c_str(), (dir / "in/dangling").c_str());
        mkfifo((dir / "in/fifo").c_str(), 0600);
        // O_PATH gives a descriptor that only marks the place: calls can start from it, but it
        // cannot be read.
        in.reset(open((dir / "in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
};

using OPENER = int (*)(int, const std::string&, int, mode_t);

// Both resolvers, so that a kernel without openat2 gets what this one gets.
const struct {
    const char* name;
    OPENER open;
} resolvers[] = {{"openat2 where the kernel has it", open_beneath},
                 {"component walk", open_beneath_by_walk}};

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST(OpenBeneath, NoLinkAtAnyComponentAndNoWayOut) {
    PLANTED p;
    ASSERT_TRUE(p.in);
    // ELOOP marks a link met on the way, EXDEV a name that is absolute or climbs with "..", even
    // sub/../file, which would end on a file inside. Single dots and doubled slashes make no
    // difference.
    struct {
        const char* name;
        int error;  // 0: opens, with the content
        const char* content;
    } cases[] = {
        {"file", 0, "guest"},       {"sub/file", 0, "deep"},    {"./sub//file", 0, "deep"},
        {"out/secret", ELOOP, ""},  // a link as a folder, to one outside
        {"inner/file", ELOOP, ""},  // even one that stays inside
        {"sub/link", ELOOP, ""},    // a link as the last name
        {"sub/secret", ELOOP, ""},  {"dangling", ELOOP, ""},    {"../outside/secret", EXDEV, ""},
        {"sub/../file", EXDEV, ""}, {"/etc/passwd", EXDEV, ""}, {"", ENOENT, ""},
        {"missing", ENOENT, ""},    {"file/x", ENOTDIR, ""},
    };
    for (const auto& r : resolvers) {
        for (const auto& c : cases) {
            errno = 0;
            unique_fd fd(r.open(p.in.get(), c.name, O_RDONLY, 0));
            EXPECT_EQ(c.error == 0, static_cast<bool>(fd)) << r.name << ": " << c.name;
            if (fd) {
                EXPECT_EQ(c.content, read_all(fd.get())) << r.name << ": " << c.name;
                // The flags passed in are just O_RDONLY, so close-on-exec has to be added by the
                // opener.
                EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) << r.name << ": " << c.name;
            } else {
                EXPECT_EQ(c.error, errno) << r.name << ": " << c.name;
            }
        }
    }
}

TEST(OpenBeneath, CreationNeverGoesThroughALink) {
    PLANTED p;
    for (const auto& r : resolvers) {
        // O_CREAT with O_EXCL already refuses a last name that exists, even as a dangling link. In
        // out/new the folder part is the link, so there the opener itself must refuse.
        for (const char* name : {"dangling", "out/new", "sub/link"}) {
            unique_fd fd(r.open(p.in.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600));
            EXPECT_FALSE(fd) << r.name << ": " << name;
        }
        EXPECT_FALSE(path_exists((p.dir / "nowhere").c_str())) << r.name;
        EXPECT_FALSE(path_exists((p.dir / "outside/new").c_str())) << r.name;
        // Both openers work on the same tree and O_EXCL fails on an existing name, so each creates
        // its own: sub/new_a for open_beneath, sub/new_b for the walk.
        std::string name = std::string("sub/new_") + (r.open == open_beneath ? "a" : "b");
        unique_fd fd(r.open(p.in.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600));
        EXPECT_TRUE(fd) << r.name;
    }
}

TEST(OpenBeneath, LinksAreSeenAsThemselves) {
    PLANTED p;
    struct stat st;
    ASSERT_TRUE(stat_beneath(p.in.get(), "sub/secret", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_TRUE(stat_beneath(p.in.get(), "fifo", st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_TRUE(stat_beneath(p.in.get(), "sub/file", st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(stat_beneath(p.in.get(), "out/secret", st));

    std::string last;
    // Splits the name into a descriptor for sub and the last name, secret. That secret is a link
    // does not matter here, while a link in the folder part, as in out/secret below, gives no
    // descriptor.
    unique_fd parent = open_parent_beneath(p.in.get(), "sub/secret", last);
    ASSERT_TRUE(parent);
    EXPECT_EQ("secret", last);
    EXPECT_FALSE(open_parent_beneath(p.in.get(), "out/secret", last));
}

TEST(RemoveFileBeneath, DeletesTheEntryItselfAndNothingBehindALink) {
    PLANTED p;
    double start = now_seconds();
    EXPECT_EQ(0, remove_file_beneath(p.in.get(), "sub/secret"));  // the link, not its target
    EXPECT_EQ(0, remove_file_beneath(p.in.get(), "dangling"));
    EXPECT_EQ(0, remove_file_beneath(p.in.get(), "sub/file"));
    EXPECT_EQ(0, remove_file_beneath(p.in.get(), "missing"));
    EXPECT_EQ(ERR_UNLINK_FAILED, remove_file_beneath(p.in.get(), "out/secret"));
    EXPECT_EQ(ERR_UNLINK_FAILED, remove_file_beneath(p.in.get(), "../outside/secret"));
    EXPECT_LT(now_seconds() - start, 0.5) << "a refused name is not retried";
    // Three of the names above lead to this file: the deleted link sub/secret and the two refused
    // ones.
    EXPECT_EQ("host", test_support::read_file(p.dir / "outside/secret"));
    // Asked as links, since a check that follows links would report dangling as absent even if the
    // entry were still there.
    EXPECT_FALSE(is_symbolic_link((p.dir / "in/sub/secret").c_str()));
    EXPECT_FALSE(is_symbolic_link((p.dir / "in/dangling").c_str()));
    EXPECT_FALSE(path_exists((p.dir / "in/sub/file").c_str()));
}

}  // namespace

namespace {

// Every link followed, and the way refused wherever it reaches the avoided folder.
TEST(ResolvePathAvoiding, FollowsLinksAndRefusesTheAvoidedFolder) {
    ScratchDir scratch;
    char real[4096];
    // Expected paths are compared as text, so the base must not itself contain a link.
    ASSERT_NE(realpath(scratch.path().c_str(), real), nullptr);
    std::string dir = real;
    for (const char* folder : {"avoid", "avoid/in", "out", "out/deep"})
        ASSERT_EQ(mkdir((dir + "/" + folder).c_str(), 0700), 0);
    scratch.write("out/file", "x");
    // A relative target counts from the folder that holds the link: up in out/deep with ../..
    // leads to the scratch folder, so out/deep/up/to_out/file goes on through to_out to out/file.
    const std::pair<const char*, std::string> links[] = {
        {"to_out", "out"},
        {"to_avoid", dir + "/avoid"},
        {"to_in", "avoid/in"},
        {"back_out", "avoid/../out"},
        {"out/deep/up", "../.."},
        {"loop", "loop"},
        {"to_missing", "out/missing"},
    };
    for (const auto& link : links)
        ASSERT_EQ(symlink(link.second.c_str(), (dir + "/" + link.first).c_str()), 0);
    struct stat avoid;
    ASSERT_EQ(stat((dir + "/avoid").c_str(), &avoid), 0);
    // The last name may be missing, as with to_out/new, which resolves to out/new; a missing
    // folder before it is ENOENT.
    struct {
        std::string path;
        int error;  // 0: resolves to expected
        std::string expected;
    } cases[] = {
        {dir + "/out/file", 0, dir + "/out/file"},
        {dir + "/./out//deep/../file", 0, dir + "/out/file"},
        {dir + "/to_out/new", 0, dir + "/out/new"},
        {dir + "/out/deep/up/to_out/file", 0, dir + "/out/file"},
        {dir + "/to_missing", 0, dir + "/out/missing"},
        {dir + "/avoid", EXDEV, ""},
        {dir + "/avoid/in/file", EXDEV, ""},
        {dir + "/to_avoid/file", EXDEV, ""},
        {dir + "/to_in", EXDEV, ""},
        {dir + "/back_out/file", EXDEV, ""},  // the way passes through it
        {dir + "/loop", ELOOP, ""},
        {dir + "/missing/file", ENOENT, ""},
        {dir + "/out/file/more", ENOTDIR, ""},
    };
    for (const auto& c : cases) {
        // A marker to show that a refusal leaves the output argument untouched.
        std::string resolved = "unchanged";
        errno = 0;
        bool ok = resolve_path_avoiding(c.path, avoid, resolved);
        EXPECT_EQ(ok, c.error == 0) << c.path;
        if (c.error == 0) {
            EXPECT_EQ(resolved, c.expected) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
            EXPECT_EQ(resolved, "unchanged") << c.path;
        }
    }
}

}  // namespace
