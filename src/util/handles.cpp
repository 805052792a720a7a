#include "util/handles.h"

#include <unistd.h>

void unique_fd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

bool close_checked(unique_file& file) {
    FILE* f = file.release();
    if (!f)
        return true;
    bool earlier_writes_ok = !ferror(f);
    return fclose(f) == 0 && earlier_writes_ok;
}

bool close_checked(unique_fd& fd) {
    int raw = fd.release();
    if (raw < 0)
        return true;
    // Never retried: Linux releases the descriptor even when close reports an error.
    return ::close(raw) == 0;
}
