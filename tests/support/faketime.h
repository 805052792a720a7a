// Starting programs under faketime, which speeds up their clocks.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace test_support {

// The faketime wrapper names a semaphore and a shared-memory file in /dev/shm after its own pid,
// and refuses to start ("sem_open: File exists") when an earlier wrapper of the same pid was
// killed before it could remove them. Removing the files of wrappers that no longer run, just
// before a new one starts, keeps a reused pid from failing a test.
inline void remove_stale_faketime_files() {
    DIR* d = opendir("/dev/shm");
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        std::string pid_text;
        for (const char* prefix : {"sem.faketime_sem_", "faketime_shm_"}) {
            std::string p = prefix;
            if (name.compare(0, p.size(), p) == 0)
                pid_text = name.substr(p.size());
        }
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        long pid = strtol(pid_text.c_str(), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink(("/dev/shm/" + name).c_str());
    }
    closedir(d);
}

inline bool have_faketime() {
    return access("/usr/bin/faketime", X_OK) == 0;
}

}  // namespace test_support
