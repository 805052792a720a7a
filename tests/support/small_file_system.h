// A small file system that can be filled up, for what must hold when the disk is full: a tmpfs
// mounted over a scratch folder for the life of the object. Mounting needs the right to mount
// (root); without it mounted() is false, the folder stays an ordinary one, and the test takes
// its other way to a failing write.
#pragma once

#include <sys/mount.h>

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

}  // namespace test_support
