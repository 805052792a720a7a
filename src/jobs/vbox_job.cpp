/*
 * Turns the XML job description into a VBOX_JOB. The file is opened and handed to parse_file,
 * which walks the children of the root and stores each recognised one in its field, so values
 * already in the record survive where the file is silent. A port_forward element is read by its
 * own parser through the same reader, and the result is expanded into one list entry for each
 * port. Unexpected items are logged and passed over. The lists are appended to, so a second parse
 * without a clear in between adds to them.
 */
#include "jobs/vbox_job.h"

#include "runtime/logical_names.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/xml.h"

namespace {

// Highest TCP port: a range that would run past it is cut there.
constexpr int MAX_PORT = 65535;

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

// The ports are checked only at the closing tag, so the children may come in any order. A port of
// 0 counts as not given, which means an explicit 0 is refused like a missing one. Nothing is reset
// here: a port left over from an earlier element would hide a missing one, so the caller starts
// from a cleared record.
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
        if (xp.item_is_tag) {
            if (xp.take_bool("is_remote", is_remote))
                continue;
            if (xp.take_int("host_port", host_port))
                continue;
            if (xp.take_int("guest_port", guest_port))
                continue;
            if (xp.take_int("nports", nports))
                continue;
        }
        // Only this one item is passed over. The content of an unknown element is read as further
        // items, so a host_port nested in it would still be taken.
        log_line("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item);
    }
    return ERR_UNEXPECTED_XML;
}

void VBOX_JOB::clear() {
    os_name.clear();
    // These two stand when the job file names no controller, because parsing overwrites only what
    // it finds.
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
    // Template for the stored entries. Its count goes back to 0 because each stored entry stands
    // for a single port.
    VBOX_PORT_FORWARD pf = parsed;
    pf.nports = 0;
    // A count of 0, which is also what an element without nports has, means one forward.
    if (parsed.nports == 0) {
        list.push_back(pf);
        return;
    }
    // A range from a negative port would run through port 0, which no forward may use.
    if (parsed.nports > 0 && (pf.host_port < 1 || pf.guest_port < 1)) {
        log_line("VBOX_PORT_FORWARD::parse(): port range starts below port 1");
        return;
    }
    // With nports 3, host port 8080 and guest port 80 this stores 8080 to 80, 8081 to 81 and 8082
    // to 82. With a negative count the loop does not run and nothing is stored.
    for (int i = 0; i < parsed.nports; i++) {
        // Tested before each store, so port 65535 itself can still be used: host port 65534 with
        // nports 5 stores 65534 and 65535, then logs and stops. Whichever side passes the limit
        // first ends the range for both, and the entries stored so far stay.
        if (pf.host_port > MAX_PORT || pf.guest_port > MAX_PORT) {
            log_line("VBOX_PORT_FORWARD::parse(): port range cut at port %d", MAX_PORT);
            return;
        }
        list.push_back(pf);
        pf.host_port++;
        pf.guest_port++;
    }
}

}  // namespace

// Success is reported only at the closing tag. On a failure the fields read up to then keep their
// new values; nothing is rolled back.
int VBOX_JOB::parse_file(FILE* f) {
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    if (!xp.expect_root("vbox_job"))
        return ERR_UNEXPECTED_XML;

    // Holds the value of the list elements until it is appended, so repeating such an element adds
    // an entry.
    std::string text;
    while (!xp.next_item()) {
        if (!xp.item_is_tag) {
            log_line("VBOX_JOB::parse(): unexpected text %s", xp.item);
            continue;
        }
        if (xp.item_equals("/vbox_job"))
            return 0;
        // The order of these tries matters: a take that fails after its name matched has
        // already consumed input.
        if (xp.take_string("vm_disk_controller_type", vm_disk_controller_type))
            continue;
        if (xp.take_string("vm_disk_controller_model", vm_disk_controller_model))
            continue;
        if (xp.take_string("os_name", os_name))
            continue;
        if (xp.take_double("memory_size_mb", memory_size_mb))
            continue;
        if (xp.take_double("job_duration", job_duration))
            continue;
        if (xp.take_double("minimum_checkpoint_interval", minimum_checkpoint_interval))
            continue;
        if (xp.take_string("fraction_done_filename", fraction_done_filename))
            continue;
        if (xp.take_bool("enable_lumo_dataformat", enable_lumo_dataformat))
            continue;
        if (xp.take_bool("enable_network", enable_network))
            continue;
        if (xp.take_bool("network_bridged_mode", network_bridged_mode))
            continue;
        if (xp.take_bool("enable_shared_directory", enable_shared_directory))
            continue;
        if (xp.take_bool("enable_floppyio", enable_floppyio))
            continue;
        if (xp.take_bool("enable_cache_disk", enable_cache_disk))
            continue;
        if (xp.take_bool("enable_isocontextualization", enable_isocontextualization))
            continue;
        if (xp.take_bool("enable_remotedesktop", enable_remotedesktop))
            continue;
        if (xp.take_bool("enable_gbac", enable_gbac))
            continue;
        if (xp.take_bool("enable_graphics_support", enable_graphics_support))
            continue;
        if (xp.take_int("pf_guest_port", pf_guest_port))
            continue;
        if (xp.take_int("pf_host_port", pf_host_port))
            continue;
        if (xp.take_string("copy_to_shared", text)) {
            copy_to_shared.push_back(text);
            continue;
        }
        if (xp.take_string("trickle_trigger_file", text)) {
            trickle_trigger_files.push_back(text);
            continue;
        }
        if (xp.take_string("completion_trigger_file", completion_trigger_file))
            continue;
        if (xp.take_string("temporary_exit_trigger_file", temporary_exit_trigger_file))
            continue;
        if (xp.take_string("hypervisor", hypervisor))
            continue;
        if (xp.take_string("intermediate_upload_file", text)) {
            // Built from the name alone, so the entry starts with requested and closed both false.
            intermediate_uploads.emplace_back(text);
            continue;
        }
        // A forward that lacks a port is dropped and the job is read on: its parser has logged the
        // reason and stopped just behind the closing tag, so this loop resumes with the next
        // sibling.
        if (xp.item_equals("port_forward")) {
            VBOX_PORT_FORWARD pf;
            pf.clear();
            if (pf.parse(xp) == 0)
                store_port_forward(pf, port_forwards);
            continue;
        }
        log_line("VBOX_JOB::parse(): unexpected text %s", xp.item);
    }
    return ERR_UNEXPECTED_XML;
}

int VBOX_JOB::parse() {
    char path[1024];
    resolve_logical_name("vbox_job.xml", path, sizeof(path));
    // The handle is owned here and closed on return, since parse_file leaves the file open.
    unique_file f(open_file_retrying(path, "r"));
    if (!f) {
        log_line("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN_FAILED;
    }
    return parse_file(f.get());
}
