// A fresh temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Makes a uniquely named directory under /tmp and deletes the whole tree when the object goes out
// of scope, while the free functions write, read and probe files at paths built with operator/.
class TEMP_DIR {
  public:
    TEMP_DIR() {
        char pattern[] = "/tmp/quarn-client-test-XXXXXX";
        const char* p = mkdtemp(pattern);
        // An empty path records that mkdtemp failed, and the destructor then removes nothing.
        path_ = p ? p : "";
    }
    ~TEMP_DIR() {
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero keeps nftw walking even when an entry could not be removed.
        return 0;
    }
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}
