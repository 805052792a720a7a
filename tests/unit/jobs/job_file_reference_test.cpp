// The job-file reference (docs/job-file.md) and the commented sample (docs/vbox_job.xml) against
// the parser's own tables of elements, so that neither can drift from the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "jobs/vbox_job.h"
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

}  // namespace
