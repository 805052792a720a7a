// A client of QEMU's machine protocol (QMP) on a stream socket: commands with deadlines and
// the asynchronous events that arrive between replies, kept in arrival order.
//
//   QMP_CLIENT qmp;
//   if (qmp.connect_unix("quarn_x/qmp.sock", 10) == 0 && qmp.handshake(5) == 0) {
//       nlohmann::json status;
//       qmp.execute("query-status", nlohmann::json::object(), status, 5);
//   }
//
// Every wait has a deadline; nothing here blocks past it. A reply that comes after its
// command timed out is recognised by its id and dropped. One object serves one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypervisor/qemu/qemu_status.h"
#include "util/handles.h"

// Copying its JSON member can throw only std::bad_alloc, which ends the program like any other
// allocation failure.
struct QMP_EVENT {  // NOLINT(bugprone-exception-escape)
    std::string name;
    nlohmann::json data;  // the event's "data" member, null when it has none
};

class QMP_CLIENT {
  public:
    QMP_CLIENT() = default;
    // Adopts a connected stream socket (for example one end of a socketpair).
    explicit QMP_CLIENT(unique_fd socket);
    QMP_CLIENT(const QMP_CLIENT&) = delete;
    QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

    // Connects to the unix socket at path, trying again every 20 ms until the deadline (QEMU
    // may not listen yet). 0, ERR_CONNECT_FAILED, or ERR_BAD_FILENAME for a path too long
    // for a socket address.
    int connect_unix(const std::string& path, double timeout_seconds);
    // Reads the greeting and leaves negotiation mode. 0 or the failure of the exchange.
    int handshake(double timeout_seconds);

    // Runs a command and waits for its reply; result receives the reply's "return" member.
    // 0; QEMU_STATUS_COMMAND_FAILED for an error reply (error_text() holds its description);
    // ERR_TIMEOUT; ERR_READ_FAILED when the peer closed; ERR_WRITE_FAILED; ERR_BAD_FILE_FORMAT
    // for input that is not the protocol (the connection is then closed).
    int execute(const std::string& command, const nlohmann::json& arguments, nlohmann::json& result,
                double timeout_seconds);
    int execute(const std::string& command, double timeout_seconds);

    // Reads what the peer sends within the timeout (0: only what has already arrived) and
    // queues its events. 0 (also when nothing came) or a failure as for execute.
    int read_events(double timeout_seconds);
    // Waits for the first queued or arriving event that match accepts and removes it from the
    // queue into found; the other events stay queued. 0, ERR_TIMEOUT or a connection failure.
    int wait_for_event(const std::function<bool(const QMP_EVENT&)>& match, QMP_EVENT& found,
                       double timeout_seconds);
    // The events received so far, oldest first; the queue is emptied.
    std::vector<QMP_EVENT> take_events();

    bool connected() const { return static_cast<bool>(socket_); }
    // Set once the peer closed the connection (end of file), and kept.
    bool peer_closed() const { return peer_closed_; }
    void close();
    // Why the last call failed: QEMU's own description of an error reply, or ours.
    const std::string& error_text() const { return error_text_; }
    // QEMU's version from the greeting ("7.2.22"), empty before the handshake.
    const std::string& qemu_version() const { return qemu_version_; }

  private:
    int send_message(const nlohmann::json& message, double timeout_seconds);
    int send_text(const std::string& text, double timeout_seconds);
    // Next complete message, reading as needed until the deadline.
    int next_message(nlohmann::json& message, double timeout_seconds);
    bool take_buffered_message(nlohmann::json& message, int& rc);
    int fill_buffer(int timeout_ms);
    bool queue_if_event(const nlohmann::json& message);
    int drain_buffered_events();
    int fail(int code, const std::string& why);

    unique_fd socket_;
    std::string buffer_;
    std::vector<QMP_EVENT> events_;
    std::string error_text_;
    std::string qemu_version_;
    long long next_id_ = 0;
    bool peer_closed_ = false;
};
