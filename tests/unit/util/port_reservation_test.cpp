/*
 * Checks that a port is reserved by a file named after it, which starts with the holder's pid, so
 * that processes running side by side do not get the same one. Forked children play the other
 * jobs: while a holder lives its port is refused, and once it is dead its file is stale and can be
 * taken over or removed. The fixture points XDG_RUNTIME_DIR at a scratch folder before anything is
 * reserved, and children inherit that setting, so both sides see the same files.
 */
#include "util/port_reservation.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"
#include "util/network.h"

namespace {

using namespace sys_support;
using test_support::file_exists;
using test_support::ForkedChild;
using test_support::read_file;

// Reservations kept in a scratch folder of the test's own.
class PortReservation : public ::testing::Test {
  protected:
    ScratchDir scratch;
    // Must be declared after scratch, whose path it takes while being constructed.
    EnvOverride runtime_dir{"XDG_RUNTIME_DIR", scratch.path()};

    std::string file_of(int port) const {
        return port_reservation_folder() + "/" + std::to_string(port);
    }
};

// A child that reserves port, says whether it could, and holds it until it is killed.
class HOLDER {
  public:
    // Returns only after the child has tried to reserve, so the test starts with the outcome
    // settled: y, n, or 0 when no answer came.
    explicit HOLDER(int port) {
        if (pipe(ready_) != 0)
            return;
        child_.start([&] {
            char c = reserve_port(port) == 0 ? 'y' : 'n';
            (void)!write(ready_[1], &c, 1);
            pause();
            return 0;
        });
        if (read(ready_[0], &answer_, 1) != 1)
            answer_ = 0;
    }
    ~HOLDER() {
        close(ready_[0]);
        close(ready_[1]);
    }
    HOLDER(const HOLDER&) = delete;
    HOLDER& operator=(const HOLDER&) = delete;

    char answer() const { return answer_; }
    pid_t pid() const { return child_.pid(); }
    // SIGKILL leaves the child no chance to clean up, so its file stays behind. The wait is needed
    // too: an unreaped child keeps its pid and could pass for a live holder.
    void kill_hard() {
        kill(child_.pid(), SIGKILL);
        child_.wait();
    }

