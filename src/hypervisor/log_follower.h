// A hypervisor log followed across polls. A poll looks at the log once (one stat); only when it
// changed (another file, its size, modification time, owner or mode) is the slot's copy brought
// up to date, by appending what was added (a new or shortened log is copied whole), and are the
// log's head and tail read again. So a poll costs the same on the first day of a job and on the
// fifth, however long the log has grown. Main thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class LOG_FOLLOWER {
  public:
    // Bytes kept of the log's start and of its end.
    static constexpr unsigned HEAD_BYTES = 8192;
    static constexpr unsigned TAIL_BYTES = 16384;

    // Looks at source once; when it changed, brings the copy up to date (content, owner and
    // mode, as copy_file leaves them) and reads head and tail again. Without a readable source
    // the copy is read as it stands. No wait.
    void refresh(const std::string& source, const std::string& copy);
    // Grows by one at every new reading, so a reader can tell whether anything is new.
    unsigned long generation() const { return generation_; }
    // What reading the copy gives (load_file_string): at most limit bytes (0: all) from its
    // start, or with tail from its end, up to the first NUL byte.
    std::string read(bool tail, unsigned limit) const;
    // The process id named near the log's start ("Process ID: "), 0 when none.
    int process_id() const { return process_id_; }

  private:
    struct FILE_ID {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime = {0, 0};
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        bool operator==(const FILE_ID& o) const;
        bool same_file(const FILE_ID& o) const {
            return exists && o.exists && dev == o.dev && ino == o.ino;
        }
    };
    static FILE_ID id_of(const struct stat& st);

    bool follow_source();
    void read_copy();
    void update_copy(int source_fd, const FILE_ID& id, const std::string& head,
                     const std::string& tail);
    void take(const std::string& head, const std::string& tail);

    std::string source_, copy_;
    FILE_ID source_id_;         // the source as the copy was last brought up to date from it
    FILE_ID read_id_;           // the file head and tail were read from
    bool read_source_ = false;  // they come from the source (else from the copy)
    off_t copied_ = -1;         // bytes of the source that the copy holds; -1: not known
    std::string head_, tail_;
    unsigned long generation_ = 0;
    int process_id_ = 0;
};
