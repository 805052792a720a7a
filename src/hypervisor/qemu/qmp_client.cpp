/*
 * Speaks line-delimited JSON with QEMU over a non-blocking stream socket. Received bytes collect
 * in one buffer, complete lines are parsed out of its front, and each parsed message is either
 * handed to a waiting call, put on the event queue or dropped. Commands carry a rising id by which
 * their reply is picked out, while events met on the way are queued for later callers. After a
 * connect the handshake has to come before other commands. A lost connection or malformed input
 * closes the socket and empties the buffer, but events already queued stay available.
 */
#include "hypervisor/qemu/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hypervisor/qemu/deadline.h"
#include "hypervisor/qemu/json_access.h"
#include "util/errors.h"

namespace {

// A line longer than this is no QMP message; keep the buffer bounded.
constexpr size_t MAX_MESSAGE_BYTES = 4 << 20;

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A command without arguments, as the JSON library would write it; the polls send one every
// second. A name with anything that JSON would escape goes through the library.
std::string plain_request(const std::string& command, long long id) {
    bool plain = std::all_of(command.begin(), command.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    // A plain name gives a line such as {"execute":"query-status","id":7}, built without a JSON
    // object.
    if (!plain)
        return qemu_json::dump({{"execute", command}, {"id", id}}) + "\n";
    return "{\"execute\":\"" + command + "\",\"id\":" + std::to_string(id) + "}\n";
}

}  // namespace

QMP_CLIENT::QMP_CLIENT(unique_fd socket) : socket_(std::move(socket)) {
    if (socket_)
        set_nonblocking(socket_.get());
}

// Dropping the buffer keeps half a line of the old connection from being glued to the next one's
// greeting. The queued events, the error text and the peer-closed flag are left as they are.
void QMP_CLIENT::close() {
    socket_.reset();
    buffer_.clear();
}

// Returns the code it was given, so that a caller can record the reason and return in one
// statement. Successful calls don't clear the text, so it means something only after a failure.
int QMP_CLIENT::fail(int code, const std::string& why) {
    error_text_ = why;
    return code;
}

int QMP_CLIENT::connect_unix(const std::string& path, double timeout_seconds) {
    close();
    peer_closed_ = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too: with Linux's 108-byte sun_path a path of 107 characters
    // passes and one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path))
        return fail(ERR_BAD_FILENAME, "socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);

    DEADLINE deadline(timeout_seconds);
    int err = 0;
    for (;;) {
        // Each attempt takes a new socket, since the state of one whose connect failed is not
        // specified; the failed one is closed at the end of the pass.
        unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return fail(ERR_SOCKET_FAILED, std::string("socket: ") + strerror(errno));
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socket_ = std::move(fd);
            set_nonblocking(socket_.get());
            return 0;
        }
        err = errno;
        // Checked after the attempt, so even a zero timeout tries once.
        if (deadline.passed())
            break;
        usleep(20000);
    }
    return fail(ERR_CONNECT_FAILED, "can't connect to " + path + ": " + strerror(err));
}

int QMP_CLIENT::handshake(double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    nlohmann::json greeting;
    int rc;
    // Messages ahead of the greeting are discarded, events among them.
    do {
        if ((rc = next_message(greeting, deadline.remaining())))
            return rc;
    } while (!greeting.contains("QMP"));
    const nlohmann::json& v =
        qemu_json::member(qemu_json::member(qemu_json::member(greeting, "QMP"), "version"), "qemu");
    if (qemu_json::number(v, "major", -1) >= 0) {
        qemu_version_ = std::to_string(qemu_json::number(v, "major")) + "." +
                        std::to_string(qemu_json::number(v, "minor")) + "." +
                        std::to_string(qemu_json::number(v, "micro"));
    }
    // QMP refuses other commands until this one has been accepted. It gets only what the greeting
    // left of the time.
    return execute("qmp_capabilities", deadline.remaining());
}

int QMP_CLIENT::send_message(const nlohmann::json& message, double timeout_seconds) {
    return send_text(qemu_json::dump(message) + "\n", timeout_seconds);
}

int QMP_CLIENT::send_text(const std::string& text, double timeout_seconds) {
    if (!socket_)
        return fail(ERR_WRITE_FAILED, "not connected to QEMU");
    DEADLINE deadline(timeout_seconds);
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by
        // default end the whole process. A send may take only part of the text, hence the running
        // count.
        ssize_t n = send(socket_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket_.get(), POLLOUT, 0};
            int ready = poll(&p, 1, deadline.poll_milliseconds());
            // A poll that reports the socket ready, even for an error or hang-up, leads back to
            // send, which then yields the actual errno.
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                if (deadline.passed())
                    return fail(ERR_TIMEOUT, "QEMU does not take the command");
            }
            continue;
        }
        int err = errno;
        if (err == EPIPE || err == ECONNRESET) {
            // The peer is gone; what it said before it went (its last events) is still here.
            for (int chunk = 0; chunk < 64 && socket_; ++chunk) {
                // Events must be moved to the queue on each pass, because fill_buffer empties the
                // buffer when it reaches end of file. Nothing here waits, and 64 passes of at most
                // 64 KiB bound the work to 4 MiB.
                if (fill_buffer(0) || drain_buffered_events())
                    break;
            }
            peer_closed_ = true;
            close();
            return fail(ERR_READ_FAILED, "QEMU closed the connection");
        }
        close();
        return fail(ERR_WRITE_FAILED, std::string("can't send to QEMU: ") + strerror(err));
    }
    return 0;
}