  private:
    ForkedChild child_;
    int ready_[2] = {-1, -1};
    char answer_ = 0;
};

TEST_F(PortReservation, OwnReservationIsHeldUntilReleased) {
    const int port = 41001;
    ASSERT_EQ(0, reserve_port(port));
    ASSERT_TRUE(file_exists(file_of(port)));
    // Position 0 means the text begins with the pid; the space after it keeps pid 12 from matching
    // a file that holds 123.
    EXPECT_EQ(0u, read_file(file_of(port)).find(std::to_string(getpid()) + " "));
    // The same process never gets one port twice: two services of one job would clash.
    EXPECT_EQ(ERR_FCNTL_FAILED, reserve_port(port));
    release_port(port);
    EXPECT_FALSE(file_exists(file_of(port)));
    EXPECT_EQ(0, reserve_port(port));
    release_port(port);
    release_port(port);  // holding none is nothing
}

TEST_F(PortReservation, LiveHoldersPortIsNeverTaken) {
    const int port = 41002;
    HOLDER other(port);
    ASSERT_EQ('y', other.answer());
    EXPECT_EQ(ERR_FCNTL_FAILED, reserve_port(port));
    // Another reservation's clean-up leaves a live holder's file alone.
    ASSERT_EQ(0, reserve_port(port + 1));
    EXPECT_TRUE(file_exists(file_of(port)));
    EXPECT_EQ(ERR_FCNTL_FAILED, reserve_port(port));
    release_port(port + 1);
}

// A restarted job's ports come from its checkpoint: one that another job took meanwhile is
// given up for a new pick, never shared.
TEST_F(PortReservation, RestartedJobReclaimsItsPortOnlyWhenNoOneElseHoldsIt) {
    const int taken = 41010, free_port = 41011;
    HOLDER other(taken);
    ASSERT_EQ('y', other.answer());
    int port = taken;
    // A refused reclaim also sets the caller's variable to 0, which stands for no port, so the
    // taken number is not carried on.
    EXPECT_FALSE(reclaim_port(port));
    EXPECT_EQ(0, port);
    port = free_port;
    EXPECT_TRUE(reclaim_port(port));
    EXPECT_EQ(free_port, port);
    EXPECT_EQ(ERR_FCNTL_FAILED, reserve_port(free_port)) << "the reclaimed port is held";
    port = 0;
    EXPECT_TRUE(reclaim_port(port)) << "no port is nothing to reclaim";
    release_port(free_port);
}

TEST_F(PortReservation, KilledHoldersReservationIsStaleAndTakenOverOrRemoved) {
    const int port = 41010;
    // One holder for each fate: 41010 is asked for again and taken over, 41011 is asked for by
    // nobody and goes in the clean-up that the same reserve_port call makes.
    HOLDER taken_over(port), removed(port + 1);
    ASSERT_EQ('y', taken_over.answer());
    ASSERT_EQ('y', removed.answer());
    taken_over.kill_hard();
    removed.kill_hard();
    ASSERT_TRUE(file_exists(file_of(port)));
    ASSERT_TRUE(file_exists(file_of(port + 1)));

    ASSERT_EQ(0, reserve_port(port));
    EXPECT_EQ(0u, read_file(file_of(port)).find(std::to_string(getpid()) + " "));
    EXPECT_FALSE(file_exists(file_of(port + 1)));
    release_port(port);
}

TEST_F(PortReservation, NormalExitRemovesItsFilesAndAQuickExitLeavesThemStale) {
    const int port = 41020;
    EXPECT_EQ(0, run_in_child([&] {
                  if (reserve_port(port) != 0)
                      return 1;
                  // A normal exit runs the exit-time clean-up; the child further down just returns
                  // and ends in _exit, which skips it.
                  exit(0);
              }));
    EXPECT_FALSE(file_exists(file_of(port)));

    EXPECT_EQ(0, run_in_child([&] { return reserve_port(port) == 0 ? 0 : 1; }));
    ASSERT_TRUE(file_exists(file_of(port)));  // run_in_child ends with _exit
    EXPECT_EQ(0, reserve_port(port));
    // A forked child's normal exit leaves its parent's reservation in place.
    EXPECT_EQ(0, run_in_child([]() -> int { exit(0); }));
    // The child inherits the parent's exit-time clean-up through fork, so that clean-up must act
    // only for the process that made the reservation.
    EXPECT_TRUE(file_exists(file_of(port)));
    release_port(port);
}

TEST_F(PortReservation, FolderThatIsNotTheUsersOwnIsNotUsed) {
    ScratchDir elsewhere;
    struct CASE {
        const char* what;
        bool link;
        mode_t mode;
    } cases[] = {{"a link to another folder", true, 0700}, {"open to others", false, 0733}};
    for (const CASE& c : cases) {
        std::string folder = port_reservation_folder();
        test_support::remove_tree(folder);
        if (c.link) {
            ASSERT_EQ(0, symlink(elsewhere.path().c_str(), folder.c_str())) << c.what;
        } else {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << c.what;
            // Sets the exact mode, because the umask cuts what mkdir is given: 0733 under a umask
            // of 022 would become 0711.
            ASSERT_EQ(0, chmod(folder.c_str(), c.mode)) << c.what;
        }
        // A fresh process per case, since the message is logged once per process and the second
        // case would otherwise find it already given.
        EXPECT_EQ(0, run_in_child([&] {
                      StderrCapture capture;
                      // Unguarded, as before: the job still gets its port.
                      int rc = reserve_port(41030) | reserve_port(41031);
                      std::string err = capture.text();
                      bool logged_once =
                          err.find("without reservations") != std::string::npos &&
                          err.find("without reservations") == err.rfind("without reservations");
                      return rc == 0 && logged_once ? 0 : 1;
                  }))
            << c.what;
        EXPECT_FALSE(file_exists(elsewhere.path() + "/41030")) << c.what;
        EXPECT_FALSE(file_exists(folder + "/41030")) << c.what;
        test_support::remove_tree(folder);
    }
}

TEST_F(PortReservation, PicksOfJobsStartingTogetherNeverMeet) {
    constexpr int JOBS = 8, PICKS = 16;
    int results[2];
    ASSERT_EQ(0, pipe(results));
    // The start gate: each job blocks on reading one byte, and the parent writes the eight bytes
    // only when all are forked, so that their picks can overlap.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<std::unique_ptr<ForkedChild>> jobs;
    for (int j = 0; j < JOBS; ++j)
        jobs.emplace_back(new ForkedChild([&] {
            char c;
            if (read(go[0], &c, 1) != 1)
                return 1;
            for (int i = 0; i < PICKS; ++i) {
                int port = 0;
                if (pick_free_port(false, port) != 0)
                    return 2;
                (void)!write(results[1], &port, sizeof port);
            }
            pause();  // holds its ports while the others pick
            return 0;
        }));
    close(go[0]);
    for (int j = 0; j < JOBS; ++j)
        (void)!write(go[1], "x", 1);
    close(go[1]);
    std::set<int> seen;
    // Counts to 8 * 16 = 128 instead of reading to the end of the pipe, which would not come while
    // the paused jobs hold its write end.
    for (int i = 0; i < JOBS * PICKS; ++i) {
        int port = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(results[0], &port, sizeof port));
        EXPECT_TRUE(seen.insert(port).second) << "port " << port << " given twice";
        EXPECT_TRUE(file_exists(file_of(port))) << port;
    }
    close(results[0]);
    close(results[1]);
}

}  // namespace
