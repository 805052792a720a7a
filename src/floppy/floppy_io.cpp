/*
 * Passes text between two processes through fixed regions of one shared image file. The
 * constructor picks the mirrored layout for its side, opens the file and usually zeros it; after
 * that a send fills the outgoing region and raises its flag, and a receive copies the incoming
 * region and lowers the other flag. With waiting enabled both calls poll a flag byte, which keeps
 * the two sides in step. Failures go through one recorder whose code stays set, so a failed object
 * refuses later transfers.
 */
#include "floppy/floppy_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/files.h"
#include "util/process.h"

namespace FloppyIONS {

namespace {

constexpr int IMAGE_SIZE = 28672;

const char TEXT_SYNC_STREAM[] = "I/O Stream reported no-good state while waiting for sync!";
const char TEXT_RECEIVE_STREAM[] = "I/O Stream reported no-good state while receiving!";
const char TEXT_SEND_STREAM[] = "I/O Stream reported no-good state while sending!";
const char TEXT_TIMEOUT[] = "Timed-out while waiting for sync!";
const char TEXT_NOCREATE[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char TEXT_CREATE[] = "Error while creating floppy I/O file!";
const char TEXT_NOT_READY[] = "Stream is not ready!";

// Positioned reads and writes on the descriptor, past stdio: the peer changes the same file
// through its own descriptor, and a stdio buffer (even a one-byte one) would serve stale bytes.
bool write_at(FILE* f, long offset, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = pwrite(fileno(f), data, size, offset);
        // An interrupted call transferred nothing, so the same range is tried again with position
        // and size unchanged.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

bool read_at(FILE* f, long offset, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = pread(fileno(f), data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // an image shorter than its layout counts as a failed read
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

}  // namespace

FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m), full_text(m + ". Error code = " + std::to_string(c)) {}

FloppyIO::FloppyIO(const char* filename, int flags)
    : inOffset(0),
      inSize(0),
      outOffset(0),
      outSize(0),
      inControlOffset(0),
      outControlOffset(0),
      waitForPeer(false),
      timeoutSeconds(5),
      errorCode(0),
      throwOnError((flags & F_THROW) != 0),
      imageSize(IMAGE_SIZE) {
    bool keep_data = (flags & F_KEEPDATA) != 0;
    // Two text regions and two flag bytes fill the image: 28672 / 2 - 1 = 14335 bytes each, so
    // text lies at 0 and 14335 and the flags at 28670 and 28671. The guest's incoming offsets must
    // equal the host's outgoing ones, and the reverse.
    inSize = outSize = imageSize / 2 - 1;
    if (flags & F_GUESTSIDE) {
        inOffset = 0;
        outOffset = inSize;
        inControlOffset = imageSize - 2;
        outControlOffset = imageSize - 1;
    } else {
        outOffset = 0;
        inOffset = outSize;
        outControlOffset = imageSize - 2;
        inControlOffset = imageSize - 1;
    }
    waitForPeer = (flags & F_WAITSYNC) != 0;

    if (flags & F_NOCREATE) {
        // Mode r+b leaves existing content in place; w+b is the fallback when that open fails, and
        // the error is recorded only if both fail.
        stream.reset(open_file_retrying(filename, "r+b"));
        if (!stream) {
            stream.reset(open_file_retrying(filename, "w+b"));
            if (!stream) {
                set_error(-3, TEXT_NOCREATE);
                return;
            }
            keep_data = false;  // a new file has no data to keep
        }
    } else {
        stream.reset(open_file_retrying(filename, "w+b"));
        if (!stream) {
            set_error(-3, TEXT_CREATE);
            return;
        }
    }
    // Must be set before reset(), which refuses to work on a stream that is not ready.
    stream_good = true;
    if (!keep_data)
        reset();
}

FloppyIO::~FloppyIO() = default;

bool FloppyIO::good() const {
    return stream && stream_good;
}

bool FloppyIO::ready() const {
    return errorCode == 0 && good();
}

// Newest text goes first with the earlier ones nested in parentheses, as in "Stream is not ready!
// (Timed-out while waiting for sync!)". The exception carries only the newest text.
int FloppyIO::set_error(int code, const std::string& text) {
    errorCode = code;
    if (errorText.empty()) {
        errorText = text;
    } else {
        errorText = text + " (" + errorText + ")";
    }
    if (throwOnError)
        throw FloppyIOException(code, text);
    return code;
}

void FloppyIO::reset() {
    if (!ready()) {
        set_error(-4, TEXT_NOT_READY);
        return;
    }
    // Writing every byte also gives a new file its full length, without which read_at would fail
    // at the end of the file.
    std::vector<char> zeros(static_cast<size_t>(imageSize), 0);
    if (!write_at(stream.get(), 0, zeros.data(), zeros.size()))
        stream_good = false;
}

int FloppyIO::send(const std::string& text) {
    std::vector<char> buffer(static_cast<size_t>(outSize), 0);
    // At most 14334 characters are copied, so the zero-filled buffer keeps a terminator and
    // overwrites all of the previous message.
    size_t count = text.size() < size_t(outSize - 1) ? text.size() : size_t(outSize - 1);
    memcpy(buffer.data(), text.data(), count);

    if (!ready())
        return set_error(-4, TEXT_NOT_READY);
    if (!good())
        return set_error(-1, TEXT_SEND_STREAM);
    if (!write_at(stream.get(), outOffset, buffer.data(), buffer.size()))
        stream_good = false;
    if (!good())
        return set_error(-1, TEXT_SEND_STREAM);
    // The control byte goes out after the data, so the peer never sees a flag before its text.
    const char one = 1;
    if (!write_at(stream.get(), outControlOffset, &one, 1)) {
        stream_good = false;
        return set_error(-1, TEXT_SEND_STREAM);
    }
    if (waitForPeer) {
        // The peer lowers this flag once it has read the text. On a timeout the message and its
        // raised flag stay in the image.
        int rc = wait_for_control(outControlOffset, 0, timeoutSeconds);
        if (rc < 0)
            return rc;
    }
    return int(count);
}

int FloppyIO::receive(std::string& out) {
    if (!ready())
        return set_error(-4, TEXT_NOT_READY);
    if (waitForPeer) {
        int rc = wait_for_control(inControlOffset, 1, timeoutSeconds);
        if (rc < 0)
            return rc;
    }
    if (!good())
        return set_error(-1, TEXT_RECEIVE_STREAM);
    std::vector<char> buffer(static_cast<size_t>(inSize) + 1, 0);
    const char zero = 0;
    // The flag is cleared only after the text has been copied, because clearing it tells a waiting
    // sender that the region is free again.
    if (!read_at(stream.get(), inOffset, buffer.data(), size_t(inSize)) ||
        !write_at(stream.get(), inControlOffset, &zero, 1)) {
        stream_good = false;
        return set_error(-1, TEXT_RECEIVE_STREAM);
    }
    // Copying stops at the first zero byte; the extra byte in the buffer guarantees one.
    out.assign(buffer.data());
    return int(out.size());
}

std::string FloppyIO::receive() {
    std::string text;
    // An empty message returns 0 and counts as a success, so it replaces the remembered text.
    if (receive(text) >= 0)
        lastReceived = text;
    return lastReceived;
}

int FloppyIO::wait_for_control(int offset, char wanted, int timeout) {
    // Whole seconds are compared inclusively, so a timeout of 5 lasts between 5 and 6 seconds; a
    // timeout of 0 waits without limit.
    long deadline = long(now_seconds()) + timeout;
    while (timeout == 0 || long(now_seconds()) <= deadline) {
        char c = 0;
        if (!good() || !read_at(stream.get(), offset, &c, 1)) {
            stream_good = false;
            return set_error(-1, TEXT_SYNC_STREAM);
        }
        if (c == wanted)
            return 0;
        sleep_seconds(0.25);
    }
    return set_error(-2, TEXT_TIMEOUT);
}

}  // namespace FloppyIONS