// False means that no complete line is buffered yet. True means that the search is over: with rc 0
// message is filled in, otherwise the line was malformed and the connection has been closed.
bool QMP_CLIENT::take_buffered_message(nlohmann::json& message, int& rc) {
    rc = 0;
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end == std::string::npos)
            return false;
        // Parsed where it lies in the buffer, then dropped from it.
        const char* line = buffer_.data();
        if (std::all_of(line, line + end,
                        [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) {
            buffer_.erase(0, end + 1);
            continue;
        }
        // With exceptions turned off, bad JSON comes back as a discarded value.
        message = nlohmann::json::parse(line, line + end, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            // Copied before close(), which clears the buffer that line points into.
            std::string start(line, std::min<size_t>(end, 200));
            close();
            rc = fail(ERR_BAD_FILE_FORMAT, "not a QMP message: " + start);
            return true;
        }
        buffer_.erase(0, end + 1);
        return true;
    }
}

// Makes at most one read. 0 covers new data, a timeout and an interrupted call alike, so callers
// look in the buffer and check their own deadline.
int QMP_CLIENT::fill_buffer(int timeout_ms) {
    if (!socket_)
        return fail(ERR_READ_FAILED, "not connected to QEMU");
    pollfd p{socket_.get(), POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0)
        return errno == EINTR ? 0 : fail(ERR_READ_FAILED, strerror(errno));
    if (ready == 0)
        return 0;
    char chunk[65536];
    ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        int err = errno;
        close();
        return fail(ERR_READ_FAILED, std::string("can't read from QEMU: ") + strerror(err));
    }
    if (n == 0) {
        peer_closed_ = true;
        close();
        return fail(ERR_READ_FAILED, "QEMU closed the connection");
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    // Only an unfinished line counts as too long; a large buffer that holds complete lines is
    // still worked off.
    if (buffer_.size() > MAX_MESSAGE_BYTES && buffer_.find('\n') == std::string::npos) {
        close();
        return fail(ERR_BAD_FILE_FORMAT, "QMP message too long");
    }
    return 0;
}

bool QMP_CLIENT::queue_if_event(const nlohmann::json& message) {
    if (!message.contains("event"))
        return false;
    events_.push_back({qemu_json::text(message, "event"), qemu_json::member(message, "data")});
    return true;
}

int QMP_CLIENT::next_message(nlohmann::json& message, double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    for (;;) {
        int rc;
        // The buffer comes before the deadline, so a message that has already arrived is delivered
        // even when the time is up.
        if (take_buffered_message(message, rc))
            return rc;
        if (deadline.passed())
            return fail(ERR_TIMEOUT, "no answer from QEMU in time");
        if ((rc = fill_buffer(deadline.poll_milliseconds())))
            return rc;
    }
}

int QMP_CLIENT::execute(const std::string& command, const nlohmann::json& arguments,
                        nlohmann::json& result, double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    long long id = ++next_id_;
    int rc = 0;
    // An empty object is sent as no arguments at all.
    if (arguments.is_object() && !arguments.empty()) {
        nlohmann::json request = {{"execute", command}, {"id", id}, {"arguments", arguments}};
        rc = send_message(request, deadline.remaining());
    } else {
        rc = send_text(plain_request(command, id), deadline.remaining());
    }
    if (rc)
        return rc;
    for (;;) {
        nlohmann::json message;
        if ((rc = next_message(message, deadline.remaining()))) {
            if (rc == ERR_TIMEOUT)
                error_text_ = "no answer from QEMU to " + command + " in time";
            return rc;
        }
        if (queue_if_event(message))
            continue;
        // A reply to an earlier command that timed out, or none of ours: not this one's.
        if (qemu_json::number(message, "id", -1) != id)
            continue;
        if (message.contains("error")) {
            std::string desc = qemu_json::text(qemu_json::member(message, "error"), "desc");
            return fail(QEMU_STATUS_COMMAND_FAILED, desc.empty() ? command + " failed" : desc);
        }
        // The reply is not needed once its result is taken: moved, not copied.
        auto found = message.find("return");
        result = found == message.end() ? nlohmann::json() : std::move(*found);
        return 0;
    }
}

int QMP_CLIENT::execute(const std::string& command, double timeout_seconds) {
    nlohmann::json ignored;
    return execute(command, nlohmann::json::object(), ignored, timeout_seconds);
}

// Leftover replies are dropped here, as no command is waiting for them.
int QMP_CLIENT::drain_buffered_events() {
    nlohmann::json message;
    int rc;
    while (take_buffered_message(message, rc)) {
        if (rc)
            return rc;
        queue_if_event(message);
    }
    return 0;
}

int QMP_CLIENT::read_events(double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    // Lines left over from an earlier read are handled first. The loop then reads at least once
    // and goes on until the deadline, even after events have come.
    int rc = drain_buffered_events();
    do {
        if (rc || (rc = fill_buffer(deadline.poll_milliseconds())) ||
            (rc = drain_buffered_events()))
            return rc;
    } while (!deadline.passed());
    return 0;
}

int QMP_CLIENT::wait_for_event(const std::function<bool(const QMP_EVENT&)>& match, QMP_EVENT& found,
                               double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    size_t checked = 0;
    for (;;) {
        // The index outlives the passes of the outer loop, so match sees each event once. Erasing
        // from the middle keeps the others in arrival order.
        for (; checked < events_.size(); ++checked) {
            if (match(events_[checked])) {
                found = events_[checked];
                events_.erase(events_.begin() + static_cast<long>(checked));
                return 0;
            }
        }
        if (deadline.passed())
            return fail(ERR_TIMEOUT, "the awaited QEMU event did not come in time");
        nlohmann::json message;
        int rc = next_message(message, deadline.remaining());
        if (rc)
            return rc;
        queue_if_event(message);
    }
}

std::vector<QMP_EVENT> QMP_CLIENT::take_events() {
    std::vector<QMP_EVENT> out;
    out.swap(events_);
    return out;
}
