/*
 * Manages, reads and writes the init record. The record owns one heap text, project_preferences,
 * and the rest is plain data of fixed size, which decides how it is copied, cleared and destroyed.
 * Parsing finds the root, clears the record and then hands each child to a sub-record's parser, to
 * the raw capture of the project preferences or to the scalar fields; elements that none of them
 * takes are skipped whole. Writing produces the same elements again. Ordinary texts are escaped on
 * the way out and decoded by the reader on the way in, while the project preferences pass through
 * raw in both directions.
 */
#include "records/app_init_data.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "records/xml_escape.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/xml.h"

// The sub-records are copied byte-wise with the rest of the record.
static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO must copy byte-wise");
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO must copy byte-wise");
static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value, "GLOBAL_PREFS must copy byte-wise");

// The pointer must be null before clear runs, because clear frees it; an uninitialised one would
// go to free.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// copy frees the old text of its target, and a new object has none, so the pointer starts as null
// here too.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other)
        copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    destroy();
}

// Setting the pointer to null lets this run any number of times: a clear followed by the
// destructor does not free the text twice.
void APP_INIT_DATA::destroy() {
    std::free(project_preferences);
    project_preferences = nullptr;
}

// The byte copy covers every member, so a new plain field needs no change here. A new member that
// owns memory would need the same care as project_preferences.
void APP_INIT_DATA::copy(const APP_INIT_DATA& other) {
    if (this == &other)
        return;
    // Each record frees its own text, so the target needs a separate allocation.
    char* preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    // This has to come before the byte copy, which overwrites the only pointer to the old text.
    destroy();
    // Every member but the owned text is plain data of fixed size.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
    // The byte copy has just put the other record's pointer here. Left in place, it would make
    // both destructors free the same block.
    project_preferences = preferences;
}

