#include "control_script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "util/errors.h"
#include "util/files.h"

namespace {

struct ACTION_NAME {
    const char* name;
    SCRIPT_ACTION action;
};

const ACTION_NAME action_names[] = {
    {"suspend", SCRIPT_ACTION::suspend},
    {"resume", SCRIPT_ACTION::resume},
    {"quit", SCRIPT_ACTION::quit},
    {"abort", SCRIPT_ACTION::abort},
    {"reread", SCRIPT_ACTION::reread},
    {"prefs", SCRIPT_ACTION::prefs},
    {"network_available", SCRIPT_ACTION::network_available},
    {"suspend_network", SCRIPT_ACTION::suspend_network},
    {"resume_network", SCRIPT_ACTION::resume_network},
    {"stop_heartbeat", SCRIPT_ACTION::stop_heartbeat},
    {"start_heartbeat", SCRIPT_ACTION::start_heartbeat},
    {"kill", SCRIPT_ACTION::kill},
    {"kill_group", SCRIPT_ACTION::kill_group},
    {"terminate", SCRIPT_ACTION::terminate},
    {"send", SCRIPT_ACTION::send},
};

// Accepts a finite number of 0 or more that fills the whole word, and leaves out unchanged
// otherwise. The check for an empty string is needed because strtod would return 0 for it with
// nothing left over.
bool to_double(const std::string& s, double& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would make a good
    // number fail.
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // "5s" fails on the leftover character, "1e999" on errno, and "inf" and "nan" on isfinite.
    if (errno || *end || !std::isfinite(v) || v < 0)
        return false;
    out = v;
    return true;
}

// Digits only, so signs are refused, and at most six of them, which keeps the value at 999999 or
// below and within the range of atoi. Zero is refused at the end, after out has already been
// written.
bool to_run(const std::string& s, int& out) {
    if (s.empty() || s.size() > 6)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    out = atoi(s.c_str());
    return out >= 1;
}

}  // namespace

const char* script_action_name(SCRIPT_ACTION action) {
    for (const auto& a : action_names)
        if (a.action == action)
            return a.name;
    return "?";
}

// Null means that the action has no control message of its own, as with kill or send, so callers
// must check for it. The actions reread and prefs share one message.
const char* control_message_of(SCRIPT_ACTION action) {
    switch (action) {
        case SCRIPT_ACTION::suspend:
            return "<suspend/>";
        case SCRIPT_ACTION::resume:
            return "<resume/>";
        case SCRIPT_ACTION::quit:
            return "<quit/>";
        case SCRIPT_ACTION::abort:
            return "<abort/>";
        case SCRIPT_ACTION::reread:
        case SCRIPT_ACTION::prefs:
            return "<reread_app_info/>";
        case SCRIPT_ACTION::network_available:
            return "<network_available/>";
        default:
            return nullptr;
    }
}

int parse_control_script(const std::string& text, std::vector<SCRIPT_EVENT>& events,
                         std::string& error) {
    events.clear();
    error.clear();
    std::istringstream in(text);
    std::string raw;
    int line_no = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(line_no) + ": " + why;
        events.clear();
        return ERR_INVALID_PARAM;
    };
    while (std::getline(in, raw)) {
        line_no++;
        // Words with their offsets; a '#' word starts a comment, except after "send", whose
        // message is the raw rest of its line.
        std::vector<std::string> w;
        std::vector<size_t> offsets;
        for (size_t pos = 0;;) {
            pos = raw.find_first_not_of(" \t\r", pos);
            if (pos == std::string::npos || raw[pos] == '#')
                break;
            size_t end = raw.find_first_of(" \t\r", pos);
            if (end == std::string::npos)
                end = raw.size();
            w.push_back(raw.substr(pos, end - pos));
            offsets.push_back(pos);
            pos = end;
        }
        if (w.empty())
            continue;
        SCRIPT_EVENT ev;
        ev.line = line_no;
        size_t k = 0;
        if (w[k] == "run") {
            if (w.size() < 2 || !to_run(w[1], ev.run))
                return fail("'run' needs a run number of 1 or more");
            k = 2;
        }
        if (k < w.size() && w[k] == "at") {
            if (k + 1 >= w.size() || !to_double(w[k + 1], ev.value))
                return fail("'at' needs a time in seconds (0 or more)");
            ev.trigger = ev.run ? SCRIPT_EVENT::at_run_time : SCRIPT_EVENT::at_session_time;
            k += 2;
        } else if (k + 1 < w.size() && w[k] == "when" && w[k + 1] == "file") {
            if (k + 2 >= w.size())
                return fail("'when file' needs a path");
            ev.path = w[k + 2];
            ev.trigger = SCRIPT_EVENT::at_file;
            k += 3;
        } else if (k + 1 < w.size() && w[k] == "when" && w[k + 1] == "checkpoint") {
            ev.trigger = SCRIPT_EVENT::at_checkpoint;
            k += 2;
        } else if (k < w.size() && w[k] == "when") {
            if (k + 2 >= w.size() || w[k + 1] != "fraction" || !to_double(w[k + 2], ev.value) ||
                ev.value > 1)
                return fail(
                    "'when' needs 'fraction F' with F from 0 to 1, 'file PATH' or 'checkpoint'");
            ev.trigger = SCRIPT_EVENT::at_fraction;
            k += 3;
        } else {
            return fail("expected 'at SECONDS' or 'when' and what to wait for");
        }
        if (k >= w.size())
            return fail("missing action");
        bool found = false;
        for (const auto& a : action_names) {
            if (w[k] == a.name) {
                ev.action = a.action;
                found = true;
            }
        }
        if (!found)
            return fail("unknown action '" + w[k] + "'");
        ev.arguments.assign(w.begin() + static_cast<std::ptrdiff_t>(k) + 1, w.end());
        if (ev.action == SCRIPT_ACTION::send) {
            ev.arguments.clear();
            size_t from = offsets[k] + w[k].size();
            from = raw.find_first_not_of(" \t", from);
            if (from != std::string::npos) {
                size_t last = raw.find_last_not_of(" \t\r");
                ev.arguments.push_back(raw.substr(from, last + 1 - from));
            }
        }
        if (ev.action == SCRIPT_ACTION::prefs) {
            if (ev.arguments.empty())
                return fail("'prefs' needs NAME=VALUE settings");
            for (const auto& a : ev.arguments)
                if (a.find('=') == std::string::npos || a[0] == '=')
                    return fail("'prefs' setting '" + a + "' is not NAME=VALUE");
        } else if (ev.action == SCRIPT_ACTION::send) {
            if (ev.arguments.empty() || ev.arguments[0].empty())
                return fail("'send' needs a message text");
            if (ev.arguments[0].size() > 1022)
                return fail("'send' text is longer than 1022 characters");
        } else if (!ev.arguments.empty()) {
            return fail("'" + w[k] + "' takes no arguments");
        }
        events.push_back(ev);
    }
    return 0;
}

// If the file can't be read, the result is ERR_FOPEN_FAILED whatever the reader returned, and
// events keeps its previous contents, since only the parser clears it.
int load_control_script(const std::string& path, std::vector<SCRIPT_EVENT>& events,
                        std::string& error) {
    std::string text;
    int rc = load_file_string(path.c_str(), text);
    if (rc) {
        error = "can't read control script " + path;
        return ERR_FOPEN_FAILED;
    }
    return parse_control_script(text, events, error);
}
