// Trickle-up messages, upload requests and statuses, network requests.
#include "runtime/trickle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/logical_names.h"
#include "runtime/runtime_state.h"
#include "util/durable_files.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"

namespace runtime_state {

std::atomic<bool> trickle_up_pending{false};
std::atomic<bool> upload_pending{false};
std::atomic<bool> trickle_down_polling{false};
std::atomic<bool> have_trickle_down{false};
std::atomic<bool> network_wanted{false};
std::atomic<bool> network_available{true};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};

std::mutex upload_status_lock;
// Never destroyed: the timer thread may still run while static objects are torn down.
std::vector<UPLOAD_STATUS>& upload_statuses = *new std::vector<UPLOAD_STATUS>;

}  // namespace runtime_state

using namespace runtime_state;

namespace {

const char UPLOAD_STATUS_PREFIX[] = "quarn_ufs_";
const char TRICKLE_UP_FILE[] = "trickle_up.xml";
const char TRICKLE_UP_TEMPORARY_FILE[] = "trickle_up.xml.new";

// The trickle-up now in TRICKLE_UP_FILE has been (or is about to be) announced to the client.
// Only this process writes that file and only the client removes it, so whatever is found
// there while this is false was left by an earlier run.
std::atomic<bool> trickle_up_file_announced{false};

// The decimal status after "<status>" on the first line of a status file.
bool parse_upload_status(const char* line, int& status) {
    const char* tag = strstr(line, "<status>");
    if (!tag)
        return false;
    const char* start = tag + strlen("<status>");
    char* end = nullptr;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (errno || end == start || value < INT_MIN || value > INT_MAX)
        return false;
    status = static_cast<int>(value);
    return true;
}

void handle_upload_file_status() {
    char dir[4096];
    make_absolute_path("", dir);
    DIRECTORY_LISTER lister(dir);
    std::string name;
    const size_t prefix_length = strlen(UPLOAD_STATUS_PREFIX);
    while (lister.next_entry(name)) {
        if (name.size() > 255)
            name.resize(255);
        if (name.compare(0, prefix_length, UPLOAD_STATUS_PREFIX) != 0)
            continue;
        std::string logical_name = name.substr(prefix_length);
        unique_file f(open_file_retrying(name.c_str(), "r"));
        if (!f) {
            log_runtime_message("handle_file_upload_status: can't open %s\n", name.c_str());
            continue;
        }
        char line[256];
        bool have_line = fgets(line, sizeof line, f.get()) != nullptr;
        f.reset();
        int status = 0;
        if (have_line && parse_upload_status(line, status)) {
            std::lock_guard<std::mutex> hold(upload_status_lock);
            upload_statuses.push_back({logical_name, status});
        } else {
            log_runtime_message("handle_upload_file_status: can't parse %s\n", name.c_str());
        }
    }
}

}  // namespace

namespace runtime_state {

void handle_trickle_down_channel() {
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm->trickle_down.receive(msg))
        return;
    if (strstr(msg, "<have_trickle_down/>"))
        have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>"))
        handle_upload_file_status();
}

void post_trickle_up_notice() {
    bool trickle = trickle_up_pending, upload = upload_pending;
    if (!trickle && !upload)
        return;
    char msg[128] = "";
    if (trickle)
        strcat(msg, "<have_new_trickle_up/>\n");
    if (upload)
        strcat(msg, "<have_new_upload_file/>\n");
    if (!shm->trickle_up.send(msg))
        return;  // the client has not emptied the channel yet: tried again next second
    // Clear only what this notice announced; a request made meanwhile keeps its flag.
    if (trickle)
        trickle_up_pending = false;
    if (upload)
        upload_pending = false;
}

}  // namespace runtime_state

bool quarn_trickle_up_waiting() {
    struct stat st;
    // Without a client nothing would ever take it: each trickle-up replaces the last.
    if (standalone || lstat(TRICKLE_UP_FILE, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Left by an earlier run that ended before its notice went out: announced once, so that
    // the client takes it and the next one can follow.
    if (!trickle_up_file_announced.exchange(true))
        trickle_up_pending = true;
    return true;
}

namespace {

std::string trickle_up_content(const char* variety, const char* text) {
    return std::string("<variety>") + variety + "</variety>\n" + (text ? text : "");
}

// content under path, flushed to the disk and closed with the close's result checked.
int write_synced(const char* path, const std::string& content) {
    unique_file f(open_file_retrying(path, "w"));
    if (!f)
        return ERR_FOPEN_FAILED;
    if (fwrite(content.data(), 1, content.size(), f.get()) != content.size() ||
        fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0 || !close_checked(f))
        return ERR_WRITE_FAILED;
    return 0;
}

}  // namespace

int quarn_send_trickle_up(const char* variety, const char* text) {
    if (!variety)
        return ERR_NULL_POINTER;
    if (quarn_trickle_up_waiting())
        return ERR_IN_PROGRESS;
    // Written whole under another name first: the client never finds half a trickle-up, not
    // even one left by a run that died while writing it.
    int error = 0;
    int rc = write_file_atomically(TRICKLE_UP_FILE, TRICKLE_UP_TEMPORARY_FILE,
                                   trickle_up_content(variety, text), false, error);
    if (rc == ERR_FWRITE_FAILED)
        return ERR_WRITE_FAILED;  // the file would not take the text
    if (rc != 0)
        return ERR_FOPEN_FAILED;
    trickle_up_file_announced = true;
    trickle_up_pending = true;
    return 0;
}

int quarn_stage_trickle_up(const char* variety, const char* text) {
    if (!variety)
        return ERR_NULL_POINTER;
    if (quarn_trickle_up_waiting())
        return ERR_IN_PROGRESS;
    int rc = write_synced(TRICKLE_UP_TEMPORARY_FILE, trickle_up_content(variety, text));
    if (rc != 0) {
        quarn_discard_staged_trickle_up();
        return rc;
    }
    sync_directory(".");
    return 0;
}

int quarn_publish_trickle_up() {
    if (rename(TRICKLE_UP_TEMPORARY_FILE, TRICKLE_UP_FILE) != 0)
        return ERR_RENAME_FAILED;
    sync_directory(".");
    trickle_up_file_announced = true;
    trickle_up_pending = true;
    return 0;
}

bool quarn_trickle_up_staged() {
    struct stat st;
    return lstat(TRICKLE_UP_TEMPORARY_FILE, &st) == 0;
}

void quarn_discard_staged_trickle_up() {
    unlink(TRICKLE_UP_TEMPORARY_FILE);
}

int quarn_upload_file(const char* logical_name) {
    std::string physical_name;
    int result = resolve_logical_name(logical_name, physical_name);
    if (result)
        return result;
    std::string request = std::string("quarn_ufr_") + logical_name;
    // The request is the file's name; it holds nothing.
    unique_file f(open_file_retrying(request.c_str(), "w"));
    if (!f)
        return ERR_FOPEN_FAILED;
    upload_pending = true;
    f.reset();
    trickle_down_polling = true;
    return 0;
}

int quarn_upload_file(const std::string& logical_name) {
    return quarn_upload_file(logical_name.c_str());
}

int quarn_get_upload_status(const std::string& logical_name) {
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(upload_status_lock);
    for (const UPLOAD_STATUS& record : upload_statuses)
        if (record.name == logical_name)
            return record.status;
    return ERR_NOT_FOUND;
}

void quarn_request_network() {
    network_wanted = true;
    network_available = false;
}

bool quarn_network_pending() {
    return !network_available;
}

void quarn_release_network() {
    network_wanted = false;
}

void quarn_record_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}
