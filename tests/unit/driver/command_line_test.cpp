#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

DRIVER_OPTIONS parse(std::vector<const char*> args) {
    args.insert(args.begin(), "guestkeeper");
    DRIVER_OPTIONS options;
    parse_command_line(static_cast<int>(args.size()), args.data(), options);
    return options;
}

TEST(CommandLine, OptionsAndValues) {
    struct {
        std::vector<const char*> args;
        double trickle, ncpus, memory;
        int image;
        bool register_only;
    } cases[] = {
        {{}, 0, 0, 0, 0, false},
        {{"--trickle", "3600"}, 3600, 0, 0, 0, false},
        {{"--trickle", "soon"}, 0, 0, 0, 0, false},
        {{"--ncpus", "2.5", "--memory_size_mb", "2048"}, 0, 2.5, 2048, 0, false},
        {{"--vmimage", "3", "--register_only"}, 0, 0, 0, 3, true},
        // "--ncpus" takes "--vmimage" as its value, which is then also recognised itself.
        {{"--ncpus", "--vmimage", "3"}, 0, 0, 0, 3, false},
        // An option at the end without its value is ignored.
        {{"--vmimage"}, 0, 0, 0, 0, false},
        {{"--register_only", "--trickle"}, 0, 0, 0, 0, true},
        // Matches are exact and case-sensitive; unknown arguments are ignored.
        {{"--NCPUS", "4", "--ncpus=4", "extra"}, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        DRIVER_OPTIONS o = parse(c.args);
        std::string text;
        for (const char* a : c.args)
            text += std::string(a) + " ";
        EXPECT_DOUBLE_EQ(o.trickle_interval, c.trickle) << text;
        EXPECT_DOUBLE_EQ(o.ncpus_override, c.ncpus) << text;
        EXPECT_DOUBLE_EQ(o.memory_override, c.memory) << text;
        EXPECT_EQ(o.image_number, c.image) << text;
        EXPECT_EQ(o.register_only, c.register_only) << text;
    }
}

}  // namespace
