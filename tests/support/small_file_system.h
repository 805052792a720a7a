// A small file system that can be filled up, for what must hold when the disk is full: a tmpfs
// mounted over a scratch folder for the life of the object. Mounting needs the right to mount
// (root); without it mounted() is false, the folder stays an ordinary one, and the test takes
// its other way to a failing write.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace test_support {

class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& folder, size_t bytes) : folder_(folder) {
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::string folder_;
    bool mounted_ = false;
};

// Writes the file at path until its file system takes no byte more. Files that exist keep the
// room left in their last block. false when the file cannot be made or the disk never fills.
inline bool fill_up(const std::string& path) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    setbuf(f, nullptr);
    static const char block[4096] = {};
    bool full = false;
    for (size_t chunk : {sizeof block, size_t{1}}) {
        for (int i = 0; i < (1 << 20); ++i) {
            if (fwrite(block, 1, chunk, f) != chunk) {
                full = errno == ENOSPC;
                clearerr(f);
                break;
            }
        }
    }
    fclose(f);
    return full;
}

// The bytes free to an ordinary user on the file system of folder, -1 when it cannot be told.
inline double free_bytes(const std::string& folder) {
    struct statvfs fs;
    return statvfs(folder.c_str(), &fs) == 0 ? double(fs.f_bavail) * double(fs.f_frsize) : -1;
}

// Gives path `bytes` of its file system (mode 0: as its content; FALLOC_FL_KEEP_SIZE: room kept
// beyond its end, which appends then use). false when it cannot.
inline bool allocate(const std::string& path, int mode, double bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && bytes > 0 && fallocate(fd, mode, 0, off_t(bytes)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Makes path take all but `left` bytes of the file system of its folder; false when it cannot.
inline bool take_room(const std::string& path, double left) {
    return allocate(path, 0, free_bytes(path.substr(0, path.rfind('/'))) - left);
}

// What the job logs of a host disk that fills under it.
const char DISK_FULL_NOTE[] = "NOTE: The host's disk is full: the hypervisor paused the VM.";
const char ROOM_AGAIN_NOTE[] = "NOTE: The host's disk has room again";
const char CHECKPOINT_SKIPPED_NOTE[] = "NOTE: Checkpoint skipped: the slot's disk has";

}  // namespace test_support
