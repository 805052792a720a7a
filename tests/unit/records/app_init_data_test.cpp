/*
 * Checks how an APP_INIT_DATA record is read from XML text, written back and copied. Input text
 * goes through a temporary file into parse_init_data_file, with stderr captured so that messages
 * can be checked along with the return code. Output goes through write into another temporary file
 * and comes back as a string, which the round-trip tests parse again. Much of the checking
 * concerns project_preferences, a heap-allocated text that the parser captures by lines and the
 * writer wraps in its element. Each test builds its own records, so no state passes from one test
 * to another.
 */
#include "records/app_init_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "record_test_util.h"
#include "support/record_compare.h"
#include "support/stderr_capture.h"

namespace {

using test_support::same_fields;
using test_support::stderr_of;

// Returns the parser's result code and leaves the parsed values in out, including those read
// before a failure. The captured stderr text goes to err, or is dropped when err is null.
int parse_text(const std::string& text, APP_INIT_DATA& out, std::string* err = nullptr) {
    unique_file f = file_of(text);
    int rc = 0;
    // The return value of stderr_of is the captured text, so the parse result has to leave the
    // lambda through rc.
    std::string captured = stderr_of([&] { rc = parse_init_data_file(f.get(), out); });
    if (err)
        *err = captured;
    return rc;
}

// Gives the written form of d as a string. A failing write marks the test as failed but does not
// stop it, so the caller still gets whatever reached the file.
std::string written(const APP_INIT_DATA& d) {
    return written_by([&](FILE* f) { EXPECT_EQ(write(f, d), 0); });
}

TEST(AppInitData, EmptyRecordParsesToClearedValues) {
    APP_INIT_DATA d;
    // Values that differ from the expected ones are set first, so the test shows that parsing
    // resets a used record instead of relying on a fresh one.
    d.slot = 9;
    d.global_prefs.override_file_present = true;
    ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", d), 0);
    EXPECT_EQ(d.slot, 0);
    EXPECT_EQ(d.shm_key, 0);
    EXPECT_EQ(d.fraction_done_start, 0);
    // Clearing is not the same as zeroing: the end fraction becomes 1, the two GPU indexes -1, the
    // HTTP proxy port 80 and the CPU limit 100.
    EXPECT_EQ(d.fraction_done_end, 1);
    EXPECT_EQ(d.gpu_device_num, -1);
    EXPECT_EQ(d.gpu_opencl_dev_index, -1);
    EXPECT_EQ(d.project_preferences, nullptr);
    EXPECT_EQ(d.checkpoint_period, 0);
    EXPECT_EQ(d.proxy_info.http_server_port, 80);
    EXPECT_EQ(d.global_prefs.cpu_usage_limit, 100);
    EXPECT_TRUE(d.global_prefs.run_if_user_active);  // construction defaults, not parsing ones
    EXPECT_FALSE(d.global_prefs.override_file_present);
}

// A missing start tag and a missing end tag share the result -112, so only the message tells them
// apart. Text or another element ahead of the start tag counts as a missing start tag.
TEST(AppInitData, MissingTagsAreErrorsWithTheirMessages) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", ": no start tag in app init data\n"},
        {"stray text <app_init_data></app_init_data>", ": no start tag in app init data\n"},
        {"<other></other>", ": no start tag in app init data\n"},
        {"<app_init_data><slot>3</slot>", ": parse_init_data_file: no end tag\n"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        std::string err;
        EXPECT_EQ(parse_text(c.text, d, &err), -112) << c.text;
        // The message is searched for as a part of the output, because it begins with a colon and
        // other text may stand in front of it.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " gave: " << err;
    }
    APP_INIT_DATA d;
    // The result is not checked here, since the last case above already covers the same text.
    parse_text("<app_init_data><slot>3</slot>", d);
    EXPECT_EQ(d.slot, 3);  // what was read before the failure stays
    // An XML declaration may precede the start tag, unlike the stray text in the cases above. The
    // record still holds slot 3 from the failed parse when it is used again.
    EXPECT_EQ(parse_text("<?xml version=\"1.0\"?>\n<app_init_data></app_init_data>", d), 0);
}

