// Names below a directory that a less trusted party can change (the guest's shared folder),
// resolved from a descriptor of that directory without following a symbolic link at any
// component and without leaving it: a name that passes through a link, holds "..", or is
// absolute is refused. Descriptors are close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "util/handles.h"

// openat() of name below dirfd, with openat2's RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the
// kernel has it and a walk of one component at a time elsewhere. O_NOFOLLOW and O_CLOEXEC are
// always added; with O_PATH a link as the last component is opened as itself. A descriptor, or
// -1 with errno: ELOOP when a component is a link, EXDEV for ".." or an absolute name, ENOENT
// for an empty one, otherwise as openat sets it.
int open_beneath(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// The same by the walk alone: each directory opened with O_NOFOLLOW from the one before.
int open_beneath_by_walk(int dirfd, const std::string& name, int flags, mode_t mode = 0);

// lstat() of name below dirfd: true and what its last component itself is (a link stays a
// link); false with errno as open_beneath sets it.
bool stat_beneath(int dirfd, const std::string& name, struct stat& st);

// The directory that holds name's last component (O_PATH), and that component in last, for
// the *at() calls that act on an entry itself (unlinkat, fstatat). Empty with errno as
// open_beneath sets it.
unique_fd open_parent_beneath(int dirfd, const std::string& name, std::string& last);

// Resolves path (relative ones from the current directory) the way an open() following links
// would, into an absolute path without links, "." or "..". The last component may be missing
// (a file still to be created). false with errno when the way reaches the directory whose
// identity is avoid, at any step or at its end, even through a link (EXDEV); when a directory
// on the way is missing (ENOENT) or no directory (ENOTDIR); after 40 links (ELOOP).
bool resolve_path_avoiding(const std::string& path, const struct stat& avoid,
                           std::string& resolved);
