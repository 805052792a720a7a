/*
 * Checks the control script parser from text to events, the fixed message text belonging to an
 * action, and the errors for malformed scripts. The first test parses one script that mixes
 * triggers and actions and inspects chosen events by index. The error test runs a table of bad
 * scripts, each with the start of its expected message, and then tries an overlong message and a
 * file that can't be opened.
 */
#include "control_script.h"

#include <gtest/gtest.h>

#include "util/errors.h"

namespace {

// The script has 18 lines, of which the comment and the blank one yield no event, leaving 16. A
// new line in the middle shifts the indices used below.
TEST(ControlScript, ParsesEveryTriggerAndAction) {
    const char* text =
        "# a comment line\n"
        "\n"
        "at 1.5 suspend   # trailing comment\n"
        "at 3 resume\n"
        "run 2 at 0.5 quit\n"
        "when fraction 0.5 abort\n"
        "run 3 when fraction 1 reread\n"
        "at 4 prefs cpu_usage_limit=50 max_bytes_sec_up=1000\n"
        "at 5 suspend_network\n"
        "at 6 resume_network\n"
        "at 7 network_available\n"
        "at 8 stop_heartbeat\n"
        "at 9 start_heartbeat\n"
        "at 10 kill\n"
        "at 10.5 kill_group\n"
        "at 11 send <suspend/> # kept: part of the message\n"
        "run 2 when file /tmp/go quit\n"
        "when checkpoint kill\n";
    std::vector<SCRIPT_EVENT> ev;
    std::string error;
    ASSERT_EQ(0, parse_control_script(text, ev, error)) << error;
    // An ASSERT rather than an EXPECT, since the indexing below would run past the end of a
    // shorter vector.
    ASSERT_EQ(16u, ev.size());
    EXPECT_EQ(SCRIPT_EVENT::at_session_time, ev[0].trigger);
    EXPECT_DOUBLE_EQ(1.5, ev[0].value);
    EXPECT_EQ(SCRIPT_ACTION::suspend, ev[0].action);
    EXPECT_EQ(3, ev[0].line);
    // The "run N" prefix turns "at" from session time into time within that run.
    EXPECT_EQ(SCRIPT_EVENT::at_run_time, ev[2].trigger);
    EXPECT_EQ(2, ev[2].run);
    EXPECT_EQ(SCRIPT_ACTION::quit, ev[2].action);
    EXPECT_EQ(SCRIPT_EVENT::at_fraction, ev[3].trigger);
    // Run 0 stands for a trigger without a "run" prefix. The value is free for this because the
    // parser refuses "run 0".
    EXPECT_EQ(0, ev[3].run);
    EXPECT_EQ(SCRIPT_EVENT::at_fraction, ev[4].trigger);
    EXPECT_EQ(3, ev[4].run);
    EXPECT_EQ((std::vector<std::string>{"cpu_usage_limit=50", "max_bytes_sec_up=1000"}),
              ev[5].arguments);
    EXPECT_EQ(SCRIPT_ACTION::kill, ev[11].action);
    EXPECT_EQ(SCRIPT_ACTION::kill_group, ev[12].action);
    EXPECT_EQ(SCRIPT_ACTION::send, ev[13].action);
    // For "send" the rest of the line is the message, so '#' starts no comment there, unlike after
    // "suspend" on the script's third line.
    EXPECT_EQ((std::vector<std::string>{"<suspend/> # kept: part of the message"}),
              ev[13].arguments);
    EXPECT_EQ(SCRIPT_EVENT::at_file, ev[14].trigger);
    EXPECT_EQ(2, ev[14].run);
    EXPECT_EQ("/tmp/go", ev[14].path);
    EXPECT_EQ(SCRIPT_ACTION::quit, ev[14].action);
    EXPECT_EQ(SCRIPT_EVENT::at_checkpoint, ev[15].trigger);
    EXPECT_EQ(SCRIPT_ACTION::kill, ev[15].action);
}

TEST(ControlScript, ControlMessagesAreTheProtocolTexts) {
    EXPECT_STREQ("<suspend/>", control_message_of(SCRIPT_ACTION::suspend));
    EXPECT_STREQ("<resume/>", control_message_of(SCRIPT_ACTION::resume));
    EXPECT_STREQ("<quit/>", control_message_of(SCRIPT_ACTION::quit));
    EXPECT_STREQ("<abort/>", control_message_of(SCRIPT_ACTION::abort));
    EXPECT_STREQ("<reread_app_info/>", control_message_of(SCRIPT_ACTION::prefs));
    EXPECT_STREQ("<network_available/>", control_message_of(SCRIPT_ACTION::network_available));
    // An action without a message text of its own yields a null pointer, so callers have to test
    // the result before using it as a string.
    EXPECT_EQ(nullptr, control_message_of(SCRIPT_ACTION::suspend_network));
}

TEST(ControlScript, ErrorsNameTheLine) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"suspend\n", "line 1: expected 'at SECONDS'"},
        {"at\n", "line 1: 'at' needs a time"},
        {"at -1 suspend\n", "line 1: 'at' needs a time"},
        {"at 1s suspend\n", "line 1: 'at' needs a time"},
        {"at nan suspend\n", "line 1: 'at' needs a time"},
        {"\n\nat 2\n", "line 3: missing action"},
        {"at 2 dance\n", "line 1: unknown action 'dance'"},
        {"at 2 suspend now\n", "line 1: 'suspend' takes no arguments"},
        {"run 0 at 1 quit\n", "line 1: 'run' needs a run number"},
        {"run two at 1 quit\n", "line 1: 'run' needs a run number"},
        {"when fraction 1.5 quit\n", "line 1: 'when' needs"},
        {"when progress 0.5 quit\n", "line 1: 'when' needs"},
        {"when file\n", "line 1: 'when file' needs a path"},
        {"when file /tmp/go\n", "line 1: missing action"},
        {"when checkpoint\n", "line 1: missing action"},
        {"at 1 prefs\n", "line 1: 'prefs' needs"},
        {"at 1 prefs cpu_usage_limit\n", "line 1: 'prefs' setting"},
        {"at 1 send\n", "line 1: 'send' needs"},
        {"at 1 send   # only a comment? no: a message\nat 2 send\n", "line 2: 'send' needs"},
    };
    for (const auto& c : cases) {
        std::vector<SCRIPT_EVENT> ev;
        std::string error;
        EXPECT_EQ(ERR_INVALID_PARAM, parse_control_script(c.text, ev, error)) << c.text;
        // Finding the text at position 0 means the message must begin with it, so a table row may
        // give only the start of a longer message.
        EXPECT_EQ(0u, error.find(c.error)) << c.text << "-> " << error;
        // The last row matters most here: its first line is valid and its second fails, so events
        // parsed before an error must not be handed out.
        EXPECT_TRUE(ev.empty()) << c.text;
    }
    std::vector<SCRIPT_EVENT> ev;
    std::string error;
    // A message of 1023 characters is already too long; the test does not pin down the longest one
    // accepted.
    EXPECT_EQ(ERR_INVALID_PARAM,
              parse_control_script("at 1 send " + std::string(1023, 'x') + "\n", ev, error));
    // An unreadable script has its own error code, distinct from the ERR_INVALID_PARAM of a
    // malformed one.
    EXPECT_EQ(ERR_FOPEN_FAILED, load_control_script("/nonexistent/script", ev, error));
}

}  // namespace