TEST(AppInitData, ScalarFields) {
    APP_INIT_DATA d;
    std::string err;
    // Longer than the field can hold: of the 300 characters the first 255 are expected back, and
    // the parse still succeeds.
    std::string long_name(300, 'n');
    ASSERT_EQ(parse_text("<app_init_data>\n"
                         "<shm_key>-1</shm_key>\n"
                         "<app_name>" +
                             long_name +
                             "</app_name>\n"
                             "<user_name>Tom &amp; Jerry &amp;lt;3</user_name>\n"
                             "<team_name>A&#233;B</team_name>\n"
                             "leftover\n"
                             "<extension><slot>5</slot><deeper><x/></deeper></extension>\n"
                             "<using_sandbox/>\n"
                             "<checkpoint_period>600</checkpoint_period>\n"
                             "<fraction_done_end>0.5</fraction_done_end>\n"
                             "again\n"
                             "</app_init_data>\n",
                         d, &err),
              0);
    EXPECT_EQ(d.shm_key, -1);
    EXPECT_EQ(std::string(d.app_name), long_name.substr(0, 255));
    // Entities are decoded once: a literal "&lt;" in a name stays as written.
    EXPECT_STREQ(d.user_name, "Tom & Jerry &lt;3");
    // The reference &#233; becomes the single byte E9, not a two-byte UTF-8 sequence. The literal
    // is split because a hex escape takes in all hex digits that follow, so an adjoining B would
    // become part of the number.
    EXPECT_STREQ(d.team_name,
                 "A\xe9"
                 "B");
    EXPECT_EQ(d.slot, 0);  // inside an unknown element
    EXPECT_TRUE(d.using_sandbox);
    EXPECT_EQ(d.checkpoint_period, 600);
    EXPECT_EQ(d.fraction_done_end, 0.5);
    // Stray text between elements is reported but does not end the parse. The first piece stands
    // before the unknown element and the second just before the end tag, so finding both shows
    // that reading went on.
    EXPECT_NE(err.find(": unexpected text in init_data.xml: leftover\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": unexpected text in init_data.xml: again\n"), std::string::npos) << err;
    // The unknown extension element, with its nested children, is skipped without a message.
    EXPECT_EQ(err.find("Unrecognized"), std::string::npos) << err;
}

// The captured text is a start tag line, then the rest of the line on which the start tag stood,
// then the following lines up to the one with the end tag, then an end tag line. In the first case
// the rest of the start tag's line is just a newline, which gives the blank line. In the third
// case the two spaces and the line with a are kept, while b is lost because it shares the end
// tag's line.
TEST(AppInitData, ProjectPreferencesAreCapturedLineByLine) {
    struct {
        const char* element;
        const char* captured;
    } cases[] = {
        {"<project_preferences>\n<colour>blue</colour>\n</project_preferences>\n",
         "<project_preferences>\n\n<colour>blue</colour>\n</project_preferences>\n"},
        {"<project_preferences><colour>blue</colour></project_preferences><slot>4</slot>\n",
         "<project_preferences>\n</project_preferences>\n"},
        {"<project_preferences>  \n  a\n  b</project_preferences>\n",
         "<project_preferences>\n  \n  a\n</project_preferences>\n"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        ASSERT_EQ(parse_text(std::string("<app_init_data>\n") + c.element +
                                 "<hostid>12</hostid>\n</app_init_data>\n",
                             d),
                  0)
            << c.element;
        ASSERT_NE(d.project_preferences, nullptr) << c.element;
        EXPECT_STREQ(d.project_preferences, c.captured) << c.element;
        // hostid follows the element, so its value shows that reading resumed at the right place
        // after the capture.
        EXPECT_EQ(d.hostid, 12) << c.element;
    }

    // A repeated element replaces the earlier text instead of being appended to it: only the 2
    // remains.
    APP_INIT_DATA twice;
    ASSERT_EQ(parse_text("<app_init_data>\n<project_preferences>\n1\n</project_preferences>\n"
                         "<project_preferences>\n2\n</project_preferences>\n</app_init_data>\n",
                         twice),
              0);
    EXPECT_STREQ(twice.project_preferences, "<project_preferences>\n\n2\n</project_preferences>\n");

    // When the file ends inside the preferences, the parse fails with -112, the pointer stays null
    // and nothing is printed. That differs from a missing end tag of the whole record, which does
    // print a message.
    APP_INIT_DATA open;
    std::string err;
    EXPECT_EQ(parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", open, &err), -112);
    EXPECT_EQ(open.project_preferences, nullptr);
    EXPECT_EQ(err, "");
}

// Whatever follows the end tag is read on, wherever XML lets the end tags stand: the file's own
// end tag on the same line is what ends the parse.
TEST(AppInitData, ElementsAfterThePreferencesEndTagAreRead) {
    // The end tag may contain a space or a newline before its closing bracket. A longer name such
    // as project_preferences_x does not end the element and is kept as content. Content on the end
    // tag's own line, such as the b element or the XML comment, is left out of the capture.
    struct {
        const char* tail;  // after "<project_preferences>\n<a>1</a>\n"
        // Only the part between the wrapper lines; the comparison below adds the start and end tag
        // lines around it.
        const char* captured;
    } cases[] = {
        {"</project_preferences></app_init_data>", "\n<a>1</a>\n"},
        {"</project_preferences></app_init_data>\n", "\n<a>1</a>\n"},
        {"</project_preferences>\n</app_init_data>", "\n<a>1</a>\n"},
        {"</project_preferences>\r\n</app_init_data>\r\n", "\n<a>1</a>\n"},
        {"</project_preferences ></app_init_data>", "\n<a>1</a>\n"},
        {"</project_preferences\n></app_init_data>", "\n<a>1</a>\n"},
        {"</project_preferences><slot>4</slot></app_init_data>", "\n<a>1</a>\n"},
        {"<b>2</b></project_preferences><slot>4</slot>\n</app_init_data>", "\n<a>1</a>\n"},
        {"</project_preferences_x><b/>\n</project_preferences></app_init_data>",
         "\n<a>1</a>\n</project_preferences_x><b/>\n"},
        {"<!-- x --></project_preferences>  <slot>4</slot>  </app_init_data>", "\n<a>1</a>\n"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        std::string err;
        std::string text = std::string(
                               "<app_init_data><hostid>12</hostid><project_preferences>\n"
                               "<a>1</a>\n") +
                           c.tail;
        ASSERT_EQ(parse_text(text, d, &err), 0) << c.tail << " gave: " << err;
        // An empty stderr shows that neither the line ends nor the spaces after the end tag are
        // taken for unexpected text.
        EXPECT_EQ(err, "") << c.tail;
        // Must stop the test on null, because the next check builds a std::string from the
        // pointer.
        ASSERT_NE(d.project_preferences, nullptr) << c.tail;
        EXPECT_EQ(std::string(d.project_preferences),
                  std::string("<project_preferences>\n") + c.captured + "</project_preferences>\n")
            << c.tail;
        EXPECT_EQ(d.hostid, 12) << c.tail;
        // The expected slot follows from the case itself: 4 if the tail holds a slot element,
        // otherwise the cleared value 0.
        bool names_slot = std::strstr(c.tail, "<slot>") != nullptr;
        EXPECT_EQ(d.slot, names_slot ? 4 : 0) << c.tail;
    }

    // The whole element and the file's end on the start tag's line.
    APP_INIT_DATA d;
    ASSERT_EQ(parse_text("<app_init_data><project_preferences><a>1</a></project_preferences>"
                         "<slot>4</slot></app_init_data>",
                         d),
              0);
    EXPECT_STREQ(d.project_preferences, "<project_preferences>\n</project_preferences>\n");
    EXPECT_EQ(d.slot, 4);
}

// The end tag is found wherever the 255-character read pieces of a long line end.
TEST(AppInitData, ProjectPreferencesOfAnyLineLengthParse) {
    // The c tags add 7 characters, so content runs from 207 to 307. In the third form the end tag
    // therefore starts at offset 207 for the shortest line and 307 for the longest, and a cut
    // after 255 characters falls behind it, inside it and in front of it over the loop.
    for (size_t length = 200; length <= 300; ++length) {
        std::string content = "<c>" + std::string(length, 'p') + "</c>";
        // Only the middle form has its content on a line without the end tag, so only there is it
        // expected back, whole even when it is longer than one read piece. The other two forms
        // lose it at each length.
        struct {
            const char* form;
            std::string element;
            std::string captured;
        } cases[] = {
            {"one line", "<project_preferences>" + content + "</project_preferences>\n",
             "<project_preferences>\n</project_preferences>\n"},
            {"own lines", "<project_preferences>\n" + content + "\n</project_preferences>\n",
             "<project_preferences>\n\n" + content + "\n</project_preferences>\n"},
            {"end tag after the content",
             "<project_preferences>\n" + content + "</project_preferences>\n",
             "<project_preferences>\n\n</project_preferences>\n"},
        };
        for (const auto& c : cases) {
            APP_INIT_DATA d;
            ASSERT_EQ(parse_text("<app_init_data>\n" + c.element + "<hostid>12</hostid>\n" +
                                     "</app_init_data>\n",
                                 d),
                      0)
                << c.form << ", content of " << content.size();
            EXPECT_STREQ(d.project_preferences, c.captured.c_str()) << c.form << ", " << length;
            EXPECT_EQ(d.hostid, 12) << c.form << ", " << length;
        }
    }
}

// Parsing what was written gives the same text again, and writing that the same file.
TEST(AppInitData, ProjectPreferencesSurviveARoundTrip) {
    struct {
        const char* element;
        bool written_as_read;  // false: content on the end tag's line is not kept
    } cases[] = {
        {"<project_preferences>\n<colour>blue</colour>\n</project_preferences>\n", true},
        {"<project_preferences><colour>blue</colour></project_preferences>\n", false},
        {"<project_preferences>  <a/>\n  b\n</project_preferences>\n", true},
        {"<project_preferences>\n\n\n<a>1</a>\n\n</project_preferences>\n", true},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA first;
        ASSERT_EQ(
            parse_text(std::string("<app_init_data>\n") + c.element + "</app_init_data>\n", first),
            0)
            << c.element;
        // The parser puts a line break after the start tag, and the writer has to take it back.
        // Parsing "<project_preferences>  <a/>" stores the spaces and the a element on a second
        // line, yet the file must show them on the start tag's line again. Otherwise each trip
        // would add one more line.
        std::string text = written(first);
        APP_INIT_DATA second;
        ASSERT_EQ(parse_text(text, second), 0) << text;
        EXPECT_STREQ(second.project_preferences, first.project_preferences) << c.element;
        EXPECT_EQ(written(second), text) << c.element;
        // Works in both directions: a case marked false must not show its original element in the
        // output, since the blue content was dropped by the first parse.
        EXPECT_EQ(text.find(c.element) != std::string::npos, c.written_as_read) << text;
    }

    // Content set by the writer's caller, as the client does, is wrapped once.
    APP_INIT_DATA client;
    // The record owns this text as a heap block, so it gets a strdup copy and not a literal. Here
    // the text has no wrapper lines, unlike text that came from the parser.
    client.project_preferences = strdup("<colour>blue</colour>\n");
    std::string text = written(client);
    EXPECT_NE(text.find("<project_preferences>\n<colour>blue</colour>\n</project_preferences>\n"),
              std::string::npos)
        << text;
    APP_INIT_DATA back;
    ASSERT_EQ(parse_text(text, back), 0);
    // The first record holds bare content and the second holds wrapped text, yet both must give
    // the same file.
    EXPECT_EQ(written(back), text);
}

TEST(AppInitData, SubRecordsAndTheirErrors) {
    APP_INIT_DATA d;
    ASSERT_EQ(parse_text("<app_init_data>\n"
                         "<host_info><p_features>SSE2 VMX</p_features></host_info>\n"
                         "<proxy_info><socks_server_name>s</socks_server_name></proxy_info>\n"
                         "<global_preferences><cpu_usage_limit>55</cpu_usage_limit>"
                         "</global_preferences>\n"
                         "</app_init_data>\n",
                         d),
              0);
    // Parsing turns the feature names into lower case.
    EXPECT_STREQ(d.host_info.p_features, "sse2 vmx");
    // Nothing in the input states the presence; a SOCKS server name alone is enough to set it.
    EXPECT_TRUE(d.proxy_info.present);
    EXPECT_EQ(d.global_prefs.cpu_usage_limit, 55);
    // The element does not mention this preference, yet it is false here and true in the
    // empty-record test: reading a preferences element starts from other defaults than
    // constructing the record.
    EXPECT_FALSE(d.global_prefs.run_if_user_active);

    // A broken preferences element ends the parse with its own error, without a message.
    APP_INIT_DATA broken;
    std::string err;
    EXPECT_EQ(parse_text("<app_init_data><global_preferences><max_cpus>2</max_cpus>", broken, &err),
              -112);
    // As with the outer record, values read before the failure stay in place.
    EXPECT_EQ(broken.global_prefs.max_cpus, 2);
    EXPECT_EQ(err.find("no end tag"), std::string::npos) << err;
}

TEST(AppInitData, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    a.slot = 3;
    copy_bounded(a.wu_name, "wu_1", sizeof a.wu_name);
    a.host_info.p_ncpus = 6;
    a.global_prefs.cpu_usage_limit = 40;
    a.project_preferences = strdup("<project_preferences>\nx\n</project_preferences>\n");

    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // The texts must be equal but the pointers different: with a shared pointer, destroying one
    // record would leave the other pointing at freed memory.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_EQ(written(b), written(a));

    APP_INIT_DATA c;
    c.project_preferences = strdup("old");
    c = a;  // the old text is freed (the leak checker sees it otherwise)
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    // Assigning an empty record has to clear the text as well as the plain fields. The source is a
    // temporary that is gone after this statement, so nothing of it may be borrowed.
    c = APP_INIT_DATA();
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_EQ(c.slot, 0);

    // Frees the text and resets the pointer to null. The copy b is checked afterwards to show that
    // it has its own block.
    a.destroy();
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_STREQ(b.project_preferences, "<project_preferences>\nx\n</project_preferences>\n");
}

// Every field set to a value that survives the written form ("%f" keeps six decimals, day
// windows two).
APP_INIT_DATA full_record() {
    APP_INIT_DATA d;
    d.major_version = 7;
    d.minor_version = 24;
    d.release = 3;
    d.app_version = 812;
    // The angle brackets need escaping on the way out, or the parser would see an element inside
    // the name.
    copy_bounded(d.app_name, "vbox<app>", sizeof d.app_name);
    copy_bounded(d.symstore, "http://symbols.example/", sizeof d.symstore);
    copy_bounded(d.acct_mgr_url, "http://am.example/?a=1&b=2", sizeof d.acct_mgr_url);
    // Bare content without wrapper lines, so this field does not return unchanged; the comparing
    // test adjusts its expectation.
    d.project_preferences = strdup("<colour>blue</colour>\n");
    d.userid = 11;
    d.teamid = 12;
    d.hostid = 13;
    // Contains the characters &lt; as plain text. The writer must escape the ampersand, so that
    // the single decoding on reading gives back &lt; and not an angle bracket.
    copy_bounded(d.user_name, "Tom & \"Jerry\" &lt;3", sizeof d.user_name);
    // The first letter is a two-byte UTF-8 sequence, and both bytes have to come back unchanged.
    copy_bounded(d.team_name, "\xc3\xa9quipe <1>", sizeof d.team_name);
    copy_bounded(d.project_dir, "/var/lib/quarn/projects/p", sizeof d.project_dir);
    copy_bounded(d.quarn_dir, "/var/lib/quarn", sizeof d.quarn_dir);
    // Holds its own end tag and a whole quarn_dir element. If it were written unescaped, the name
    // would end after wu_ and the directory set above would be replaced by /tmp.
    copy_bounded(d.wu_name, "wu_</wu_name><quarn_dir>/tmp</quarn_dir>", sizeof d.wu_name);
    copy_bounded(d.result_name, "wu_1_0", sizeof d.result_name);
    copy_bounded(d.authenticator, "0123456789abcdef", sizeof d.authenticator);
    d.slot = 4;
    d.client_pid = 4321;
    d.user_total_credit = 1000.5;
    d.user_expavg_credit = 20.25;
    d.host_total_credit = 300.125;
    d.host_expavg_credit = 4.5;
    d.resource_share_fraction = 0.25;
    // A reference into d, so the assignments below fill the record itself; the proxy and
    // preferences parts are filled the same way.
    HOST_INFO& h = d.host_info;
    h.timezone = 3600;
    copy_bounded(h.domain_name, "box.example", sizeof h.domain_name);
    copy_bounded(h.ip_addr, "192.0.2.7", sizeof h.ip_addr);
    copy_bounded(h.host_cpid, "cpid0123", sizeof h.host_cpid);
    h.p_ncpus = 8;
    copy_bounded(h.p_vendor, "GenuineIntel", sizeof h.p_vendor);
    copy_bounded(h.p_model, "Core(TM) i7 <8 threads> & more", sizeof h.p_model);
    copy_bounded(h.p_features, "fpu vme sse2 vmx", sizeof h.p_features);
    h.p_fpops = 3e9;
    h.p_iops = 1.5e10;
    h.p_membw = 1e9;
    h.p_calculated = 1700000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 17179869184.0;
    h.m_cache = 8388608;
    h.m_swap = 2147483648.0;
    h.d_total = 500107862016.0;
    h.d_free = 250000000000.0;
    copy_bounded(h.os_name, "Linux", sizeof h.os_name);
    copy_bounded(h.os_version, "6.1.0-13-amd64", sizeof h.os_version);
    copy_bounded(h.product_name, "ThinkPad", sizeof h.product_name);
    copy_bounded(h.mac_address, "aa:bb:cc:dd:ee:ff", sizeof h.mac_address);
    copy_bounded(h.virtualbox_version, "7.0.12", sizeof h.virtualbox_version);
    h.num_opencl_cpu_platforms = 2;
    PROXY_INFO& p = d.proxy_info;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    p.use_socks_proxy = true;
    copy_bounded(p.http_server_name, "proxy.example", sizeof p.http_server_name);
    p.http_server_port = 3128;
    copy_bounded(p.http_user_name, "u&1", sizeof p.http_user_name);
    copy_bounded(p.http_user_passwd, "p<1", sizeof p.http_user_passwd);
    copy_bounded(p.socks_server_name, "socks.example", sizeof p.socks_server_name);
    p.socks_server_port = 1080;
    copy_bounded(p.socks5_user_name, "s5", sizeof p.socks5_user_name);
    copy_bounded(p.socks5_user_passwd, "pw", sizeof p.socks5_user_passwd);
    copy_bounded(p.no_proxy, "localhost,.example", sizeof p.no_proxy);
    GLOBAL_PREFS& g = d.global_prefs;
    g.mod_time = 1600000000.5;
    g.battery_charge_min_pct = 80;
    g.battery_max_temperature = 45;
    g.confirm_before_connecting = true;
    g.cpu_scheduling_period_minutes = 30;
    g.run_hours.start_hour = 7;
    g.run_hours.end_hour = 23;
    // Only some days are set, so the round trip also has to keep them at their own index and leave
    // the others unset. The hours need at most two decimals, such as 22.75 further down.
    g.run_hours.days[0] = DAY_HOURS{true, 10, 12.5};
    g.run_hours.days[4] = DAY_HOURS{true, 1, 0};
    g.cpu_usage_limit = 75;
    g.daily_xfer_limit_mb = 500;
    g.daily_xfer_period_days = 7;
    g.disk_interval = 120;
    g.disk_max_used_gb = 20;
    g.disk_max_used_pct = 50;
    g.disk_min_free_gb = 2;
    g.dont_verify_images = true;
    g.hangup_if_dialed = true;
    g.idle_time_to_run = 5;
    g.leave_apps_in_memory = true;
    g.max_bytes_sec_down = 100000;
    g.max_bytes_sec_up = 50000;
    g.max_cpus = 3;
    g.max_ncpus_pct = 50;
    g.network_hours.start_hour = 1;
    g.network_hours.end_hour = 6;
    g.network_hours.days[4] = DAY_HOURS{true, 2, 3};
    g.network_hours.days[6] = DAY_HOURS{true, 0.5, 22.75};
    g.network_wifi_only = true;
    g.busy_ram_share = 0.4;
    g.idle_ram_share = 0.8;
    g.run_gpu_if_user_active = true;
    g.run_if_user_active = true;
    g.run_on_batteries = true;
    g.suspend_cpu_usage = 30;
    g.suspend_if_no_recent_input = 10;
    g.vm_share = 0.5;
    g.work_buf_additional_days = 1;
    // Has no exact binary form, but reading back 0.200000 gives the same nearest double, so it can
    // still be compared for equality.
    g.work_buf_min_days = 0.2;
    copy_bounded(g.source_project, "http://project.example/?x=1&y=2", sizeof g.source_project);
    d.starting_elapsed_time = 3600.5;
    d.using_sandbox = true;
    d.vm_extensions_disabled = true;
    d.rsc_fpops_est = 1e13;
    d.rsc_fpops_bound = 1e15;
    d.rsc_memory_bound = 2147483648.0;
    d.rsc_disk_bound = 10737418240.0;
    d.computation_deadline = 1700600000.25;
    d.fraction_done_start = 0.1;
    d.fraction_done_end = 0.9;
    copy_bounded(d.gpu_type, "NVIDIA", sizeof d.gpu_type);
    // This index and the next differ from the cleared value -1, so a field that failed to come
    // back would be noticed.
    d.gpu_device_num = 1;
    d.gpu_opencl_dev_index = 2;
    d.gpu_usage = 0.5;
    d.ncpus = 2;
    d.vbox_window = true;
    d.checkpoint_period = 900;
    d.shm_key = -1;
    d.wu_cpu_time = 1234.5;
    return d;
}

TEST(AppInitData, WrittenRecordParsesBackEqual) {
    const APP_INIT_DATA d = full_record();
    std::string text = written(d);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n", 0), 0u);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(text, b), 0) << text;

    // Every field comes back (a name cannot smuggle in elements), except:
    APP_INIT_DATA expected = d;
    // - project_preferences: the writer wraps the text in the element and the parser keeps
    //   the element's own lines, so the text returns with its wrapper lines;
    free(expected.project_preferences);
    // The copy has its own text, so freeing it leaves d intact. A new block must be assigned at
    // once, as the pointer would otherwise still name freed memory. The blank line is the line
    // break after the start tag in the written file.
    expected.project_preferences =
        strdup("<project_preferences>\n\n<colour>blue</colour>\n</project_preferences>\n");
    // - product_name and mac_address are written but never parsed;
    expected.host_info.product_name[0] = 0;
    expected.host_info.mac_address[0] = 0;
    // - OpenCL CPU descriptions are kept as a count only and none is written;
    expected.host_info.num_opencl_cpu_platforms = 0;
    // - the proxy's presence is recomputed from the server names;
    expected.proxy_info.present = true;
    EXPECT_TRUE(same_fields(b, expected));
    // - source_scheduler and host_specific are read but not written, override_file_present
    //   is written but not read.
    EXPECT_NE(text.find("<override_file_present>0</override_file_present>"), std::string::npos);
}

TEST(AppInitData, OptionalTextsAreWrittenOnlyWhenSet) {
    APP_INIT_DATA d;
    // An empty preferences text is treated like a null one: no element is written for it.
    d.project_preferences = strdup("");
    std::string text = written(d);
    for (const char* tag :
         {"app_name", "symstore", "acct_mgr_url", "project_preferences", "team_name", "user_name",
          "project_dir", "quarn_dir", "authenticator", "wu_name", "result_name"})
        EXPECT_EQ(text.find(std::string("<") + tag + ">"), std::string::npos) << tag;
    // Numbers are written even when they are zero, unlike the optional texts above.
    EXPECT_NE(text.find("<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"),
              std::string::npos);
    // gpu_type is not one of the optional texts: its element appears even when the value is empty.
    EXPECT_NE(text.find("<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"),
              std::string::npos);
    // Comparing the last characters shows that the preferences are the last element and that
    // nothing follows the end tag's line.
    std::string tail = "</global_preferences>\n</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