// Frees the owned text first, so the pointer must already be null or valid. The text fields are
// emptied through their first byte only; the bytes behind it keep their old content.
void APP_INIT_DATA::clear() {
    destroy();
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = '\0';
    symstore[0] = '\0';
    acct_mgr_url[0] = '\0';
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = '\0';
    team_name[0] = '\0';
    project_dir[0] = '\0';
    quarn_dir[0] = '\0';
    wu_name[0] = '\0';
    result_name[0] = '\0';
    authenticator[0] = '\0';
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_prefs = GLOBAL_PREFS();  // reset_all alone would keep override_file_present
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = '\0';
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

namespace {

// A text element stored into a fixed field; longer values are cut to the field.
template <std::size_t N>
bool take_text(XML_READER& reader, const char* name, char (&field)[N]) {
    // The value is read at full length first and cut afterwards. N is deduced from the array type,
    // so the limit follows the declared size of the field, and a plain pointer does not compile.
    // When the take fails, the field is left as it was.
    std::string value;
    if (!reader.take_string(name, value))
        return false;
    copy_bounded(field, value.c_str(), N);
    return true;
}

// The scalar fields, in the order in which duplicate names are resolved.
bool take_scalar(XML_READER& r, APP_INIT_DATA& d) {
    // The chain stops at the first take that succeeds, so one item fills at most one field, and
    // the result tells the caller whether the item was used. Names are compared, not positions, so
    // the order of elements in the file is free. A new scalar field needs an entry here, a reset
    // in clear and a line in one of the write functions.
    return r.take_int("major_version", d.major_version) ||
           r.take_int("minor_version", d.minor_version) || r.take_int("release", d.release) ||
           r.take_int("app_version", d.app_version) || take_text(r, "app_name", d.app_name) ||
           take_text(r, "symstore", d.symstore) || take_text(r, "acct_mgr_url", d.acct_mgr_url) ||
           r.take_int("userid", d.userid) || r.take_int("teamid", d.teamid) ||
           r.take_int("hostid", d.hostid) ||
           // The reader has already decoded entities once; decoding again would turn a
           // literal "&lt;" in a name into '<'.
           take_text(r, "user_name", d.user_name) || take_text(r, "team_name", d.team_name) ||
           take_text(r, "project_dir", d.project_dir) || take_text(r, "quarn_dir", d.quarn_dir) ||
           take_text(r, "authenticator", d.authenticator) || take_text(r, "wu_name", d.wu_name) ||
           take_text(r, "result_name", d.result_name) || r.take_int("shm_key", d.shm_key) ||
           r.take_int("slot", d.slot) || r.take_int("client_pid", d.client_pid) ||
           r.take_double("user_total_credit", d.user_total_credit) ||
           r.take_double("user_expavg_credit", d.user_expavg_credit) ||
           r.take_double("host_total_credit", d.host_total_credit) ||
           r.take_double("host_expavg_credit", d.host_expavg_credit) ||
           r.take_double("resource_share_fraction", d.resource_share_fraction) ||
           r.take_double("rsc_fpops_est", d.rsc_fpops_est) ||
           r.take_double("rsc_fpops_bound", d.rsc_fpops_bound) ||
           r.take_double("rsc_memory_bound", d.rsc_memory_bound) ||
           r.take_double("rsc_disk_bound", d.rsc_disk_bound) ||
           r.take_double("computation_deadline", d.computation_deadline) ||
           r.take_double("wu_cpu_time", d.wu_cpu_time) ||
           r.take_double("starting_elapsed_time", d.starting_elapsed_time) ||
           r.take_bool("using_sandbox", d.using_sandbox) ||
           r.take_bool("vm_extensions_disabled", d.vm_extensions_disabled) ||
           r.take_double("checkpoint_period", d.checkpoint_period) ||
           take_text(r, "gpu_type", d.gpu_type) || r.take_int("gpu_device_num", d.gpu_device_num) ||
           r.take_int("gpu_opencl_dev_index", d.gpu_opencl_dev_index) ||
           r.take_double("gpu_usage", d.gpu_usage) || r.take_double("ncpus", d.ncpus) ||
           r.take_double("fraction_done_start", d.fraction_done_start) ||
           r.take_double("fraction_done_end", d.fraction_done_end) ||
           r.take_bool("vbox_window", d.vbox_window);
}

}  // namespace

int parse_init_data_file(FILE* in, APP_INIT_DATA& out) {
    TEXT_STREAM stream(in);
    XML_READER reader(&stream);
    if (!reader.expect_root("app_init_data")) {
        log_library_message("no start tag in app init data\n");
        return ERR_UNEXPECTED_XML;
    }
    // Cleared only after the root was found, so a file without the start tag leaves the record
    // untouched. Any later error leaves it partly filled.
    out.clear();
    out.fraction_done_start = 0;
    // clear sets the end of the range to 0; a file that does not mention it gets 0 to 1 instead.
    out.fraction_done_end = 1;
    for (;;) {
        // A true result means that the input has ended, and here that is before the closing tag.
        if (reader.next_item()) {
            log_library_message("parse_init_data_file: no end tag\n");
            return ERR_UNEXPECTED_XML;
        }
        if (!reader.item_is_tag) {
            log_library_message("unexpected text in init_data.xml: %s\n", reader.item);
            continue;
        }
        if (reader.item_equals("/app_init_data"))
            return 0;
        if (reader.item_equals("project_preferences")) {
            char* text = nullptr;
            // The element is captured from the same file that the reader works on, not through the
            // reader. This works only as long as the reader holds no input it has read ahead.
            int rc = gather_element(in, "project_preferences", &text);
            if (rc)
                return rc;
            // A repeated element replaces the earlier text, which would leak without this. For the
            // first one the pointer is null and free does nothing.
            std::free(out.project_preferences);
            out.project_preferences = text;
            continue;
        }
        if (reader.item_equals("global_preferences")) {
            // Both are passed because the call takes them; their contents are not read here.
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int rc = out.global_prefs.parse(reader, "", found_venue, mask);
            // An error in the global preferences ends the whole parse, while the host and proxy
            // records below do not stop it.
            if (rc)
                return rc;
            continue;
        }
        if (reader.item_equals("host_info")) {
            out.host_info.parse(reader, false);  // a damaged host record keeps what was read
            continue;
        }
        if (reader.item_equals("proxy_info")) {
            out.proxy_info.parse(reader);
            continue;
        }
        if (take_scalar(reader, out))
            continue;
        // The name is copied because skipping reads on with the same reader, whose item buffer is
        // reused. The copy has the size of that buffer, so the name fits.
        char tag[sizeof reader.item];
        std::strcpy(tag, reader.item);
        // Skipping the whole element keeps its children from being taken for fields of this
        // record, such as a slot inside an unknown element.
        reader.skip_element(tag, false, "parse_init_data_file");
    }
}

namespace {

// The line break belongs to the constant: a start tag followed directly by content does not count
// as a captured element.
const char PREFERENCES_START[] = "<project_preferences>\n";
const char PREFERENCES_END[] = "</project_preferences>\n";

bool has_prefix(const std::string& text, const char* prefix) {
    // compare cuts the count to the length of the text, so a text shorter than the prefix is
    // simply unequal.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}
bool has_suffix(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The length test must come first. For a shorter text the subtraction would wrap around to a
    // huge position, and compare would throw.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A captured element already holds its start and end lines; the line break after its start
// tag is the parser's own, so it is left out and the written text parses back to the same
// text. Any other text is the element's content.
void write_project_preferences(TEXT_STREAM& out, const std::string& text) {
    // Both lines are required; a text with just one of them is wrapped like plain content. The
    // text is passed as an argument and not as the format, so percent signs in it stay literal.
    if (has_prefix(text, PREFERENCES_START) && has_suffix(text, PREFERENCES_END))
        out.print("<project_preferences>%s", text.c_str() + std::strlen(PREFERENCES_START));
    else
        out.print("%s%s%s", PREFERENCES_START, text.c_str(), PREFERENCES_END);
}

// The optional free texts, escaped; the project preferences verbatim.
void write_texts(TEXT_STREAM& out, const APP_INIT_DATA& d) {
    // An empty field writes no element. Reading gives the same result, because the parser clears
    // the record before it fills it.
    if (d.app_name[0])
        out.print("<app_name>%s</app_name>\n", escaped(d.app_name).c_str());
    if (d.symstore[0])
        out.print("<symstore>%s</symstore>\n", escaped(d.symstore).c_str());
    if (d.acct_mgr_url[0])
        out.print("<acct_mgr_url>%s</acct_mgr_url>\n", escaped(d.acct_mgr_url).c_str());
    // Null and empty text both write nothing, so an empty text reads back as null.
    if (d.project_preferences && d.project_preferences[0])
        write_project_preferences(out, d.project_preferences);
    if (d.team_name[0])
        out.print("<team_name>%s</team_name>\n", escaped(d.team_name).c_str());
    if (d.user_name[0])
        out.print("<user_name>%s</user_name>\n", escaped(d.user_name).c_str());
    if (d.project_dir[0])
        out.print("<project_dir>%s</project_dir>\n", escaped(d.project_dir).c_str());
    if (d.quarn_dir[0])
        out.print("<quarn_dir>%s</quarn_dir>\n", escaped(d.quarn_dir).c_str());
    if (d.authenticator[0])
        out.print("<authenticator>%s</authenticator>\n", escaped(d.authenticator).c_str());
    if (d.wu_name[0])
        out.print("<wu_name>%s</wu_name>\n", escaped(d.wu_name).c_str());
    if (d.result_name[0])
        out.print("<result_name>%s</result_name>\n", escaped(d.result_name).c_str());
}

// Numbers are written even when they are 0. For fraction_done_end this matters: without the
// element the parser would read 1 where the record held 0. Fractions keep six decimals, so
// 0.1234567 is written as 0.123457.
void write_numbers(TEXT_STREAM& out, const APP_INIT_DATA& d) {
    out.print("<shm_key>%d</shm_key>\n", d.shm_key);
    // Tags and arguments are matched by position alone, so a new element has to be added at the
    // same place in both lists. The temporary string from escaped lives until the print call has
    // finished, which keeps its c_str pointer valid. gpu_type is written even when it is empty,
    // unlike the texts above.
    out.print(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        d.slot, d.client_pid, d.wu_cpu_time, d.starting_elapsed_time, d.using_sandbox ? 1 : 0,
        d.vm_extensions_disabled ? 1 : 0, d.user_total_credit, d.user_expavg_credit,
        d.host_total_credit, d.host_expavg_credit, d.resource_share_fraction, d.checkpoint_period,
        d.fraction_done_start, d.fraction_done_end, escaped(d.gpu_type).c_str(), d.gpu_device_num,
        d.gpu_opencl_dev_index, d.gpu_usage, d.ncpus, d.rsc_fpops_est, d.rsc_fpops_bound,
        d.rsc_memory_bound, d.rsc_disk_bound, d.computation_deadline, d.vbox_window ? 1 : 0);
}

}  // namespace

// The order of the elements is fixed here, but the parser goes by name and does not depend on it.
int write(FILE* out, const APP_INIT_DATA& d) {
    TEXT_STREAM stream(out);
    stream.print(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        d.major_version, d.minor_version, d.release, d.app_version, d.userid, d.teamid, d.hostid);
    write_texts(stream, d);
    write_numbers(stream, d);
    d.host_info.write(stream, true, true);
    d.proxy_info.write(stream);
    d.global_prefs.write(stream);
    // The parser reports success only at this tag, so a file that was cut short is recognised when
    // it is read.
    stream.print("</app_init_data>\n");
    return 0;
}
