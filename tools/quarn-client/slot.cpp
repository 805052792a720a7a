/*
 * Fills a slot directory from a job folder and then exchanges small files with the job through it.
 * prepare_slot compares the two real paths before copy_tree recurses through the folder. Exit
 * files are parsed by read_lines and leading_number, and they stay in place until
 * remove_exit_files runs, so a new run has to be preceded by it or the old result is read again.
 * Upload requests and trickles are instead unlinked as they are taken. Nothing is remembered
 * between calls except what lies in the slot.
 */
#include "slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "messages.h"
#include "runtime/logical_names.h"
#include "util/errors.h"
#include "util/files.h"

namespace {

// Recurses one level per subfolder and stops at the first error, leaving what was already copied
// in place. The top folder has depth 0, so 16 levels below it are accepted and the 17th is
// refused. That limit also ends a cycle of directory links, which stat would otherwise follow
// without end.
int copy_tree(const std::string& from, const std::string& to, int depth, std::string& error) {
    if (depth > 16) {
        error = "job folder nested too deeply at " + from;
        return ERR_INVALID_PARAM;
    }
    // prepare_slot has already created the top directory, so this call relies on make_directory
    // accepting one that exists.
    int rc = make_directory(to.c_str());
    if (rc) {
        error = "can't create directory " + to + ": " + strerror(errno);
        return rc;
    }
    DIRECTORY_LISTER lister(from);
    if (!lister.dir) {
        error = "can't read job folder " + from + ": " + strerror(errno);
        return ERR_OPENDIR_FAILED;
    }
    std::string name;
    while (lister.next_entry(name)) {
        std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat st;
        if (stat(src.c_str(), &st) != 0)
            continue;  // a dangling link: nothing to copy
        if (S_ISDIR(st.st_mode)) {
            rc = copy_tree(src, dst, depth + 1, error);
        } else if (S_ISREG(st.st_mode)) {
            // Never write through a link that already sits in the slot.
            if (is_symbolic_link(dst.c_str()))
                unlink(dst.c_str());
            rc = copy_file(src.c_str(), dst.c_str());
            if (rc)
                error = "can't copy " + src + " to " + dst;
        }
        // rc is still 0 for entries that are neither directory nor regular file, so sockets, pipes
        // and devices are passed over without an error.
        if (rc)
            return rc;
    }
    return 0;
}

// First line of a file, at most 4 KiB, without its line break.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    std::string text;
    if (load_file_string(path.c_str(), text, 4096))
        return false;
    lines.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return true;
}

