#include "driver/file_value_cache.h"

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FILE_VALUE_CACHE::same_file(const std::string& name, const struct stat& st) const {
    return have_ && name == name_ && st.st_dev == identity_.st_dev &&
           st.st_ino == identity_.st_ino && st.st_size == identity_.st_size &&
           same_time(st.st_mtim, identity_.st_mtim) && same_time(st.st_ctim, identity_.st_ctim);
}

bool FILE_VALUE_CACHE::known(const std::string& name, const struct stat& st, double& value) const {
    if (!settled_ || !same_file(name, st))
        return false;
    value = value_;
    return true;
}

void FILE_VALUE_CACHE::read(const std::string& name, const struct stat& st, double value,
                            double now) {
    if (!same_file(name, st)) {
        name_ = name;
        identity_ = st;
        have_ = true;
        settled_ = false;
        first_seen_ = now;
    } else if (now - first_seen_ >= settle_seconds_) {
        settled_ = true;
    }
    value_ = value;
}
