#include "driver/supervision.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(Throttles, CpuCap) {
    struct {
        double limit;
        int expected;
    } cases[] = {
        {0, 100},    {0.5, 1},        {50, 50},         {75.9, 75},  {100, 100},
        {150, 100},  {1e300, 100},    {-5, 1},          {-1e300, 1}, {NAN, 100},
        {-NAN, 100}, {INFINITY, 100}, {-INFINITY, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_cap_percent(c.limit), c.expected) << c.limit;
}

TEST(Throttles, NetworkCapTakesTheSmallerNonZeroLimit) {
    struct {
        double up, down;
        int expected;
    } cases[] = {
        {0, 102400, 100},
        {2048, 4096, 2},
        {4096, 2048, 2},
        {2048, 0, 2},
        {0, 0, 0},
        {500, 0, 0},
        // Limits that are no numbers count as none; huge ones are held at the largest int.
        {NAN, 0, 0},
        {INFINITY, 0, 0},
        {0, INFINITY, 0},
        {INFINITY, 2048, 2},
        {2048, NAN, 2},
        {3e12, 0, INT_MAX},
        {0, 1e300, INT_MAX},
        {-2048, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network_cap_kilobytes(c.up, c.down), c.expected) << c.up << " " << c.down;
}

TEST(Pacing, ElapsedIncrementAndSleep) {
    struct {
        double duration, increment, sleep;
    } cases[] = {
        {0.2, 1, 0.8},  // the rest of the second is slept
        {3, 3, -2},     // a long pass counts as its length and does not sleep
        {90, 1, 1},     // across a host sleep: counts 1 and sleeps 1
        {-5, 1, 1},     // the clock went back
        {1, 1, 0},
    };
    for (const auto& c : cases) {
        double sleep = 0;
        EXPECT_DOUBLE_EQ(pass_elapsed_increment(c.duration, sleep), c.increment) << c.duration;
        EXPECT_DOUBLE_EQ(sleep, c.sleep) << c.duration;
    }
}

}  // namespace
