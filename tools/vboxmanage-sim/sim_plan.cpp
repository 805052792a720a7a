/*
 * Reads two line-based texts: the fault plan in a home folder and the script of a guest. read_plan
 * sorts each plan line into a setting for the whole plan or a counted action. read_plan_settings
 * hands out the settings; take_plan_action picks the first action that applies to a call and keeps
 * the use counts in sim-plan-used.txt, for which its caller holds the state lock. The plan is read
 * anew each time, so only that file carries progress from one call to the next. parse_guest_script
 * opens no file and returns its events in time order. A line found faulty is left out while the
 * others still apply.
 */
#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim.h"

namespace sim {

namespace {

// A counted action as parsed from the plan. take_plan_action selects by kind, pattern and counts,
// but hands only the inner action to its caller, so whatever the caller needs has to be in there.
struct PLAN_LINE {
    int number = 0;  // line number in the plan file, the key of its use count
    PLAN_ACTION::KIND kind = PLAN_ACTION::none;
    long count = -1;  // -1: always
    long skip = 0;    // matching calls let through before the action applies
    std::vector<std::string> pattern;
    PLAN_ACTION action;
};

// The warnings real hosts print before the version, by the plan's name for them.
bool version_warning(const std::string& name, std::string& text) {
    if (name == "logname") {
        // 7.0.16 and later, when the tool runs under another user's environment.
        text =
            "WARNING: Environment variable LOGNAME or USER does not correspond to effective "
            "user id.\n";
        return true;
    }
    // The release comes from uname at the time of the call, so the text carries a kernel number
    // that differs between hosts. parse_sim_version has to get past such numbers.
    if (name == "vboxdrv") {
        // The kernel-module warning of 5.2 to 6.x, naming the running kernel.
        struct utsname u;
        std::string kernel = uname(&u) == 0 ? u.release : "unknown";
        text =
            "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
            "         available for the current kernel (" +
            kernel +
            ") or it failed to\n"
            "         load. Please recompile the kernel module and install it by\n\n"
            "           sudo /sbin/vboxconfig\n\n"
            "         You will not be able to start VMs until this problem is fixed.\n";
        return true;
    }
    // The text stays untouched here; take_setting turns the false into a problem of the plan line.
    return false;
}

// "<count>", "*", or "<skip>:<count>" / "<skip>:*".
bool parse_count(const std::string& word, long& count, long& skip) {
    // "3" gives skip 0 and count 3, "2:3" gives skip 2 and count 3, and "2:*" lets two calls
    // through and then applies without end.
    std::string rest = word;
    skip = 0;
    size_t colon = word.find(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        std::string first = word.substr(0, colon);
        skip = strtol(first.c_str(), &end, 10);
        // An empty first part, as in ":3", needs its own test: strtol converts nothing there and
        // leaves end on the terminator, which alone would look like a complete number.
        if (first.empty() || *end != '\0' || skip < 0)
            return false;
        rest = word.substr(colon + 1);
    }
    if (rest == "*") {
        count = -1;
        return true;
    }
    char* end = nullptr;
    count = strtol(rest.c_str(), &end, 10);
    // A negative count is refused, so the -1 that stands for "always" can come only from "*". A
    // count of 0 is accepted and gives a line that never applies.
    return !rest.empty() && *end == '\0' && count >= 0;
}

// The number after the count of die (a signal), exit (a status) and flood (bytes).
bool parse_value(const std::string& key, const std::string& word, long& value) {
    if (key == "die") {
        // signal_number returns 0 for a name or number it does not accept, so 0 doubles as the
        // failure mark.
        value = signal_number(word);
        return value > 0;
    }
    char* end = nullptr;
    value = strtol(word.c_str(), &end, 10);
    // An exit status is held to 0..255, the range a process can hand to its parent; flood takes
    // any number from 0 up.
    return !word.empty() && *end == '\0' && value >= 0 && (key != "exit" || value <= 255);
}

// A plan line's directive and the rest after its blanks; false for a blank line or a comment.
bool split_directive(std::string raw, std::string& key, std::string& rest) {
    // A plan saved with CRLF line ends would otherwise keep the carriage return at the end of its
    // last word, and a pattern or directive would no longer match.
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#')
        return false;
    std::string line = raw.substr(first);
    size_t blank = line.find_first_of(" \t");
    key = line.substr(0, blank);
    // For "  delay 1 2.5 startvm" the key is "delay" and the rest "1 2.5 startvm". A directive
    // alone on its line gives an empty rest. Blanks at the end of the line stay in the rest.
    size_t start =
        blank == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", blank);
    rest = start == std::string::npos ? std::string() : line.substr(start);
    return true;
}

// A directive that sets something for the whole plan; false when key is none. why: what is
// wrong with the line, when something is.
bool take_setting(const std::string& key, const std::string& rest, PLAN_SETTINGS& settings,
                  std::string& why) {
    // A repeated version, hostinfo or idle-limit line replaces the earlier one, while version
    // warnings and disk writes add up in file order. A known key returns true even when its value
    // is bad: the caller then reports why and does not try the line as an action.
    if (key == "no-pid") {
        settings.no_pid = true;
    } else if (key == "version") {
        settings.has_version = true;
        settings.version = unescape_text(rest);
    } else if (key == "hostinfo") {
        settings.has_hostinfo = true;
        settings.hostinfo = unescape_text(rest);
    } else if (key == "version-warning") {
        std::string warning;
        if (version_warning(rest, warning))
            settings.version_warnings.push_back(warning);
        else
            why = "unknown version warning '" + rest + "'";
    } else if (key == "crlf-logs") {
        settings.crlf_logs = true;
    } else if (key == "idle-limit") {
        settings.idle_limit = atof(rest.c_str());
    } else if (key == "disk-write") {
        double at = -1, bytes = -1;
        if (sscanf(rest.c_str(), "%lf %lf", &at, &bytes) == 2 && at >= 0 && bytes >= 0)
            settings.disk_writes.emplace_back(at, bytes);
        else
            why = "disk-write needs a guest time and a number of bytes";
    } else {
        return false;
    }
    return true;
}

// Keys listed here must also be known to kind_of_action, except kill-caller, whose kind
// take_action_argument sets. A key missing from both would leave the line with kind none.
bool is_counted_action(const std::string& key) {
    for (const char* k : {"reply", "delay", "hang", "stay-online", "start-fail", "start-error",
                          "die", "exit", "flood", "kill-caller"})
        if (key == k)
            return true;
    return false;
}

// The argument that some actions take after their count, from the front of words.
bool take_action_argument(const std::string& key, std::vector<std::string>& words, PLAN_LINE& pl,
                          std::string& why) {
    if (key == "delay") {
        char* end = nullptr;
        // The comma expression stores the seconds first and then checks that the whole word was
        // used, so "2.5" passes and "2.5s" is refused. The test for an empty list must come first,
        // since words[0] is read right after it.
        if (words.empty() || (pl.action.seconds = strtod(words[0].c_str(), &end), *end != '\0')) {
            why = "expected seconds";
            return false;
        }
    } else if (key == "die" || key == "exit" || key == "flood") {
        if (words.empty() || !parse_value(key, words[0], pl.action.value)) {
            why = key == "die" ? "expected a signal" : "expected a number";
            return false;
        }
    } else if (key == "kill-caller") {
        if (words.empty() || (words[0] != "before" && words[0] != "after")) {
            why = "expected before or after";
            return false;
        }
        // The argument itself decides the kind here; kind_of_action later passes it through
        // because kill-caller is not in its table.
        pl.kind = words[0] == "before" ? PLAN_ACTION::kill_before : PLAN_ACTION::kill_after;
    } else {
        // Actions without an argument leave here before the erase below, which would otherwise
        // swallow the first word of their pattern.
        return true;
    }
    words.erase(words.begin());
    return true;
}

// Gives the kind for a directive, or the given kind when the table does not have the key.
PLAN_ACTION::KIND kind_of_action(const std::string& key, PLAN_ACTION::KIND given) {
    static const std::map<std::string, PLAN_ACTION::KIND> kinds = {
        {"reply", PLAN_ACTION::reply},
        {"start-fail", PLAN_ACTION::start_fail},
        {"start-error", PLAN_ACTION::start_error},
        {"delay", PLAN_ACTION::delay},
        {"hang", PLAN_ACTION::hang},
        {"die", PLAN_ACTION::die},
        {"exit", PLAN_ACTION::quiet_exit},
        {"flood", PLAN_ACTION::flood},
        {"stay-online", PLAN_ACTION::stay_online},
    };
    auto it = kinds.find(key);
    return it == kinds.end() ? given : it->second;
}

// One counted action: "<count> [argument] <pattern...>", and " => text" or " =< file" for the
// actions that print something. false with why when the line is not one.
bool parse_counted_action(const std::string& key, const std::string& rest, PLAN_LINE& pl,
                          std::string& why) {
    std::string head = rest, tail;
    bool from_file = false;
    bool with_text = key == "reply" || key == "start-fail" || key == "start-error";
    if (with_text) {
        size_t arrow = rest.find(" => ");
        size_t file_arrow = rest.find(" =< ");
        // Whichever arrow comes first splits the line, and a later one belongs to the text: "1
        // list vms => a =< b" replies "a =< b". Both arrows are four characters long, which the
        // cut after the arrow relies on.
        if (file_arrow != std::string::npos && (arrow == std::string::npos || file_arrow < arrow)) {
            arrow = file_arrow;
            from_file = true;
        }
        if (arrow == std::string::npos) {
            why = key + " without \" => \"";
            return false;
        }
        head = rest.substr(0, arrow);
        tail = rest.substr(arrow + 4);
    }
    std::vector<std::string> words;
    if (!split_words(head, words) || words.empty() || !parse_count(words[0], pl.count, pl.skip)) {
        why = "expected a count";
        return false;
    }
    // The words are used up from the front, first the count and then the argument, so that what
    // remains is the pattern. For "delay 2 0.5 startvm *" that is "startvm" and "*".
    words.erase(words.begin());
    if (!take_action_argument(key, words, pl, why))
        return false;
    // An empty pattern would match every call, because matches compares only as many arguments as
    // the pattern has.
    if (words.empty()) {
        why = "expected a command pattern";
        return false;
    }
    pl.pattern = words;
    pl.kind = kind_of_action(key, pl.kind);
    // A hang lasts longer than any deadline of the product's, so that only a kill ends it.
    if (key == "hang")
        pl.action.seconds = 86400;
    // The file is read whenever the plan is parsed, whether or not the line matches the call. Its
    // content is taken as it stands, whereas inline text is unescaped and gets a line break added.
    if (with_text && from_file && !read_file(tail, pl.action.text)) {
        why = "cannot read " + tail;
        return false;
    }
    if (with_text && !from_file)
        pl.action.text = unescape_text(tail) + "\n";
    // The kind is copied into the action because callers of take_plan_action see only the action
    // and branch on its kind.
    pl.action.kind = pl.kind;
    return true;
}

// Reads the plan; `lines` gets the counted actions in file order.
PLAN_SETTINGS read_plan(const std::string& home, std::vector<PLAN_LINE>* lines,
                        std::string* problem) {
    PLAN_SETTINGS settings;
    std::string text;
    // Without a readable plan file the default settings are returned and no problem is noted, so a
    // plan is optional.
    if (!read_file(home + "/sim-plan.txt", text))
        return settings;
    std::istringstream in(text);
    std::string raw, key, rest;
    // Blank and comment lines count too, so the number agrees with the one an editor shows.
    for (int number = 1; std::getline(in, raw); ++number) {
        if (!split_directive(raw, key, rest))
            continue;
        std::string why;
        PLAN_LINE pl;
        pl.number = number;
        if (!take_setting(key, rest, settings, why)) {
            if (!is_counted_action(key))
                why = "unknown directive '" + key + "'";
            else if (parse_counted_action(key, rest, pl, why) && lines)
                lines->push_back(pl);
        }
        // Only the first problem of a plan is told.
        if (!why.empty() && problem && problem->empty())
            *problem = "sim-plan.txt line " + std::to_string(number) + ": " + why;
    }
    return settings;
}

// The pattern is compared from the front, one glob for each argument, and further arguments are
// ignored: "startvm" alone matches "startvm box --type headless", but "startvm *" does not match a
// bare "startvm".
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& args) {
    if (pattern.size() > args.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (!glob_match(pattern[i], args[i]))
            return false;
    return true;
}

}  // namespace

// Finds three dotted numbers in the text and the digits after an "r" later on the same line:
// "7.0.16r162802" gives 7, 0, 16 and revision "162802". The scan runs to the end and the last
// match wins, so a kernel number in a warning printed above the version is overwritten. Without a
// match the result is a default SIM_VERSION.
SIM_VERSION parse_sim_version(const std::string& text) {
    SIM_VERSION found;
    auto digit = [&](size_t i) { return i < text.size() && isdigit((unsigned char)text[i]); };
    for (size_t i = 0; i < text.size(); ++i) {
        // A start in the middle of a number or right after a dot is passed over; otherwise
        // "17.0.16" would be found a second time as "7.0.16".
        if (!digit(i) || (i > 0 && (digit(i - 1) || text[i - 1] == '.')))
            continue;
        int n[3] = {0, 0, 0};
        size_t p = i;
        int k = 0;
        for (; k < 3; ++k) {
            if (k > 0 && (p >= text.size() || text[p] != '.' || !digit(p + 1)))
                break;
            if (k > 0)
                ++p;
            size_t from = p;
            // Six digits at most keep each part within an int. A longer run leaves a digit at p,
            // and the checks on the dot and after the loop then refuse the candidate.
            while (digit(p) && p - from < 6)
                n[k] = n[k] * 10 + (text[p++] - '0');
        }
        if (k < 3 || digit(p))
            continue;
        found.major = n[0];
        found.minor = n[1];
        found.release = n[2];
        found.number = text.substr(i, p - i);
        found.revision.clear();
        size_t r = p;
        while (r < text.size() && text[r] != '\n' && !(text[r] == 'r' && digit(r + 1)))
            ++r;
        if (r < text.size() && text[r] == 'r')
            for (++r; digit(r); ++r)
                found.revision += text[r];
    }
    return found;
}

// The default version is used when the plan sets none, and also when its version text holds no
// three-part number.
SIM_VERSION simulated_version(const PLAN_SETTINGS& plan) {
    return plan.has_version ? parse_sim_version(plan.version) : SIM_VERSION();
}

// Accepts "SEGV", "SIGSEGV" or a plain number such as "11". Returns 0 for anything else, including
// numbers outside 1 to NSIG - 1.
int signal_number(const std::string& name) {
    static const struct {
        const char* name;
        int number;
    } SIGNALS[] = {{"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
                   {"BUS", SIGBUS},   {"ILL", SIGILL},   {"FPE", SIGFPE},   {"HUP", SIGHUP},
                   {"INT", SIGINT},   {"PIPE", SIGPIPE}};
    std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const auto& s : SIGNALS)
        if (bare == s.name)
            return s.number;
    char* end = nullptr;
    long number = strtol(name.c_str(), &end, 10);
    return !name.empty() && *end == '\0' && number > 0 && number < NSIG ? int(number) : 0;
}

PLAN_SETTINGS read_plan_settings(const std::string& home) {
    return read_plan(home, nullptr, nullptr);
}

// Called with the state lock held (the use counts are shared by parallel calls).
PLAN_ACTION take_plan_action(const std::string& home, const std::vector<std::string>& args,
                             int kind_mask, std::string& problem) {
    std::vector<PLAN_LINE> lines;
    read_plan(home, &lines, &problem);
    if (lines.empty())
        return PLAN_ACTION();
    std::string used_path = home + "/sim-plan-used.txt";
    std::map<int, long> used;
    std::string text;
    if (read_file(used_path, text)) {
        std::istringstream in(text);
        int n;
        long c;
        while (in >> n >> c)
            used[n] = c;
    }
    for (const auto& pl : lines) {
        // The mask has one bit for each kind, at the kind's own value, so a caller can ask for the
        // actions before the command apart from those after it. Lines outside the mask are not
        // counted.
        if (!(kind_mask & (1 << pl.kind)) || !matches(pl.pattern, args))
            continue;
        // seen is the number of earlier matching calls, those let through included. With "2:3",
        // seen 0 and 1 pass, 2 to 4 act, and from 5 on the line is spent and no longer counted.
        long seen = used[pl.number];
        if (pl.count >= 0 && seen >= pl.skip + pl.count)
            continue;
        // An unlimited line without a skip needs no memory, so it causes no write. Counts are
        // keyed by line number: inserting a line above a used one in the plan shifts the counts to
        // other lines.
        if (pl.count >= 0 || pl.skip > 0) {
            ++used[pl.number];
            std::string out;
            for (const auto& kv : used)
                out += std::to_string(kv.first) + " " + std::to_string(kv.second) + "\n";
            // Saved before the action is returned, so that a call which then crashes or hangs by
            // the plan has already been counted.
            write_file_atomic(used_path, out);
        }
        // A call that is let through goes on to the later lines, which may count it and act on it
        // as well. The first line that acts ends the search, and lines after it do not see the
        // call.
        if (seen < pl.skip)
            continue;
        return pl.action;
    }
    return PLAN_ACTION();
}

namespace {

// A "file", "cpu" or "net" line; false when words are none of them. why: what is wrong with
// the line, when something is.
bool take_guest_setting(const std::vector<std::string>& words, GUEST_SCRIPT& script,
                        std::string& why) {
    const std::string& key = words[0];
    if (key == "file" && words.size() == 3) {
        if (words[1] == "progress")
            script.progress_file = words[2];
        else if (words[1] == "completion")
            script.completion_file = words[2];
        else if (words[1] == "temporary-exit")
            script.temporary_exit_file = words[2];
        else
            why = "unknown file role '" + words[1] + "'";
    } else if (key == "cpu" && words.size() == 2) {
        // The load is held between 0 and 1, so "cpu 3" becomes 1.
        script.cpu = std::min(1.0, std::max(0.0, atof(words[1].c_str())));
    } else if (key == "net" && words.size() == 3) {
        script.rx_rate = atof(words[1].c_str());
        script.tx_rate = atof(words[2].c_str());
    } else {
        return false;
    }
    return true;
}

// Checks the words kept for an event, the action's name included: "progress" needs exactly one
// argument, "symlink" and "fill" exactly two. For "complete" and "temporary-exit" the second fixed
// word may be absent.
bool has_its_arguments(const std::vector<std::string>& words) {
    const std::string& a = words[0];
    if (a == "progress")
        return words.size() == 2;
    if (a == "trickle" || a == "upload" || a == "write" || a == "append" || a == "complete" ||
        a == "temporary-exit")
        return words.size() >= 2;
    if (a == "symlink" || a == "fill")
        return words.size() == 3;
    return true;
}

// An "at <seconds> <action> ..." line of raw, split into words; false with why when it is no
// such line.
bool parse_guest_event(const std::string& raw, const std::vector<std::string>& words,
                       GUEST_EVENT& ev, std::string& why) {
    // Actions and how many fixed words precede their free text (-1: no text).
    static const std::map<std::string, int> actions = {
        {"progress", -1}, {"complete", 2}, {"temporary-exit", 2}, {"trickle", 1},
        {"upload", 1},    {"write", 1},    {"append", 1},         {"log", 0},
        {"vmlog", 0},     {"oom", -1},     {"poweroff", -1},      {"crash", -1},
        {"symlink", -1},  {"fill", -1}};
    char* end = nullptr;
    ev.at = strtod(words[1].c_str(), &end);
    if (*end != '\0' || ev.at < 0) {
        why = "bad time '" + words[1] + "'";
        return false;
    }
    auto it = actions.find(words[2]);
    if (it == actions.end()) {
        why = "unknown action '" + words[2] + "'";
        return false;
    }
    // Counts the action's name and its fixed words. An action without text takes all words after
    // the time, so surplus ones reach has_its_arguments.
    size_t fixed = it->second < 0 ? words.size() - 2 : size_t(it->second) + 1;
    // Locate the free text in the raw line: after the fixed words ("at" and the time first).
    size_t pos = 0;
    // Each search starts where the previous word ended, so a word that occurs twice is found in
    // its right place. For "at 2 write /a hello  world" pos ends up behind "/a".
    for (size_t i = 0; i < words.size() && i < fixed + 2; ++i) {
        pos = raw.find(words[i], pos) + words[i].size();
        if (i >= 2)
            ev.words.push_back(words[i]);
    }
    if (it->second >= 0) {
        // Only one separating blank is dropped; further ones belong to the text, so it can start
        // with blanks and keep its inner spacing, which joining the split words would lose.
        if (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t'))
            ++pos;
        ev.text = unescape_text(pos < raw.size() ? raw.substr(pos) : "");
    }
    if (!has_its_arguments(ev.words)) {
        why = "missing argument for '" + ev.words[0] + "'";
        return false;
    }
    return true;
}

}  // namespace

// Unlike read_plan, which keeps only the first problem, this collects one for each faulty line.
// Settings hold for the whole script wherever they stand, and a later one replaces an earlier one.
GUEST_SCRIPT parse_guest_script(const std::string& text, std::vector<std::string>& problems) {
    GUEST_SCRIPT script;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t first = raw.find_first_not_of(" \t");
        if (first == std::string::npos || raw[first] == '#')
            continue;
        // Words are split by blanks only; quoting belongs to nobody in a guest script.
        std::vector<std::string> words;
        std::istringstream ws(raw);
        std::string w;
        while (ws >> w)
            words.push_back(w);
        std::string why;
        GUEST_EVENT ev;
        if (!take_guest_setting(words, script, why)) {
            if (words[0] != "at" || words.size() < 3)
                why = "cannot read '" + raw + "'";
            else if (parse_guest_event(raw, words, ev, why))
                script.events.push_back(ev);
        }
        if (!why.empty())
            problems.push_back("line " + std::to_string(number) + ": " + why);
    }
    // Lines may stand in any order in the script. The sort is stable so that events with the same
    // time keep their order, for instance a write followed by an append to the same file.
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const GUEST_EVENT& a, const GUEST_EVENT& b) { return a.at < b.at; });
    return script;
}

}  // namespace sim
