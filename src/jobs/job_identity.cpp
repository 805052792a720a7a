/*
 * Describes the current job by three words, writes them as one line of text, reads such a line
 * back and compares two descriptions. identify_job gathers the parts from the VM's name, the
 * image's file status and the job file's MD5. A part that cannot be had becomes a fixed word
 * instead of an error, so callers get a complete description either way. Writing and reading back
 * agree only while each part is free of whitespace. Nothing is kept between calls.
 */
#include "jobs/job_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "runtime/logical_names.h"
#include "util/files.h"
#include "util/text.h"

namespace {

const char* const ABSENT = "absent";
// Job files are a few KiB; a larger one is known by its first MiB.
constexpr unsigned JOB_FILE_DIGEST_BYTES = 1u << 20;

std::string file_identity(const std::string& path) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0) {
        char text[128];
        // The major number fills the upper 32 bits: device 8:1 gives 34359738369.
        unsigned long long device =
            (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
        // Not every file system reports a birth time, and statx succeeds even so; the returned
        // mask tells whether the field is filled. The nanoseconds are padded to nine digits, so 5
        // is written as .000000005.
        if (sx.stx_mask & STATX_BTIME)
            snprintf(text, sizeof text, "%llu:%llu:%lld.%09u", device,
                     static_cast<unsigned long long>(sx.stx_ino),
                     static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
        else
            snprintf(text, sizeof text, "%llu:%llu", device,
                     static_cast<unsigned long long>(sx.stx_ino));
        return text;
    }
    // Only a missing system call leads to the stat fallback; other errors, such as a missing file,
    // make the image absent.
    if (errno != ENOSYS)
        return ABSENT;
    // Kernels before 4.11: without a birth time, an inode number reused for a new image after
    // the old one was deleted is not told apart.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return ABSENT;
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string job_file_digest() {
    std::string path;
    resolve_logical_name("vbox_job.xml", path);
    std::string text;
    if (load_file_string(path.c_str(), text, JOB_FILE_DIGEST_BYTES) != 0)
        return ABSENT;
    return md5_of_block(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
}

// An empty name or one like "my vm" would shift the fields when parse splits the line at
// whitespace.
bool is_word(const std::string& s) {
    return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string JOB_IDENTITY::text() const {
    return "job " + machine + " " + image + " " + job_file;
}

bool JOB_IDENTITY::parse(const std::string& line) {
    std::istringstream words(line);
    std::string tag, m, i, j, more;
    // Exactly four words are accepted, the first being "job". They go into locals first, so a
    // rejected line leaves the object unchanged.
    if (!(words >> tag >> m >> i >> j) || tag != "job" || (words >> more))
        return false;
    machine = m;
    image = i;
    job_file = j;
    return true;
}

bool JOB_IDENTITY::operator==(const JOB_IDENTITY& other) const {
    return machine == other.machine && image == other.image && job_file == other.job_file;
}

JOB_IDENTITY identify_job(const std::string& machine, const std::string& image_file) {
    JOB_IDENTITY id;
    id.machine = is_word(machine) ? machine : ABSENT;
    id.image = file_identity(image_file);
    id.job_file = job_file_digest();
    return id;
}

bool names_this_job(const JOB_IDENTITY& recorded, const JOB_IDENTITY& now, bool image_may_be_gone) {
    if (recorded.machine != now.machine || recorded.job_file != now.job_file)
        return false;
    // The allowance works one way: a recorded image that is absent now may pass, but a record with
    // an absent image does not match one that exists now.
    return recorded.image == now.image || (image_may_be_gone && now.image == ABSENT);
}

// Compares strictly, without the allowance for a deleted image: an image that is gone now reads as
// "another disk image". Two differences are joined, as in "another VM, another job file".
std::string how_jobs_differ(const JOB_IDENTITY& recorded, const JOB_IDENTITY& now) {
    std::string words;
    auto add = [&words](const char* what) {
        words += (words.empty() ? "" : ", ") + std::string(what);
    };
    if (recorded.machine != now.machine)
        add("another VM");
    if (recorded.image != now.image)
        add("another disk image");
    if (recorded.job_file != now.job_file)
        add("another job file");
    return words.empty() ? "the same job" : words;
}
