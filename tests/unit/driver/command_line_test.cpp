#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(CommandLine, IgnoredArgumentsAreThoseNoOptionUses) {
    struct {
        std::vector<const char*> args;
        std::vector<std::string> ignored;
    } cases[] = {
        {{}, {}},
        {{"--trickle", "60", "--register_only"}, {}},
        {{"-V", "--NCPUS", "4", "--ncpus=4"}, {"-V", "--NCPUS", "4", "--ncpus=4"}},
        // A value is used even when it looks like an option, and is then read as one too.
        {{"--trickle", "-V", "--ncpus", "--register_only"}, {}},
        // A value-taking option without its value, at the end.
        {{"--register_only", "--trickle"}, {"--trickle"}},
        {{"x", "--vmimage", "2", "y", "--memory_size_mb"}, {"x", "y", "--memory_size_mb"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = c.args;
        argv.insert(argv.begin(), "guestkeeper");
        std::string text;
        for (const char* a : c.args)
            text += std::string(a) + " ";
        EXPECT_EQ(ignored_arguments(static_cast<int>(argv.size()), argv.data()), c.ignored) << text;
    }
    EXPECT_EQ(ignored_argument_line("-V"), "Ignoring the unknown argument '-V'.");
    EXPECT_EQ(ignored_argument_line("--ncpus"),
              "Ignoring the argument '--ncpus': no value follows it.");
}

}  // namespace
