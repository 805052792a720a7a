// Test support for the file and process helpers: the shared scratch folder, stderr capture and
// environment overrides, and running a
// piece of a test in a forked child so that signals, limits and children stay out of the test
// program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/env_override.h"
#include "support/scratch_files.h"
#include "support/stderr_capture.h"

// A namespace of its own, so that fixtures of the same name elsewhere never collide.
namespace sys_support {

using test_support::EnvOverride;
using test_support::ScratchDir;
using test_support::StderrCapture;

// Runs body in a forked child and returns its exit status (body's result), or 1000 + the
// signal number when it was killed.
inline int run_in_child(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// text starts with shape, where '9' stands for any digit, 'A' for an upper-case and 'a' for a
// lower-case letter, and every other character for itself.
inline bool starts_with_shape(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
                  : shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                  : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                                    : c == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace sys_support
