// Files and throw-away folders for tests and benchmarks: the one scratch folder that every test
// program uses, and the small file helpers that go with it.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The whole file, or an empty text when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's content with text; false when it cannot be written.
inline bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The same, then the given permission bits (for example 0755 for a script).
inline bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    return write_file(path, text) && chmod(path.c_str(), mode) == 0;
}

// Something exists at path (a link counts by what it points to).
inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Removes a file or a folder with everything in it; links are removed, never followed.
inline void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    remove_tree(path + "/" + name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A fresh folder under /tmp, removed with everything in it when the object ends. Entered, it is
// also the current directory for its life, and the previous one is restored before the removal.
class ScratchDir {
  public:
    // beside: the current directory stays what it is; entered: the folder becomes it.
    enum Use { beside, entered };

    explicit ScratchDir(Use use = beside) {
        char pattern[] = "/tmp/gk-test-XXXXXX";
        // Never fall back to another folder: a test would then write where it must not.
        if (!mkdtemp(pattern))
            fail("cannot make a scratch folder");
        path_ = pattern;
        if (use == entered) {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                fail("cannot read the current directory");
            old_cwd_ = cwd;
            if (chdir(path_.c_str()) != 0)
                fail("cannot enter the scratch folder");
        }
    }
    ~ScratchDir() {
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0)
            fail("cannot leave the scratch folder");
        if (kept_)
            fprintf(stderr, "kept %s\n", path_.c_str());
        else
            remove_tree(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes text to the named file inside and returns its full path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string full = *this / name;
        write_file(full, text);
        return full;
    }
    std::string read(const std::string& name) const { return read_file(*this / name); }
    bool has(const std::string& name) const { return file_exists(*this / name); }

    // Left in place at the end, for a look after a failed run; its path is printed then.
    void keep() { kept_ = true; }

  private:
    [[noreturn]] static void fail(const char* what) {
        perror(what);
        abort();
    }

    std::string path_, old_cwd_;
    bool kept_ = false;
};

}  // namespace test_support
