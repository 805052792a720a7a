// The shared block the client creates for the job: a System V segment with a fresh key, or
// the slot file "quarn_mmap_file". It is removed when its owner goes, and a small guard
// process removes it too if the client itself is killed, so no segment is ever left behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/shm.h"

class SHARED_BLOCK {
  public:
    SHARED_BLOCK() = default;
    ~SHARED_BLOCK();
    SHARED_BLOCK(const SHARED_BLOCK&) = delete;
    SHARED_BLOCK& operator=(const SHARED_BLOCK&) = delete;

    // A new zeroed System V segment of sizeof(CLIENT_SHM) with an unused key (mode 0600).
    // 0, or ERR_SHMGET_FAILED / ERR_SHMAT_FAILED with the reason in error.
    int create_system_v(std::string& error);
    // A new zeroed file "quarn_mmap_file" in slot_dir, mapped shared. 0, or ERR_SHMGET_FAILED.
    int create_file(const std::string& slot_dir, std::string& error);

    // Starts the guard process that removes the block when this process dies without
    // calling remove(). 0, or ERR_FORK_FAILED.
    int start_guard(std::string& error);

    CLIENT_SHM* block() const { return block_; }
    // The init data's shm_key: the System V key, or -1 for the file.
    int init_data_key() const { return file_path_.empty() ? key_ : -1; }
    int system_v_key() const { return key_; }
    const std::string& file_path() const { return file_path_; }

    // Empties every channel (between two runs of the job, so nothing stale is read).
    void clear();
    // Detaches and removes the segment or the file; stops the guard. Safe to repeat.
    void remove();

  private:
    void stop_guard();

    CLIENT_SHM* block_ = nullptr;
    int key_ = 0;
    int shmid_ = -1;
    std::string file_path_;
    pid_t guard_pid_ = -1;
    int guard_fd_ = -1;
};

// true when a System V segment with this key exists (read from /proc/sysvipc/shm).
bool system_v_segment_exists(int key);
