// A point in time a wait must not pass, on the monotonic clock (a wall-clock step neither
// shortens nor stretches a wait).
#pragma once

#include <time.h>

inline double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class DEADLINE {
  public:
    explicit DEADLINE(double seconds_from_now) : at_(monotonic_seconds() + seconds_from_now) {}
    double remaining() const {
        double left = at_ - monotonic_seconds();
        return left > 0 ? left : 0;
    }
    bool passed() const { return monotonic_seconds() >= at_; }
    // The rest as a poll() timeout, rounded up so that a wait never ends early.
    int poll_milliseconds() const {
        double left = remaining();
        return left > 0 ? static_cast<int>(left * 1000) + 1 : 0;
    }

  private:
    double at_;
};
