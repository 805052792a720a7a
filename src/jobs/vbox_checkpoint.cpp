#include "jobs/vbox_checkpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

const char CHECKPOINT_FILE[] = "vbox_checkpoint.xml";
// The job the checkpoint belongs to: one identity line.
const char CHECKPOINT_JOB_FILE[] = "vbox_checkpoint_job.txt";
const char WEBAPI_FILE[] = "vbox_webapi.xml";
const char REMOTE_DESKTOP_FILE[] = "vbox_remote_desktop.xml";

// Creates a port file unless one exists: it keeps the port of the first checkpoint. A file that
// cannot be written is not there, so the next checkpoint tries again.
void write_port_file_once(const char* name, const char* root, int port) {
    if (path_exists(name))
        return;
    int error = 0;
    if (write_record_atomically(
            name, format_text("<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root),
            error) != 0)
        log_line("ERROR: can't write %s: %s", name, strerror(error));
}

// A write that failed only at the folder's sync has its new file in place already. The caller
// takes the write for failed (and deletes the new snapshot), so the file must go on naming the
// last checkpoint's: the previous text is put back.
void put_back_previous(const std::string& previous, bool had_previous, const std::string& text) {
    std::string now;
    if (load_file_string(CHECKPOINT_FILE, now, 4096) != 0 || now != text || now == previous)
        return;
    int error = 0;
    if (had_previous)
        write_record_atomically(CHECKPOINT_FILE, previous, error);
    else
        remove_records({CHECKPOINT_FILE});
}

bool recorded_checkpoint_job(JOB_IDENTITY& id) {
    std::string text;
    if (load_file_string(CHECKPOINT_JOB_FILE, text, 4096) != 0)
        return false;
    trim_string(text);
    return id.parse(text);
}

// The checkpoint file's text.
std::string checkpoint_text(const VBOX_CHECKPOINT& c) {
    return format_text(
        "<vbox_checkpoint>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <webapi_port>%d</webapi_port>\n"
        "    <remote_desktop_port>%d</remote_desktop_port>\n"
        "</vbox_checkpoint>\n",
        c.elapsed_time, c.cpu_time, c.webapi_port, c.remote_desktop_port);
}

// A time or a port that no checkpoint can hold (not a finite number, or below 0) is logged and
// left out, as if the file did not mention it: a nan would stay in every later checkpoint.
bool take_time(XML_READER& xp, const char* name, double& field) {
    double value = 0;
    if (!xp.take_double(name, value))
        return false;
    if (std::isfinite(value) && value >= 0)
        field = value;
    else
        log_line("VBOX_CHECKPOINT::parse(): unreadable %s %f, left out", name, value);
    return true;
}

bool take_port(XML_READER& xp, const char* name, int& field) {
    int value = 0;
    if (!xp.take_int(name, value))
        return false;
    if (value >= 0)
        field = value;
    else
        log_line("VBOX_CHECKPOINT::parse(): unreadable %s %d, left out", name, value);
    return true;
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse_file(FILE* f) {
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    if (!xp.expect_root("vbox_checkpoint"))
        return ERR_UNEXPECTED_XML;
    while (!xp.next_item()) {
        if (xp.item_is_tag) {
            if (xp.item_equals("/vbox_checkpoint"))
                return 0;
            if (take_time(xp, "elapsed_time", elapsed_time))
                continue;
            if (take_time(xp, "cpu_time", cpu_time))
                continue;
            if (take_port(xp, "webapi_port", webapi_port))
                continue;
            if (take_port(xp, "remote_desktop_port", remote_desktop_port))
                continue;
        }
        log_line("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.item);
    }
    return ERR_UNEXPECTED_XML;
}

int VBOX_CHECKPOINT::parse() {
    unique_file f(open_file_retrying(CHECKPOINT_FILE, "r"));
    if (!f) {
        log_line("VBOX_JOB::parse(): can't open checkpoint file %s", CHECKPOINT_FILE);
        return ERR_FOPEN_FAILED;
    }
    return parse_file(f.get());
}

void VBOX_CHECKPOINT::belongs_to(const JOB_IDENTITY& id) {
    job = id;
    job_known = true;
    JOB_IDENTITY recorded;
    job_recorded = recorded_checkpoint_job(recorded) && recorded == id;
}

int VBOX_CHECKPOINT::write() {
    int error = 0;
    if (job_known && !job_recorded) {
        if (int rc = write_record_atomically(CHECKPOINT_JOB_FILE, job.text() + "\n", error)) {
            log_line("ERROR: can't write %s: %s", CHECKPOINT_JOB_FILE, strerror(error));
            return rc;
        }
        job_recorded = true;
    }
    std::string previous;
    bool had_previous = load_file_string(CHECKPOINT_FILE, previous, 4096) == 0;
    std::string text = checkpoint_text(*this);
    // A crash or a power cut leaves the last checkpoint or this one, whole.
    int retval = write_record_atomically(CHECKPOINT_FILE, text, error);
    if (retval != 0) {
        log_line("ERROR: can't write %s: %s", CHECKPOINT_FILE, strerror(error));
        if (retval == ERR_FSYNC_FAILED)
            put_back_previous(previous, had_previous, text);
    }
    write_port_file_once(WEBAPI_FILE, "webapi", webapi_port);
    write_port_file_once(REMOTE_DESKTOP_FILE, "remote_desktop", remote_desktop_port);
    return retval;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}

bool checkpoint_of_other_job(const JOB_IDENTITY& id, std::string& why) {
    if (!path_exists(CHECKPOINT_FILE))
        return false;
    JOB_IDENTITY recorded;
    if (!recorded_checkpoint_job(recorded)) {
        why = "it names no job";
        return true;
    }
    why = how_jobs_differ(recorded, id);
    return recorded != id;
}

int remove_checkpoint_files() {
    return remove_records({CHECKPOINT_FILE, WEBAPI_FILE, REMOTE_DESKTOP_FILE, CHECKPOINT_JOB_FILE});
}
