/*
 * Creates the memory shared with the job, either as a System V segment or as a mapped file in the
 * slot, and removes it again. A forked guard process waits on a pipe in case the client dies
 * first: one byte means the client has done the removal, end of file means the guard must do it.
 * shmid_ is -1 for a mapped file, and this tells the two kinds apart. Both create methods begin
 * with remove(), so an object holds at most one block, and start_guard has to follow them.
 */
#include "shared_block.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "util/errors.h"

SHARED_BLOCK::~SHARED_BLOCK() {
    remove();
}

int SHARED_BLOCK::create_system_v(std::string& error) {
    remove();
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> dist(0x10000, 0x7fffffff);
    for (int attempt = 0; attempt < 100; attempt++) {
        int key = dist(gen);
        // IPC_EXCL makes a key already in use fail with EEXIST instead of joining a foreign
        // segment; another key is then drawn. The range leaves out 0, which is IPC_PRIVATE and
        // here means no key.
        int id = shmget(key, sizeof(CLIENT_SHM), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno == EEXIST)
                continue;
            error = std::string("shmget: ") + strerror(errno);
            return ERR_SHMGET_FAILED;
        }
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            error = std::string("shmat: ") + strerror(errno);
            // The members are not set yet, so remove() would not know of this segment.
            shmctl(id, IPC_RMID, nullptr);
            return ERR_SHMAT_FAILED;
        }
        key_ = key;
        shmid_ = id;
        block_ = static_cast<CLIENT_SHM*>(p);
        clear();
        return 0;
    }
    error = "shmget: no free key found";
    return ERR_SHMGET_FAILED;
}

int SHARED_BLOCK::create_file(const std::string& slot_dir, std::string& error) {
    remove();
    std::string path = slot_dir + "/quarn_mmap_file";
    // O_NOFOLLOW makes the open fail on a symbolic link, instead of emptying the file it points
    // to.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "can't create " + path + ": " + strerror(errno);
        return ERR_SHMGET_FAILED;
    }
    // The file is empty at this point, and touching a mapped page beyond its end would raise
    // SIGBUS.
    if (ftruncate(fd, sizeof(CLIENT_SHM)) != 0) {
        error = "can't size " + path + ": " + strerror(errno);
        close(fd);
        unlink(path.c_str());
        return ERR_SHMGET_FAILED;
    }
    void* p = mmap(nullptr, sizeof(CLIENT_SHM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) {
        error = "can't map " + path + ": " + strerror(errno);
        unlink(path.c_str());
        return ERR_SHMGET_FAILED;
    }
    file_path_ = path;
    block_ = static_cast<CLIENT_SHM*>(p);
    clear();
    return 0;
}

int SHARED_BLOCK::start_guard(std::string& error) {
    if (!block_ || guard_pid_ > 0)
        return 0;
    int fds[2];
    // Close-on-exec keeps a job started later from holding the write end, which would hide the
    // client's death from the guard.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return ERR_FORK_FAILED;
    }
    // Everything the guard needs is prepared before fork.
    const int shmid = shmid_;
    const std::string path = file_path_;
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return ERR_FORK_FAILED;
    }
    if (pid == 0) {
        // The guard outlives a terminal interrupt aimed at the whole process group; the
        // client handles those itself and tells the guard when the block is gone.
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        // With its own copy of the write end open, the guard would never see end of file.
        close(fds[1]);
        // Hold none of the client's streams: whoever reads its output sees the end of it
        // when the client ends, not when the guard does.
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2 && null_fd >= 0; fd++)
            dup2(null_fd, fd);
        long max_fd = sysconf(_SC_OPEN_MAX);
        // Closes the other inherited descriptors but keeps the pipe. An unknown or very large
        // limit falls back to 1024.
        for (int fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 1024); fd++)
            if (fd != fds[0])
                close(fd);
        char c;
        ssize_t n;
        do {
            n = read(fds[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
            if (!path.empty())
                unlink(path.c_str());
        }
        // _exit skips the flush of stdio buffers copied by fork, so the client's pending output is
        // not written twice.
        _exit(0);
    }
    close(fds[0]);
    guard_fd_ = fds[1];
    guard_pid_ = pid;
    return 0;
}

void SHARED_BLOCK::stop_guard() {
    if (guard_pid_ <= 0)
        return;
    char c = 'x';
    ssize_t n;
    do {
        n = write(guard_fd_, &c, 1);
    } while (n < 0 && errno == EINTR);
    close(guard_fd_);
    guard_fd_ = -1;
    // Collects the guard so that no zombie stays behind.
    while (waitpid(guard_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_pid_ = -1;
}

void SHARED_BLOCK::clear() {
    if (block_)
        memset(static_cast<void*>(block_), 0, sizeof(CLIENT_SHM));
}

void SHARED_BLOCK::remove() {
    if (block_) {
        if (shmid_ >= 0) {
            shmdt(block_);
            // A segment marked for removal lives on until the last process detaches, so a job
            // still attached keeps its memory.
            shmctl(shmid_, IPC_RMID, nullptr);
        } else {
            munmap(block_, sizeof(CLIENT_SHM));
            unlink(file_path_.c_str());
        }
    }
    // Told only now, after the removal: until then a killed client still leaves the removal
    // to the guard.
    stop_guard();
    // With the members reset, a second call does nothing, as when the destructor follows an
    // explicit removal.
    block_ = nullptr;
    shmid_ = -1;
    key_ = 0;
    file_path_.clear();
}

// Looks the key up in the kernel's segment list, where it is the first column. Returns false as
// well when the list can't be read.
bool system_v_segment_exists(int key) {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long k = 0;
        if (fields >> k && static_cast<int>(k) == key)
            return true;
    }
    return false;
}
