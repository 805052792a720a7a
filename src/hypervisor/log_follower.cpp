#include "hypervisor/log_follower.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hypervisor/virtualbox/vbox_output.h"
#include "util/files.h"
#include "util/handles.h"

namespace {

// Reads count bytes at offset (fewer when the file is shorter by then). false on an error.
bool read_at(int fd, off_t offset, size_t count, std::string& out) {
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, &out[done], count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

// The first and last bytes of a file of the given size, as much of them as is kept; one read
// when the tail holds the whole file.
bool read_ends(int fd, off_t size, std::string& head, std::string& tail) {
    size_t length = static_cast<size_t>(size);
    size_t tail_length = std::min<size_t>(length, LOG_FOLLOWER::TAIL_BYTES);
    if (!read_at(fd, size - static_cast<off_t>(tail_length), tail_length, tail))
        return false;
    if (tail_length == length) {
        head = tail.substr(0, LOG_FOLLOWER::HEAD_BYTES);
        return true;
    }
    return read_at(fd, 0, std::min<size_t>(length, LOG_FOLLOWER::HEAD_BYTES), head);
}

bool write_all(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Bytes [from, to) of in appended to out.
bool copy_range(int in, off_t from, off_t to, int out) {
    char buffer[65536];
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<off_t>(to - from, sizeof buffer));
        ssize_t n = pread(in, buffer, want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !write_all(out, buffer, static_cast<size_t>(n)))
            return false;
        from += n;
    }
    return true;
}

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

bool LOG_FOLLOWER::FILE_ID::operator==(const FILE_ID& o) const {
    if (exists != o.exists)
        return false;
    return !exists ||
           (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
            mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode && uid == o.uid && gid == o.gid);
}

LOG_FOLLOWER::FILE_ID LOG_FOLLOWER::id_of(const struct stat& st) {
    FILE_ID id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.mode = st.st_mode;
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    return id;
}

void LOG_FOLLOWER::refresh(const std::string& source, const std::string& copy) {
    if (source != source_ || copy != copy_) {
        unsigned long generation = generation_;
        *this = LOG_FOLLOWER();
        generation_ = generation;
        source_ = source;
        copy_ = copy;
    }
    struct stat st;
    if (stat(source_.c_str(), &st) == 0) {
        if (read_source_ && id_of(st) == read_id_)
            return;  // nothing new: the one system call of most polls
        if (follow_source())
            return;
    }
    read_copy();
}

bool LOG_FOLLOWER::follow_source() {
    // Without waiting: a FIFO in the log's place is refused below, not waited on.
    unique_fd in(open(source_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The file opened is the one that counts: the log may have been rotated since the stat.
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    FILE_ID id = id_of(st);
    std::string head, tail;
    if (!read_ends(in.get(), id.size, head, tail))
        return false;
    update_copy(in.get(), id, head, tail);
    read_source_ = true;
    read_id_ = id;
    take(head, tail);
    return true;
}

void LOG_FOLLOWER::update_copy(int source_fd, const FILE_ID& id, const std::string& head,
                               const std::string& tail) {
    // The same file, grown, and still beginning as before: only the new bytes are missing.
    bool same_log = copied_ >= 0 && id.same_file(source_id_) && starts_with(head, head_);
    bool unchanged = same_log && id.size == copied_ && id.mtime.tv_sec == source_id_.mtime.tv_sec &&
                     id.mtime.tv_nsec == source_id_.mtime.tv_nsec;
    bool append = same_log && id.size > copied_;
    bool new_owner =
        id.uid != source_id_.uid || id.gid != source_id_.gid || id.mode != source_id_.mode;
    source_id_ = id;
    if (unchanged && !new_owner)
        return;

    int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (unchanged || append ? O_APPEND : O_TRUNC);
    unique_fd out(open(copy_.c_str(), flags, 0666));
    if (!out) {
        copied_ = -1;
        return;
    }
    off_t from = 0;
    if (unchanged || append) {
        struct stat st;
        // Someone else changed the copy: it is written whole again.
        if (fstat(out.get(), &st) == 0 && st.st_size == copied_)
            from = copied_;
        else if (ftruncate(out.get(), 0) != 0)
            from = -1;
    }
    // What was added is mostly in the tail just read, when that read got all it asked for.
    size_t added = static_cast<size_t>(id.size - std::max<off_t>(from, 0));
    bool whole_tail = tail.size() == std::min<size_t>(static_cast<size_t>(id.size), TAIL_BYTES);
    bool ok = from >= 0 && (whole_tail && added <= tail.size()
                                ? write_all(out.get(), tail.data() + tail.size() - added, added)
                                : copy_range(source_fd, from, id.size, out.get()));
    if (ok && (from == 0 || new_owner)) {
        // As copy_file leaves a copy: the log's owner and group, then its mode.
        if (fchown(out.get(), id.uid, id.gid) != 0) {
            // Only root may give a file away; the mode still applies.
        }
        fchmod(out.get(), id.mode & 07777);
    }
    ok = close_checked(out) && ok;
    copied_ = ok ? id.size : -1;
}

void LOG_FOLLOWER::read_copy() {
    copied_ = -1;
    source_id_ = FILE_ID();
    FILE_ID id;
    struct stat st;
    if (stat(copy_.c_str(), &st) == 0)
        id = id_of(st);
    if (!read_source_ && id == read_id_)
        return;
    read_source_ = false;
    read_id_ = id;
    std::string head, tail;
    unique_fd in(id.exists ? open(copy_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !read_ends(in.get(), st.st_size, head, tail)) {
        head.clear();
        tail.clear();
    }
    take(head, tail);
}

void LOG_FOLLOWER::take(const std::string& head, const std::string& tail) {
    head_ = head;
    tail_ = tail;
    ++generation_;
    process_id_ = 0;
    parse_process_id(read(false, HEAD_BYTES), process_id_);
}

std::string LOG_FOLLOWER::read(bool tail, unsigned limit) const {
    const std::string& kept = tail ? tail_ : head_;
    std::string text;
    if (limit == 0 || limit > (tail ? TAIL_BYTES : HEAD_BYTES)) {
        // More than is kept: from the copy itself.
        load_file_string(copy_.c_str(), text, limit, tail);
        return text;
    }
    size_t n = std::min<size_t>(limit, kept.size());
    text = tail ? kept.substr(kept.size() - n) : kept.substr(0, n);
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}
