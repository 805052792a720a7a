// A fresh temporary slot directory as the current directory for one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class SlotDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gk-driver-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_), 0);
        std::string cmd_dir = dir_;
        // Remove the slot's files; the tree is small and ours.
        remove_tree(cmd_dir);
    }
    static void write_file(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }
    static std::string read_file(const std::string& path) {
        std::string text;
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            return text;
        int c;
        while ((c = fgetc(f)) != EOF)
            text += static_cast<char>(c);
        fclose(f);
        return text;
    }

  private:
    static void remove_tree(const std::string& path);
    std::string dir_;
    char old_[4096];
};

#include <dirent.h>
#include <sys/stat.h>

inline void SlotDirTest::remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (d) {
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
