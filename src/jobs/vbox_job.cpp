#include "jobs/vbox_job.h"

#include <variant>

#include "jobs/nearest_name.h"
#include "runtime/logical_names.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/xml.h"

namespace {

// Highest TCP port: a range that would run past it is cut there.
constexpr int MAX_PORT = 65535;

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// An element of the job file and the field it sets; the field's type gives its kind.
struct JOB_ELEMENT {
    const char* name;
    std::variant<std::string VBOX_JOB::*, double VBOX_JOB::*, int VBOX_JOB::*, bool VBOX_JOB::*,
                 std::vector<std::string> VBOX_JOB::*, std::vector<VBOX_UPLOAD_ENTRY> VBOX_JOB::*,
                 std::vector<VBOX_PORT_FORWARD> VBOX_JOB::*>
        field;
};

// The parser compares an element's name with these in table order. The order matters: a take
// that fails after its name matched has already consumed input.
const JOB_ELEMENT JOB_ELEMENTS[] = {
    {"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
    {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
    {"os_name", &VBOX_JOB::os_name},
    {"memory_size_mb", &VBOX_JOB::memory_size_mb},
    {"job_duration", &VBOX_JOB::job_duration},
    {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
    {"fraction_done_filename", &VBOX_JOB::fraction_done_filename},
    {"enable_lumo_dataformat", &VBOX_JOB::enable_lumo_dataformat},
    {"enable_network", &VBOX_JOB::enable_network},
    {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
    {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
    {"enable_floppyio", &VBOX_JOB::enable_floppyio},
    {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
    {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
    {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
    {"enable_gbac", &VBOX_JOB::enable_gbac},
    {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
    {"pf_guest_port", &VBOX_JOB::pf_guest_port},
    {"pf_host_port", &VBOX_JOB::pf_host_port},
    {"copy_to_shared", &VBOX_JOB::copy_to_shared},
    {"trickle_trigger_file", &VBOX_JOB::trickle_trigger_files},
    {"completion_trigger_file", &VBOX_JOB::completion_trigger_file},
    {"temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file},
    {"intermediate_upload_file", &VBOX_JOB::intermediate_uploads},
    {"port_forward", &VBOX_JOB::port_forwards},
    {"hypervisor", &VBOX_JOB::hypervisor},
};

struct PORT_FORWARD_ELEMENT {
    const char* name;
    std::variant<bool VBOX_PORT_FORWARD::*, int VBOX_PORT_FORWARD::*> field;
};

const PORT_FORWARD_ELEMENT PORT_FORWARD_ELEMENTS[] = {
    {"is_remote", &VBOX_PORT_FORWARD::is_remote},
    {"host_port", &VBOX_PORT_FORWARD::host_port},
    {"guest_port", &VBOX_PORT_FORWARD::guest_port},
    {"nports", &VBOX_PORT_FORWARD::nports},
};

template <class FIELD>
JOB_ELEMENT_KIND kind_of(const FIELD& field) {
    return std::visit(
        overloaded{
            [](std::string VBOX_JOB::*) { return JOB_ELEMENT_KIND::TEXT; },
            [](double VBOX_JOB::*) { return JOB_ELEMENT_KIND::NUMBER; },
            [](int VBOX_JOB::*) { return JOB_ELEMENT_KIND::INTEGER; },
            [](bool VBOX_JOB::*) { return JOB_ELEMENT_KIND::BOOLEAN; },
            [](std::vector<std::string> VBOX_JOB::*) { return JOB_ELEMENT_KIND::TEXT_LIST; },
            [](std::vector<VBOX_UPLOAD_ENTRY> VBOX_JOB::*) {
                return JOB_ELEMENT_KIND::UPLOAD_LIST;
            },
            [](std::vector<VBOX_PORT_FORWARD> VBOX_JOB::*) {
                return JOB_ELEMENT_KIND::PORT_FORWARD_LIST;
            },
            [](int VBOX_PORT_FORWARD::*) { return JOB_ELEMENT_KIND::INTEGER; },
            [](bool VBOX_PORT_FORWARD::*) { return JOB_ELEMENT_KIND::BOOLEAN; },
        },
        field);
}

template <class TABLE>
std::vector<JOB_ELEMENT_INFO> element_infos(const TABLE& table) {
    std::vector<JOB_ELEMENT_INFO> infos;
    for (const auto& element : table)
        infos.push_back({element.name, kind_of(element.field)});
    return infos;
}

template <class TABLE>
std::vector<const char*> element_names(const TABLE& table) {
    std::vector<const char*> names;
    for (const auto& element : table)
        names.push_back(element.name);
    return names;
}

// What a known element should have held, for the line that says why it was ignored.
std::string expected_value(JOB_ELEMENT_KIND kind, const std::string& name) {
    switch (kind) {
        case JOB_ELEMENT_KIND::NUMBER:
            return "a number";
        case JOB_ELEMENT_KIND::INTEGER:
            return "an integer";
        case JOB_ELEMENT_KIND::BOOLEAN:
            return "a boolean (write 1, 0 or <" + name + "/>)";
        case JOB_ELEMENT_KIND::PORT_FORWARD_LIST:
            return "a port forward (host_port and guest_port inside)";
        default:
            return "text";
    }
}

// Plain words beside the fixed "unexpected text" line of a tag: an unknown element with the
// known one it most resembles, or a known element whose value could not be read. An end tag
// says nothing more: its start tag was explained.
template <class TABLE>
void explain_unexpected_tag(const TABLE& table, const char* tag, const char* where) {
    if (tag[0] == '/')
        return;
    std::string name(tag);
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    for (const auto& element : table) {
        if (name == element.name) {
            log_line("WARNING: vbox_job.xml: element <%s>%s ignored: its value is not %s.",
                     name.c_str(), where, expected_value(kind_of(element.field), name).c_str());
            return;
        }
    }
    std::string hint = nearest_name(name, element_names(table));
    if (hint.empty())
        log_line("WARNING: vbox_job.xml: unknown element <%s>%s ignored.", name.c_str(), where);
    else
        log_line("WARNING: vbox_job.xml: unknown element <%s>%s ignored; did you mean %s?",
                 name.c_str(), where, hint.c_str());
}

bool take_port_forward_element(XML_READER& xp, VBOX_PORT_FORWARD& pf) {
    for (const PORT_FORWARD_ELEMENT& element : PORT_FORWARD_ELEMENTS) {
        bool taken = std::visit(
            overloaded{
                [&](bool VBOX_PORT_FORWARD::*f) { return xp.take_bool(element.name, pf.*f); },
                [&](int VBOX_PORT_FORWARD::*f) { return xp.take_int(element.name, pf.*f); },
            },
            element.field);
        if (taken)
            return true;
    }
    return false;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
    while (!xp.next_item()) {
        if (xp.item_is_tag && xp.item_equals("/port_forward")) {
            if (host_port == 0) {
                log_line("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_UNEXPECTED_XML;
            }
            if (guest_port == 0) {
                log_line("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_UNEXPECTED_XML;
            }
            return 0;
        }
        // A take that fails may have read on and changed item_is_tag.
        bool is_tag = xp.item_is_tag;
        if (is_tag && take_port_forward_element(xp, *this))
            continue;
        log_line("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item);
        if (is_tag)
            explain_unexpected_tag(PORT_FORWARD_ELEMENTS, xp.item, " in <port_forward>");
    }
    return ERR_UNEXPECTED_XML;
}

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_lumo_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    intermediate_uploads.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
    hypervisor.clear();
}

namespace {

// Appends the parsed forward, or nports consecutive ones. A forward that lacks a port is
// dropped: installing it would forward from or to port 0.
void store_port_forward(const VBOX_PORT_FORWARD& parsed, std::vector<VBOX_PORT_FORWARD>& list) {
    VBOX_PORT_FORWARD pf = parsed;
    pf.nports = 0;
    if (parsed.nports == 0) {
        list.push_back(pf);
        return;
    }
    // A range from a negative port would run through port 0, which no forward may use.
    if (parsed.nports > 0 && (pf.host_port < 1 || pf.guest_port < 1)) {
        log_line("VBOX_PORT_FORWARD::parse(): port range starts below port 1");
        return;
    }
    for (int i = 0; i < parsed.nports; i++) {
        if (pf.host_port > MAX_PORT || pf.guest_port > MAX_PORT) {
            log_line("VBOX_PORT_FORWARD::parse(): port range cut at port %d", MAX_PORT);
            return;
        }
        list.push_back(pf);
        pf.host_port++;
        pf.guest_port++;
    }
}

// Stores the value of the element that the reader stands on when it is this one.
bool take_job_element(XML_READER& xp, const JOB_ELEMENT& element, VBOX_JOB& job) {
    const char* name = element.name;
    return std::visit(overloaded{
                          [&](std::string VBOX_JOB::*f) { return xp.take_string(name, job.*f); },
                          [&](double VBOX_JOB::*f) { return xp.take_double(name, job.*f); },
                          [&](int VBOX_JOB::*f) { return xp.take_int(name, job.*f); },
                          [&](bool VBOX_JOB::*f) { return xp.take_bool(name, job.*f); },
                          [&](std::vector<std::string> VBOX_JOB::*f) {
                              std::string text;
                              if (!xp.take_string(name, text))
                                  return false;
                              (job.*f).push_back(text);
                              return true;
                          },
                          [&](std::vector<VBOX_UPLOAD_ENTRY> VBOX_JOB::*f) {
                              std::string text;
                              if (!xp.take_string(name, text))
                                  return false;
                              (job.*f).emplace_back(text);
                              return true;
                          },
                          [&](std::vector<VBOX_PORT_FORWARD> VBOX_JOB::*f) {
                              if (!xp.item_equals(name))
                                  return false;
                              VBOX_PORT_FORWARD pf;
                              pf.clear();
                              if (pf.parse(xp) == 0)
                                  store_port_forward(pf, job.*f);
                              return true;
                          },
                      },
                      element.field);
}

bool take_any_job_element(XML_READER& xp, VBOX_JOB& job) {
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        if (take_job_element(xp, element, job))
            return true;
    }
    return false;
}

}  // namespace

std::vector<JOB_ELEMENT_INFO> vbox_job_elements() {
    return element_infos(JOB_ELEMENTS);
}

std::vector<JOB_ELEMENT_INFO> port_forward_elements() {
    return element_infos(PORT_FORWARD_ELEMENTS);
}

int VBOX_JOB::parse_file(FILE* f) {
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    if (!xp.expect_root("vbox_job"))
        return ERR_UNEXPECTED_XML;

    while (!xp.next_item()) {
        if (!xp.item_is_tag) {
            log_line("VBOX_JOB::parse(): unexpected text %s", xp.item);
            continue;
        }
        if (xp.item_equals("/vbox_job"))
            return 0;
        if (take_any_job_element(xp, *this))
            continue;
        log_line("VBOX_JOB::parse(): unexpected text %s", xp.item);
        explain_unexpected_tag(JOB_ELEMENTS, xp.item, "");
    }
    return ERR_UNEXPECTED_XML;
}

int VBOX_JOB::parse() {
    char path[1024];
    resolve_logical_name("vbox_job.xml", path, sizeof(path));
    unique_file f(open_file_retrying(path, "r"));
    if (!f) {
        log_line("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN_FAILED;
    }
    return parse_file(f.get());
}
