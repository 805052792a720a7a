// The job-file reference (docs/job-file.md) and the commented sample (docs/vbox_job.xml) against
// the parser's own tables of elements, and the reference's table of log lines against what the
// program logs, so that neither can drift from the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "jobs/vbox_job.h"
#include "jobs/vbox_job_checks.h"
#include "unit/jobs/slot_fixture.h"

namespace {

// The type line the reference gives each kind of element.
const char* documented_type(JOB_ELEMENT_KIND kind) {
    // Both list kinds that hold text share one wording, since a reader of the reference writes
    // them the same way. There is no default label, so a compiler that checks enum switches can
    // point out a new kind without a case.
    switch (kind) {
        case JOB_ELEMENT_KIND::TEXT:
            return "text";
        case JOB_ELEMENT_KIND::NUMBER:
            return "number";
        case JOB_ELEMENT_KIND::INTEGER:
            return "integer";
        case JOB_ELEMENT_KIND::BOOLEAN:
            return "boolean";
        case JOB_ELEMENT_KIND::TEXT_LIST:
        case JOB_ELEMENT_KIND::UPLOAD_LIST:
            return "text, repeatable";
        case JOB_ELEMENT_KIND::PORT_FORWARD_LIST:
            return "element, repeatable";
    }
    // Reached by a kind without a case above; the type comparison then fails unless the reference
    // itself says "?".
    return "?";
}

// What was found in one section of the reference. The flags start as false and the type as empty,
// so a line missing from the section shows up as a failed check.
struct DOCUMENTED_ELEMENT {
    std::string type;
    bool has_default = false;
    bool has_log = false;
    bool has_effect = false;
};

// Sections "### `name`" (children of port_forward: "### `name` (in `port_forward`)"), keyed by
// name, or port_forward/name.
std::map<std::string, DOCUMENTED_ELEMENT> documented_elements(const std::string& text) {
    // The whole line must match. "### `nports` (in `port_forward`)" sets the second group and
    // gives the key port_forward/nports; without the suffix the key is the bare name.
    static const std::regex heading(R"(^### `([a-z_0-9]+)`( \(in `port_forward`\))?$)");
    std::map<std::string, DOCUMENTED_ELEMENT> elements;
    std::istringstream lines(text);
    DOCUMENTED_ELEMENT* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
            std::string key = m[2].matched ? "port_forward/" + m[1].str() : m[1].str();
            // Reports a repeated heading and goes on; the second section then adds to the same
            // entry.
            EXPECT_EQ(elements.count(key), 0u) << "documented twice: " << key;
            // The pointer stays valid while more sections are added, because inserting into a
            // std::map doesn't move its elements.
            current = &elements[key];
        } else if (line.rfind("#", 0) == 0) {
            // Any other heading ends the section, so that text below it isn't credited to the
            // element before.
            current = nullptr;
        } else if (current && line.rfind("- Type: ", 0) == 0) {
            // The prefix "- Type: " is 8 characters long. The Default and Log branches use their
            // own prefix lengths, 11 and 7, and count as present only if something follows.
            current->type = line.substr(8);
        } else if (current && line.rfind("- Default: ", 0) == 0) {
            current->has_default = line.size() > 11;
        } else if (current && line.rfind("- Log: ", 0) == 0) {
            current->has_log = line.size() > 7;
        } else if (current && !line.empty() && line[0] != '-') {
            // A nonblank line that is no heading and doesn't start with a dash counts as the
            // description of the effect.
            current->has_effect = true;
        }
    }
    return elements;
}

std::map<std::string, JOB_ELEMENT_KIND> parser_elements() {
    std::map<std::string, JOB_ELEMENT_KIND> elements;
    for (const JOB_ELEMENT_INFO& e : vbox_job_elements())
        elements[e.name] = e.kind;
    // The prefix keeps the children of port_forward apart from top-level elements and matches the
    // keys built from the reference's headings.
    for (const JOB_ELEMENT_INFO& e : port_forward_elements())
        elements[std::string("port_forward/") + e.name] = e.kind;
    return elements;
}

class JobFileReferenceTest : public SlotTest {};

