// A value read from a file, kept while the file is unchanged, so that a pass need not read a
// file the guest rewrites only now and then.
//
// Unchanged means the same identity: device, inode, size, and modification and change times
// to the nanosecond. A file system's clock may tick coarsely (a second, two on some), and a
// rewrite within the tick of the last change leaves the times as they were; so is a read that
// caught a write between its time stamp and its data. The value therefore counts for an
// identity only once it was read again at least `settle_seconds` after that identity was first
// seen: any write after that read falls in a later tick and shows in the times.
#pragma once

#include <sys/stat.h>

#include <string>

class FILE_VALUE_CACHE {
  public:
    explicit FILE_VALUE_CACHE(double settle_seconds) : settle_seconds_(settle_seconds) {}

    // true, with value set, when the file name whose identity is now st holds what was read.
    bool known(const std::string& name, const struct stat& st, double& value) const;
    // A read at `now` (seconds of a monotonic clock) of name, whose identity was st, gave value.
    void read(const std::string& name, const struct stat& st, double value, double now);

  private:
    bool same_file(const std::string& name, const struct stat& st) const;

    double settle_seconds_;
    std::string name_;
    struct stat identity_ {};
    bool have_ = false;
    bool settled_ = false;
    double first_seen_ = 0;
    double value_ = 0;
};
