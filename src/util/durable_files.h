// Files that must last through a crash or a power cut: a directory's entries synced, and a
// copy of what an open descriptor holds published whole under a name of its own (for files
// whose name another party can change between a check and a use, the checked descriptor is
// what gets copied, never the name).
#pragma once

#include <string>

// fsync of the directory itself, so that the entries created, renamed or removed in it last.
// false with errno when it cannot be opened or synced.
bool sync_directory(const std::string& path);

// Copies the first `size` bytes of the regular file open for reading on from (from its start,
// whatever its offset) to temporary in path's folder, syncs it, renames it over path and syncs
// the folder: path then holds the whole copy or what it held before. A reflink where the file
// system has them, copy_file_range next, a read and write loop elsewhere. 0, or the code of the
// step that failed with its errno in error: ERR_FOPEN_FAILED (temporary not created),
// ERR_WRONG_SIZE (the source ended early), ERR_READ_FAILED, ERR_WRITE_FAILED,
// ERR_FSYNC_FAILED or ERR_RENAME_FAILED; the temporary file is then removed.
int copy_descriptor_atomically(int from, long long size, const std::string& path,
                               const std::string& temporary, int& error);