// Accepts a number followed by other text: "12 done" gives 12. Text without a leading number, a
// value out of double's range, infinity and NaN are refused, and out then keeps its old value.
bool leading_number(const std::string& line, double& out) {
    const char* s = line.c_str();
    char* end = nullptr;
    // strtod reports a range error only through errno and never resets it, so an older error would
    // otherwise be mistaken for one here.
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || errno || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool safe_logical_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int prepare_slot(const std::string& job_dir, const std::string& slot_dir, std::string& error) {
    error.clear();
    if (job_dir.empty()) {
        int rc = make_directory(slot_dir.c_str());
        if (rc)
            error = "can't create slot " + slot_dir + ": " + strerror(errno);
        return rc;
    }
    // The "/." suffix makes the path resolve through a link, so a link to a directory is accepted
    // as a job folder.
    if (!is_directory(job_dir.c_str()) && !path_exists((job_dir + "/.").c_str())) {
        error = "job folder " + job_dir + " is not a directory";
        return ERR_OPENDIR_FAILED;
    }
    // Copying a folder into itself would truncate its own files, or never end.
    int rc = make_directory(slot_dir.c_str());
    char job_real[4096], slot_real[4096];
    // realpath needs an existing path, which is why the slot is created before the comparison.
    // Resolving both sides keeps links and relative spellings from hiding that they are the same
    // place.
    if (rc || !realpath(job_dir.c_str(), job_real) || !realpath(slot_dir.c_str(), slot_real)) {
        error = "can't create slot " + slot_dir + ": " + strerror(errno);
        return rc ? rc : ERR_MKDIR_FAILED;
    }
    std::string job = job_real, slot = slot_real;
    // The added slash keeps siblings apart: with job "/a/job", slot "/a/job/s" starts with
    // "/a/job/" and is refused, while "/a/job2" is not.
    if (slot == job || slot.compare(0, job.size() + 1, job + "/") == 0) {
        error = "slot " + slot_dir + " lies inside the job folder " + job_dir;
        return ERR_INVALID_PARAM;
    }
    return copy_tree(job_dir, slot_dir, 0, error);
}

int check_existing_slot(const std::string& slot_dir, std::string& error) {
    error.clear();
    if (is_directory(slot_dir.c_str()))
        return 0;
    error = "slot " + slot_dir + " is not a directory left by an earlier session";
    return ERR_OPENDIR_FAILED;
}

void read_exit_files(const std::string& slot_dir, EXIT_FILES& out, std::string& bad_line) {
    out = EXIT_FILES();
    bad_line.clear();
    std::vector<std::string> lines;
    if (read_lines(slot_dir + "/quarn_finish_called", lines)) {
        out.finish_called = true;
        double v = 0;
        // The range is checked before the cast because converting a double that does not fit an
        // int is undefined. A fraction is cut off, so "3.7" gives status 3.
        if (!lines.empty() && leading_number(lines[0], v) && v >= -2147483648.0 &&
            v <= 2147483647.0)
            out.finish_status = static_cast<int>(v);
        else
            bad_line = "quarn_finish_called has no status line";
        if (lines.size() > 1)
            out.finish_message = lines[1];
        out.finish_notice = lines.size() > 2 && lines[2] == "notice";
    }
    if (read_lines(slot_dir + "/quarn_temporary_exit", lines)) {
        out.temporary_exit = true;
        double v = 0;
        // A negative delay is treated like a missing number: the delay stays 0 and bad_line is
        // set, but temporary_exit remains true.
        if (!lines.empty() && leading_number(lines[0], v) && v >= 0)
            out.temporary_delay = v;
        else
            bad_line = "quarn_temporary_exit has no delay line";
        if (lines.size() > 1)
            out.temporary_reason = lines[1];
        out.temporary_notice = lines.size() > 2 && lines[2] == "notice";
    }
    out.lockfile_left = path_exists((slot_dir + "/quarn_lockfile").c_str());
}

// Either file may be absent, so unlink results are ignored. The lock file is not touched here.
void remove_exit_files(const std::string& slot_dir) {
    unlink((slot_dir + "/quarn_finish_called").c_str());
    unlink((slot_dir + "/quarn_temporary_exit").c_str());
}

void answer_upload_requests(const std::string& slot_dir, int ok_status,
                            std::vector<UPLOAD_ANSWER>& answered) {
    answered.clear();
    static const std::string prefix = "quarn_ufr_";
    // Names are collected before any is handled, because the loop below removes and creates
    // entries in the same directory, and a listing in progress may or may not show such changes.
    std::vector<std::string> requests;
    {
        DIRECTORY_LISTER lister(slot_dir);
        std::string name;
        while (lister.next_entry(name))
            if (name.compare(0, prefix.size(), prefix) == 0)
                requests.push_back(name);
    }
    for (const std::string& request : requests) {
        std::string logical = request.substr(prefix.size());
        // Removed before the answer is written, so a request is tried once even when its name is
        // refused or its status file can't be opened.
        unlink((slot_dir + "/" + request).c_str());
        if (!safe_logical_name(logical))
            continue;
        // The logical name is resolved in the slot, the way the job resolves it.
        char cwd[4096];
        // The working directory belongs to the whole process, so no other thread may use relative
        // paths during this detour.
        bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
        std::string physical = logical;
        // Only with a way back: later relative paths (the summary file) must keep their meaning.
        if (have_cwd && chdir(slot_dir.c_str()) == 0) {
            resolve_logical_name(logical.c_str(), physical);
            if (chdir(cwd) != 0)
                physical = logical;
        }
        // A relative result counts from the slot: with slot "/s", "../p/out" becomes
        // "/s/../p/out".
        std::string target = physical[0] == '/' ? physical : slot_dir + "/" + physical;
        UPLOAD_ANSWER a;
        a.logical_name = logical;
        a.status = path_exists(target.c_str()) ? ok_status : ERR_NOT_FOUND;
        if (a.status == ok_status)
            load_file_string(target.c_str(), a.content, 65536);
        std::string status_path = slot_dir + "/quarn_ufs_" + logical;
        // O_NOFOLLOW makes the open fail if the job left a link under this name, so the write
        // can't land outside the slot. O_TRUNC drops an earlier answer.
        int fd =
            open(status_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        std::string text = "<status>" + std::to_string(a.status) + "</status>\n";
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        // Only a completely written status file counts as an answer for the caller.
        if (ok)
            answered.push_back(a);
    }
}

bool take_trickle_up(const std::string& slot_dir, std::string& variety, std::string& body) {
    std::string path = slot_dir + "/trickle_up.xml";
    std::string text;
    // A link is removed unread, so the job can't have a file from elsewhere sent as its trickle.
    if (is_symbolic_link(path.c_str()) || load_file_string(path.c_str(), text, 65536)) {
        unlink(path.c_str());
        return false;
    }
    unlink(path.c_str());
    variety.clear();
    element_text(text, "variety", variety);
    size_t end = text.find("</variety>");
    // The body is everything after the closing tag, less one line break:
    // "<variety>a</variety>\n<x/>" gives "<x/>". Without the tag the whole text is the body.
    body = end == std::string::npos ? text : text.substr(end + strlen("</variety>"));
    if (!body.empty() && body[0] == '\n')
        body.erase(0, 1);
    return true;
}
