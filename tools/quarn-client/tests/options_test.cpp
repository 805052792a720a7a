/*
 * Checks how the command line of quarn-client is turned into CLIENT_OPTIONS, and that the help
 * text keeps up with the parser. Each test hands a list of words to parse(), which calls
 * parse_client_options, then looks at the return code, the filled options and the error text. A
 * fresh CLIENT_OPTIONS goes into each call, so no result leaks into the next.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>

#include "control_script.h"
#include "util/errors.h"

namespace {

// Takes args by value, so adding the program name at index 0 leaves the caller's list as it was.
// The array has no closing null pointer: its end is known from argc alone.
int parse(std::vector<const char*> args, CLIENT_OPTIONS& opts, std::string& error) {
    args.insert(args.begin(), "quarn-client");
    return parse_client_options(static_cast<int>(args.size()), args.data(), opts, error);
}

TEST(ClientOptions, FullCommandLine) {
    CLIENT_OPTIONS o;
    std::string error;
    ASSERT_EQ(0, parse({"--job",
                        "j",
                        "--existing-slot",
                        "--slot=s",
                        "--script",
                        "x.txt",
                        "--mmap",
                        "--client-pid",
                        "--restart-delay",
                        "0.5",
                        "--max-restarts",
                        "3",
                        "--set",
                        "ncpus=2",
                        "--set",
                        "cpu_usage_limit=50",
                        "--summary",
                        "sum.txt",
                        "--",
                        "prog",
                        "--trickle",
                        "5"},
                       o, error))
        << error;
    EXPECT_EQ("j", o.job_dir);
    EXPECT_TRUE(o.existing_slot);
    EXPECT_EQ("s", o.slot_dir);
    EXPECT_EQ("x.txt", o.script_path);
    EXPECT_TRUE(o.use_mmap);
    EXPECT_TRUE(o.pass_client_pid);
    EXPECT_DOUBLE_EQ(0.5, o.restart_delay);
    EXPECT_EQ(3, o.max_restarts);
    // Repeated --set options add up in the order given instead of the last one replacing the
    // others.
    EXPECT_EQ((std::vector<std::string>{"ncpus=2", "cpu_usage_limit=50"}), o.settings);
    EXPECT_EQ("sum.txt", o.summary_path);
    // Everything after "--" belongs to the program, options of its own included.
    EXPECT_EQ((std::vector<std::string>{"prog", "--trickle", "5"}), o.program);
}

TEST(ClientOptions, DefaultsAndProgramWithoutSeparator) {
    CLIENT_OPTIONS o;
    std::string error;
    // The first word that is neither an option nor an option's value starts the program, so "prog"
    // ends the client's options just as "--" would.
    ASSERT_EQ(0, parse({"--slot", "s", "prog", "--mmap"}, o, error)) << error;
    EXPECT_FALSE(o.use_mmap);  // belongs to the program
    EXPECT_EQ((std::vector<std::string>{"prog", "--mmap"}), o.program);
    // A negative delay means none was given. The command line can't produce it, as
    // "--restart-delay -1" is refused.
    EXPECT_LT(o.restart_delay, 0);  // the job's own delays
    EXPECT_FALSE(o.pass_client_pid);
    EXPECT_FALSE(o.existing_slot);
}

TEST(ClientOptions, BadCommandLines) {
    struct {
        std::vector<const char*> args;
        // Null marks a command line that must parse.
        const char* reason;  // part of the error text
    } cases[] = {
        {{"--", "prog"}, "--slot"},
        {{"--slot", "s"}, "program"},
        {{"--slot", "s", "--"}, "program"},
        {{"--slot", "s", "--frobnicate", "--", "p"}, "unknown option"},
        {{"--slot", "s", "--restart-delay", "soon", "--", "p"}, "bad value"},
        {{"--slot", "s", "--restart-delay", "-1", "--", "p"}, "bad value"},
        {{"--slot", "s", "--max-restarts", "2x", "--", "p"}, "bad value"},
        {{"--slot", "s", "--set", "novalue", "--", "p"}, "NAME=VALUE"},
        {{"--slot", "s", "--set", "=1", "--", "p"}, "NAME=VALUE"},
        {{"--slot", "s", "--", "p", "--script"}, nullptr},  // fine: the program's argument
        {{"--slot"}, "needs a value"},
        {{"--slot", ""}, "non-empty"},
    };
    for (const auto& c : cases) {
        CLIENT_OPTIONS o;
        std::string error;
        int rc = parse(c.args, o, error);
        std::string line;
        for (const char* a : c.args)
            line += std::string(a) + " ";
        if (!c.reason) {
            EXPECT_EQ(0, rc) << line << error;
            continue;
        }
        EXPECT_EQ(ERR_INVALID_PARAM, rc) << line;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << line << "-> " << error;
    }
}

TEST(ClientOptions, HelpGivesNoError) {
    CLIENT_OPTIONS o;
    // Starts non-empty so that the check below proves the parser cleared it.
    std::string error = "x";
    EXPECT_EQ(ERR_INVALID_PARAM, parse({"--help"}, o, error));
    EXPECT_TRUE(error.empty());
}

// --help explains every option the parser takes and every action of the control script.
TEST(ClientOptions, HelpExplainsEveryOptionAndScriptAction) {
    std::string help = client_help();
    for (const char* option :
         {"--slot", "--job", "--existing-slot", "--script", "--mmap", "--client-pid",
          "--restart-delay", "--max-restarts", "--checkpoint-period", "--set", "--upload-status",
          "--quit-timeout", "--summary", "--plain", "--verbose"}) {
        CLIENT_OPTIONS o;
        std::string error;
        // The return code is ignored, because "1" is not a fitting value for every option and a
        // flag takes none. Only an "unknown option" error counts here.
        parse({option, "1", "--slot", "s", "--", "p"}, o, error);
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << option;
        size_t at = help.find(std::string("  ") + option);
        ASSERT_NE(at, std::string::npos) << option;
        // Skips the two blanks and the option itself: for "--slot" that is at + 8. A blank or
        // comma there shows that the whole name matched, not the start of a longer one. strchr
        // also accepts the terminating null, so an option at the very end of the help passes.
        EXPECT_TRUE(strchr(" ,", help[at + 2 + strlen(option)])) << option << " is not explained";
    }
    // Relies on the actions being numbered from 0 without gaps and on send being the last: one
    // added after it would go unchecked.
    for (int a = 0; a <= static_cast<int>(SCRIPT_ACTION::send); ++a) {
        std::string name = script_action_name(static_cast<SCRIPT_ACTION>(a));
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    EXPECT_NE(help.find("[run N] at SECONDS"), std::string::npos);
    for (const char* trigger : {"when fraction F", "when file PATH", "when checkpoint"})
        EXPECT_NE(help.find(trigger), std::string::npos) << trigger;
}

}  // namespace