TEST_F(JobFileReferenceTest, EveryElementIsDocumentedWithItsTypeDefaultEffectAndLog) {
    std::string reference = read_file(GK_SOURCE_DIR "/docs/job-file.md");
    ASSERT_FALSE(reference.empty());
    std::map<std::string, DOCUMENTED_ELEMENT> documented = documented_elements(reference);
    std::map<std::string, JOB_ELEMENT_KIND> parsed = parser_elements();
    // The job file's 25 elements, hypervisor and the four of port_forward.
    EXPECT_EQ(parsed.size(), 30u);
    for (const auto& [name, kind] : parsed) {
        auto it = documented.find(name);
        if (it == documented.end()) {
            // A missing section is recorded and the loop continues, so one run names all gaps;
            // there is no entry to check further for this element.
            ADD_FAILURE() << "the reference does not document " << name;
            continue;
        }
        EXPECT_EQ(it->second.type, documented_type(kind)) << name;
        EXPECT_TRUE(it->second.has_default) << name << " has no default";
        EXPECT_TRUE(it->second.has_log) << name << " has no log line (or \"none\")";
        EXPECT_TRUE(it->second.has_effect) << name << " has no effect described";
    }
    // The reverse direction: a section left behind after an element was removed or renamed fails
    // here.
    for (const auto& entry : documented)
        EXPECT_EQ(parsed.count(entry.first), 1u) << "the parser does not know " << entry.first;
}

TEST_F(JobFileReferenceTest, SampleUsesEveryElementAndParsesWithoutAWord) {
    std::string sample = read_file(GK_SOURCE_DIR "/docs/vbox_job.xml");
    ASSERT_FALSE(sample.empty());
    for (const auto& entry : parser_elements()) {
        // Strips the port_forward prefix: "port_forward/nports" gives "nports". Without a slash,
        // find() returns npos, and adding 1 wraps to 0, so the name is kept whole.
        std::string name = entry.first.substr(entry.first.find('/') + 1);
        // The closing bracket is part of the search, so a longer name with the same beginning
        // doesn't count; the self-closing form is accepted too.
        EXPECT_TRUE(sample.find("<" + name + ">") != std::string::npos ||
                    sample.find("<" + name + "/>") != std::string::npos)
            << "the sample does not use " << entry.first;
    }
    write_file("vbox_job.xml", sample);
    VBOX_JOB job;
    std::vector<std::string> log = logged([&] { EXPECT_EQ(job.parse(), 0); });
    // One warning or "unexpected text" line is enough to fail, so the sample can't contain a
    // misspelt element or an unreadable value.
    EXPECT_THAT(log, ::testing::IsEmpty());
    EXPECT_TRUE(job.enable_shared_directory);
    // These counts and values belong to the sample's present content and have to be changed
    // together with it.
    EXPECT_EQ(job.port_forwards.size(), 3u);
    EXPECT_EQ(job.intermediate_uploads.size(), 2u);
    EXPECT_EQ(job.hypervisor, "virtualbox");
}

// --- the table of log lines ---------------------------------------------------------------

// The first column of the table under "## What the job log says about the file", without its
// backticks.
std::vector<std::string> documented_log_lines(const std::string& reference) {
    std::vector<std::string> lines;
    std::istringstream in(reference);
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## What the job log says about the file";
        else if (in_section && line.rfind("| `", 0) == 0)
            lines.push_back(line.substr(3, line.find("` |") - 3));
    }
    return lines;
}

std::string regex_escaped(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// A documented line as a pattern: NAME, KNOWN, VALUE, PATH and "..." stand for any text.
std::regex documented_pattern(const std::string& line) {
    static const std::regex placeholder(R"(\bNAME\b|\bKNOWN\b|\bVALUE\b|\bPATH\b|\.\.\.)");
    std::string pattern;
    size_t done = 0;
    for (std::sregex_iterator it(line.begin(), line.end(), placeholder), end; it != end; ++it) {
        size_t at = static_cast<size_t>(it->position());
        pattern += regex_escaped(line.substr(done, at - done)) + ".+";
        done = at + static_cast<size_t>(it->length());
    }
    return std::regex(pattern + regex_escaped(line.substr(done)));
}

// A printf format as a pattern: each conversion stands for any text. `fixed` counts the
// characters that are not conversions.
std::regex format_pattern(const std::string& format, size_t* fixed = nullptr) {
    static const std::regex conversion(R"(%[-+ #0-9.]*(?:l|ll|z|h)?[a-zA-Z%])");
    std::string text = format.rfind('\n', 0) == 0 ? format.substr(1) : format;
    std::string pattern;
    size_t done = 0, literal = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
        size_t at = static_cast<size_t>(it->position());
        pattern += regex_escaped(text.substr(done, at - done));
        literal += at - done;
        pattern += it->str() == "%%" ? "%" : ".*";
        done = at + static_cast<size_t>(it->length());
    }
    if (fixed)
        *fixed = literal + text.size() - done;
    return std::regex(pattern + regex_escaped(text.substr(done)));
}

