// File-system helpers for the slot directory and its files.
//
// Results are 0 or a negative code of the error table (util/errors.h); queries return bool.
// Every file opened here is close-on-exec, so hypervisor children inherit no descriptor.
// Nothing here prints anything.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

#include "util/handles.h"

// Path of the last file that remove_file_retrying could not delete (exported for reporting).
extern "C" char quarn_failed_file[4096];

// stat() succeeds (links are followed).
bool path_exists(const char* path);
// lstat() succeeds and the path itself is a directory (a link to one is not).
bool is_directory(const char* path);
// lstat() succeeds and the path is a symbolic link.
bool is_symbolic_link(const char* path);
// 0 and the size in bytes, or ERR_NOT_FOUND when stat() fails.
int size_of_file(const char* path, double& size);

// fopen with close-on-exec. A missing file opened for reading gives null at once. Any other
// failure costs one random wait of up to 1 s; only an interrupted open (EINTR) is retried,
// at most 5 times.
FILE* open_file_retrying(const char* path, const char* mode);

// Copies in 64 KiB blocks, then gives the destination the source's owner, group and mode
// (failures of those ignored). 0, ERR_FOPEN_FAILED or ERR_FWRITE_FAILED.
int copy_file(const char* from, const char* to);

// Creates a directory with mode 0771 whatever the umask. 0 when it already is a directory,
// ERR_MKDIR_FAILED otherwise on failure (also for a regular file or a link to a directory).
int make_directory(const char* path);

// Deletes a file, retrying after random waits of up to 2 s for about 5 s. 0 when the path
// does not exist. ERR_UNLINK_FAILED after the retries, with the path in quarn_failed_file.
int remove_file_retrying(const char* path);

// out (4096 bytes) := current directory, plus "/" and relative when relative is not empty.
void make_absolute_path(const char* relative, char* out);

// Reads a file into a malloc'ed block (NUL-terminated; the caller frees it). With max_len
// not 0 and a larger file, only max_len bytes are read: the last ones with tail, else the
// first. 0, ERR_NOT_FOUND (no such file), ERR_FOPEN_FAILED, ERR_MALLOC_FAILED.
int load_file_alloc(const char* path, char** text, unsigned max_len = 0, bool tail = false);
// As load_file_alloc, into a string (cleared first; text up to the first NUL byte).
int load_file_string(const char* path, std::string& text, unsigned max_len = 0, bool tail = false);

// One exclusively locked file (fcntl record lock, seen by other processes, gone when the
// holder exits).
struct LOCK_FILE_HANDLE {
    int fd = -1;
    bool locked = false;

    LOCK_FILE_HANDLE() = default;
    LOCK_FILE_HANDLE(const LOCK_FILE_HANDLE&) = delete;
    LOCK_FILE_HANDLE& operator=(const LOCK_FILE_HANDLE&) = delete;
    // Closes the descriptor; the file stays.
    ~LOCK_FILE_HANDLE();

    // Opens (creating with 0664) unless already open, then locks without waiting.
    // 0, ERR_OPEN_FAILED, or ERR_FCNTL_FAILED while another process holds the lock
    // (the descriptor stays open for a later attempt).
    int acquire(const char* path);
    // Closes the descriptor and deletes the file. Always 0.
    int release(const char* path);
};

// Lists a directory's names, skipping every name that begins with '.'.
struct DIRECTORY_LISTER {
    DIR* dir = nullptr;

    explicit DIRECTORY_LISTER(const std::string& path);
    DIRECTORY_LISTER(const DIRECTORY_LISTER&) = delete;
    DIRECTORY_LISTER& operator=(const DIRECTORY_LISTER&) = delete;
    ~DIRECTORY_LISTER();

    // true and the next name; false at the end or when the directory could not be opened.
    bool next_entry(std::string& name);
};
