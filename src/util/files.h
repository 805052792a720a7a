// File-system helpers for the slot directory and its files.
//
// Results are 0 or a negative code of the error table (util/errors.h); queries return bool.
// Every file opened here is close-on-exec, so hypervisor children inherit no descriptor.
// Nothing here prints anything.
#pragma once

#include <cstdio>
#include <initializer_list>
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

// fopen of a regular file, with close-on-exec. A missing file opened for reading, and anything
// that is not a regular file (a directory, a FIFO, a socket; a device unless opened for
// writing), give null at once, without blocking. Any other failure costs one random wait of up
// to 1 s; only an interrupted open (EINTR) is retried, at most 5 times.
FILE* open_file_retrying(const char* path, const char* mode);

// Copies in 64 KiB blocks, then gives the destination the source's owner, group and mode
// (failures of those ignored). 0, ERR_FOPEN_FAILED, ERR_FREAD_FAILED or ERR_FWRITE_FAILED.
int copy_file(const char* from, const char* to);
// The same into a destination that the caller created (for example with O_EXCL below a
// directory that another party can change); its owner and mode are set through it.
int copy_file_into(const char* from, unique_fd to);

// Replaces path by content as a whole, for files that another process may read at any moment:
// content goes under the name temporary (in the same folder), flushed to the disk first when
// sync is set and closed with the close's result checked, and is then renamed over path, so a
// reader finds the old file or the new one, never a part of one. 0, or the code of the step that
// failed (ERR_FOPEN_FAILED, ERR_FWRITE_FAILED, ERR_FSYNC_FAILED, ERR_RENAME_FAILED) with its
// errno in error; path then holds what it held before, and the temporary file is removed unless
// it could not even be opened (what stands there then is not ours).
int write_file_atomically(const char* path, const char* temporary, const std::string& content,
                          bool sync, int& error);

// A record of the slot, made to outlast a crash and a power cut: content goes to name + ".new"
// in the same folder, is synced, renamed over name, and the folder is synced, so that name holds
// the old text or the new one, whole, and the new one stays once this returned 0. A failed sync
// fails the write. 0 or the code of the step that failed (ERR_FSYNC_FAILED for either sync)
// with its errno in error; when only the folder's sync failed, name already holds the new text.
int write_record_atomically(const std::string& name, const std::string& content, int& error);
// Removes each record that exists, then syncs the folder of the last one, so that the removals
// outlast a power cut before whatever follows them. 0, or ERR_UNLINK_FAILED (the names that could
// not be removed stay) or ERR_FSYNC_FAILED.
int remove_records(const std::initializer_list<const char*>& names);
// fsync of the folder that holds path ("." for a plain name). 0 or ERR_FSYNC_FAILED (errno in
// error).
int sync_parent_directory(const std::string& path, int& error);

// Creates a directory with mode 0771 whatever the umask. 0 when it already is a directory,
// ERR_MKDIR_FAILED otherwise on failure (also for a regular file or a link to a directory).
int make_directory(const char* path);

// Deletes a file, retrying after random waits of up to 2 s for about 5 s. 0 when the path
// does not exist. ERR_UNLINK_FAILED after the retries, with the path in quarn_failed_file.
int remove_file_retrying(const char* path);
// The same for a name below dirfd that a link on the way must not redirect (path_beneath.h):
// unlinkat on the parent's descriptor. A name that passes through a link is not deleted and
// gives ERR_UNLINK_FAILED at once.
int remove_file_beneath(int dirfd, const std::string& name);

// out (4096 bytes) := current directory, plus "/" and relative when relative is not empty.
void make_absolute_path(const char* relative, char* out);

// Reads a regular file into a malloc'ed block (NUL-terminated; the caller frees it). With max_len
// not 0 and a larger file, only max_len bytes are read: the last ones with tail, else the
// first. 0, ERR_NOT_FOUND (no such file), ERR_FOPEN_FAILED, ERR_MALLOC_FAILED.
int load_file_alloc(const char* path, char** text, unsigned max_len = 0, bool tail = false);
// As load_file_alloc, into a string (cleared first; text up to the first NUL byte).
int load_file_string(const char* path, std::string& text, unsigned max_len = 0, bool tail = false);

// One exclusively locked file (fcntl record lock, seen by other processes, gone when the
// holder exits).
struct LOCK_FILE_HANDLE {
    unique_fd fd;  // closed (the file stays) when the handle goes
    bool locked = false;

    // Opens (creating with 0664) unless already open, then locks without waiting; a lock
    // that ends up on a file no longer named by path is dropped and the path opened again.
    // 0, ERR_OPEN_FAILED, or ERR_FCNTL_FAILED while another process holds the lock
    // (the descriptor stays open for a later attempt).
    int acquire(const char* path);
    // Deletes the file, then closes the descriptor (which ends the lock). Always 0.
    int release(const char* path);
};

// Lists a directory's names, skipping every name that begins with '.'.
struct DIRECTORY_LISTER {
    unique_dir dir;  // empty when the directory could not be opened

    explicit DIRECTORY_LISTER(const std::string& path);

    // true and the next name; false at the end or when the directory could not be opened.
    bool next_entry(std::string& name);
};