// The documented line is the one the format writes: the format matches it, and fixed text, not
// a conversion such as a lone "%s", makes up most of it.
bool format_writes(const std::string& format, const std::string& documented) {
    size_t fixed = 0;
    std::regex pattern = format_pattern(format, &fixed);
    return 2 * fixed >= documented.size() && std::regex_match(documented, pattern);
}

struct SOURCE_TEXT {
    std::string text;  // adjacent literals joined, escapes decoded
    bool logged;       // the format of a log_line call
};

// Past the quote that closes the quoted text starting at `open`; the text goes to `out`.
size_t past_quoted(const std::string& source, size_t open, std::string* out = nullptr) {
    size_t i = open + 1;
    for (; i < source.size() && source[i] != source[open]; ++i) {
        char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            c = source[++i];
            c = c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
        if (out)
            *out += c;
    }
    return i + 1;
}

bool follows_log_call(const std::string& source, size_t at) {
    while (at > 0 && isspace(static_cast<unsigned char>(source[at - 1])))
        --at;
    static const std::string call = "log_line(";
    return at >= call.size() && source.compare(at - call.size(), call.size(), call) == 0;
}

// The string literals of a C++ source file; comments and character literals are skipped.
std::vector<SOURCE_TEXT> string_literals(const std::string& source) {
    std::vector<SOURCE_TEXT> found;
    bool joining = false;  // the last token was a string literal
    size_t i = 0;
    while (i < source.size()) {
        char c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            i = std::min(source.find('\n', i), source.size());
        } else if (source.compare(i, 2, "/*") == 0) {
            i = std::min(source.find("*/", i + 2), source.size() - 2) + 2;
        } else if (isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            std::string text;
            size_t open = i;
            i = past_quoted(source, open, &text);
            if (joining)
                found.back().text += text;
            else
                found.push_back({text, follows_log_call(source, open)});
            joining = true;
        } else {
            i = c == '\'' ? past_quoted(source, i) : i + 1;
            joining = false;
        }
    }
    return found;
}

std::vector<SOURCE_TEXT> literals_of(const std::string& path) {
    return string_literals(read_file(path));
}

// The literals of every source file below the given folders of src/.
std::vector<SOURCE_TEXT> literals_below(std::initializer_list<const char*> folders) {
    std::vector<SOURCE_TEXT> all;
    for (const char* folder : folders) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::string(GK_SOURCE_DIR "/src/") + folder)) {
            std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            std::vector<SOURCE_TEXT> texts = literals_of(entry.path().string());
            all.insert(all.end(), texts.begin(), texts.end());
        }
    }
    return all;
}

// Lines the job-file parser and the value checks write themselves; the others come from the
// start-up and the hypervisor.
bool is_parser_line(const std::string& line) {
    for (const char* prefix : {"VBOX_JOB::parse()", "VBOX_PORT_FORWARD::parse()",
                               "WARNING: vbox_job.xml:", "ERROR: vbox_job.xml:"})
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Some text of the sources is the documented line: a format that writes it, or a fixed text
// that its placeholders stand for.
bool source_writes(const std::vector<SOURCE_TEXT>& sources, const std::string& documented) {
    std::regex pattern = documented_pattern(documented);
    for (const SOURCE_TEXT& s : sources)
        if (format_writes(s.text, documented) || std::regex_match(s.text, pattern))
            return true;
    return false;
}

// A log_line format of the form "PREFIX%s" with no other conversion, such as "ERROR: %s".
bool logs_prefix_of_text(const SOURCE_TEXT& s, std::string& prefix) {
    size_t conversion = s.text.find('%');
    if (!s.logged || conversion == 0 || conversion + 2 != s.text.size() ||
        s.text.compare(conversion, 2, "%s") != 0)
        return false;
    prefix = s.text.substr(0, conversion);
    return true;
}

class JobFileLogTableTest : public SlotTest {
  protected:
    // Every line the parser and the value checks log for a table of faulty job files, each
    // kind of fault once.
    std::vector<std::string> lines_of_faulty_files() {
        static const char* const bodies[] = {
            "<memory_size_mb>lots</memory_size_mb>",
            "<job_duration>-1</job_duration><memory_size_mb>256</memory_size_mb>",
            "<pf_host_port>0x1ffffffff</pf_host_port>",
            "<enable_network>yes</enable_network>",
            "<os_name><b>x</b></os_name>",
            "<port_forward/>",
            "<completion_file>done</completion_file><colour>blue</colour>",
            "<port_forward><host>1</host><hst_port>1</hst_port><guest_port>80</guest_port>"
            "</port_forward>",
            "<port_forward><host_port>x</host_port><is_remote>no</is_remote><colour/></"
            "port_forward>",
            "<port_forward><host_port>700</host_port></port_forward>",
            "<port_forward><host_port>-3</host_port><guest_port>80</guest_port>"
            "<nports>5</nports></port_forward>",
            "<port_forward><host_port>65535</host_port><guest_port>80</guest_port>"
            "<nports>2</nports></port_forward>",
        };
        std::vector<std::string> all;
        auto parse_and_check = [&] {
            VBOX_JOB job;
            if (job.parse() == 0)
                check_job_values(job);
        };
        for (const char* body : bodies) {
            write_file("vbox_job.xml", std::string("<vbox_job>") + body + "</vbox_job>\n");
            std::vector<std::string> lines = logged(parse_and_check);
            EXPECT_FALSE(lines.empty()) << body << " logs nothing";
            all.insert(all.end(), lines.begin(), lines.end());
        }
        unlink("vbox_job.xml");
        std::vector<std::string> lines = logged(parse_and_check);
        all.insert(all.end(), lines.begin(), lines.end());
        return all;
    }

    std::vector<std::string> documented =
        documented_log_lines(read_file(GK_SOURCE_DIR "/docs/job-file.md"));
};

TEST_F(JobFileLogTableTest, EveryLineTheParserLogsIsInTheTable) {
    ASSERT_GT(documented.size(), 10u);
    auto in_table = [&](const std::string& line) {
        for (const std::string& d : documented)
            if (std::regex_match(line, documented_pattern(d)))
                return true;
        return false;
    };
    for (const std::string& line : lines_of_faulty_files())
        EXPECT_TRUE(in_table(line)) << "logged but not in the reference: " << line;
    // Lines no faulty file above reaches are caught by their formats.
    for (const char* file : {"/src/jobs/vbox_job.cpp", "/src/jobs/vbox_job_checks.cpp"}) {
        for (const SOURCE_TEXT& s : literals_of(std::string(GK_SOURCE_DIR) + file)) {
            if (!s.logged)
                continue;
            bool found = false;
            for (const std::string& d : documented)
                found = found || std::regex_match(d, format_pattern(s.text));
            EXPECT_TRUE(found) << file << " logs a line the reference lacks: " << s.text;
        }
    }
}

TEST_F(JobFileLogTableTest, EveryLineInTheTableIsOneTheProgramLogs) {
    std::vector<std::string> parsed = lines_of_faulty_files();
    std::vector<SOURCE_TEXT> sources = literals_below({"driver", "jobs", "hypervisor"});
    for (const std::string& d : documented) {
        bool found = false;
        if (is_parser_line(d)) {
            std::regex pattern = documented_pattern(d);
            for (const std::string& line : parsed)
                found = found || std::regex_match(line, pattern);
        } else {
            found = source_writes(sources, d);
            // Or a logged prefix such as "ERROR: %s" before a fixed text of its own.
            for (const SOURCE_TEXT& s : sources) {
                std::string prefix;
                if (logs_prefix_of_text(s, prefix) && d.rfind(prefix, 0) == 0)
                    found = found || source_writes(sources, d.substr(prefix.size()));
            }
        }
        EXPECT_TRUE(found) << "the reference documents a line the program does not log: " << d;
    }
}

}  // namespace
