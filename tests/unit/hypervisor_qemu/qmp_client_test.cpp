// The QMP client against a scripted peer on the other end of a socketpair: what the peer writes
// is queued before (or while) the client waits, and what the client sent is read back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hypervisor/qemu/deadline.h"
#include "hypervisor/qemu/qmp_client.h"
#include "qemu_test_support.h"
#include "util/errors.h"

namespace {

// A greeting line as a QEMU server sends it on connect. The version arrives as three separate
// numbers with micro first, and the handshake test expects them joined in the usual order as
// "7.2.22".
const char* const GREETING =
    "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, "
    "\"package\": \"Debian 1:7.2+dfsg-7\"}, \"capabilities\": [\"oob\"]}}\r\n";

// Connects the client to one end of a socket pair and lets the test play QEMU on the other.
// Replies can be written before the client asks, because the socket buffers them. Command ids
// count up from 1: the handshake uses 1, so the first command after connect_client() must be
// answered with id 2, and the next with 3. A scripted reply with another id would not be matched.
class QmpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The new client replaces any earlier one, which lets a test call SetUp() again to get a
        // new connection.
        client = std::make_unique<QMP_CLIENT>(unique_fd(fds[0]));
        peer.reset(fds[1]);
    }

    // What the peer says, as raw protocol text.
    void peer_says(const std::string& text) {
        // A short write would leave half a message and make the client wait for the rest, so the
        // full length is required.
        ASSERT_EQ(write(peer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the client has sent so far.
    std::string client_sent() {
        std::string all;
        char buf[4096];
        for (;;) {
            // Without MSG_DONTWAIT the loop would block once the buffer is drained. An empty
            // buffer, a closed client and an error all end it.
            ssize_t n = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    void connect_client() {
        peer_says(GREETING);
        peer_says("{\"return\": {}, \"id\": 1}\r\n");
        ASSERT_EQ(client->handshake(2), 0) << client->error_text();
        // Reads away the handshake command, so that a later client_sent() returns just the test's
        // own commands.
        client_sent();
    }

    std::unique_ptr<QMP_CLIENT> client;
    unique_fd peer;
};

TEST_F(QmpClientTest, HandshakeReadsTheVersionAndLeavesNegotiation) {
    peer_says(GREETING);
    peer_says("{\"return\": {}, \"id\": 1}\r\n");
    ASSERT_EQ(client->handshake(2), 0) << client->error_text();
    EXPECT_EQ(client->qemu_version(), "7.2.22");
    // The client ends its line with a bare newline, while the scripted peer uses a carriage return
    // and newline; both endings occur in these exchanges.
    EXPECT_EQ(client_sent(), "{\"execute\":\"qmp_capabilities\",\"id\":1}\n");
}

TEST_F(QmpClientTest, ExecuteSendsArgumentsAndReturnsTheReply) {
    connect_client();
    peer_says("{\"return\": {\"status\": \"running\", \"running\": true}, \"id\": 2}\r\n");
    nlohmann::json result;
    ASSERT_EQ(client->execute("set_link", {{"name", "nic0"}, {"up", false}}, result, 2), 0);
    EXPECT_EQ(result["status"], "running");
    // The text can be compared exactly because nlohmann::json keeps object keys sorted by default:
    // "arguments", "execute", "id", whatever the order they were set in.
    EXPECT_EQ(
        client_sent(),
        "{\"arguments\":{\"name\":\"nic0\",\"up\":false},\"execute\":\"set_link\",\"id\":2}\n");
}

TEST_F(QmpClientTest, EventsBeforeTheReplyAreQueuedInOrder) {
    connect_client();
    // The two events differ on purpose: the first has a timestamp and no data, the second the
    // reverse. Both must be queued while the client looks for the reply with id 2.
    peer_says(
        "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"STOP\"}\r\n"
        "{\"event\": \"JOB_STATUS_CHANGE\", \"data\": {\"id\": \"save1\", \"status\": "
        "\"running\"}}\r\n"
        "{\"return\": {}, \"id\": 2}\r\n");
    ASSERT_EQ(client->execute("stop", 2), 0);
    std::vector<QMP_EVENT> events = client->take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "STOP");
    EXPECT_TRUE(events[0].data.is_null());
    EXPECT_EQ(events[1].name, "JOB_STATUS_CHANGE");
    EXPECT_EQ(events[1].data["status"], "running");
    EXPECT_TRUE(client->take_events().empty()) << "taking empties the queue";
}

TEST_F(QmpClientTest, ErrorReplyGivesTheCommandFailureAndQemusText) {
    connect_client();
    peer_says(
        "{\"id\": 2, \"error\": {\"class\": \"GenericError\", \"desc\": \"Device 'nic9' not "
        "found\"}}\r\n");
    nlohmann::json result;
    EXPECT_EQ(client->execute("set_link", {{"name", "nic9"}, {"up", true}}, result, 2),
              QEMU_STATUS_COMMAND_FAILED);
    EXPECT_EQ(client->error_text(), "Device 'nic9' not found");
    EXPECT_TRUE(client->connected()) << "an error reply leaves the connection usable";
}

TEST_F(QmpClientTest, PeerThatStallsTimesOutAtTheDeadline) {
    connect_client();
    double started = monotonic_seconds();
    EXPECT_EQ(client->execute("query-status", 0.3), ERR_TIMEOUT);
    double waited = monotonic_seconds() - started;
    // The lower bound sits just under the 0.3 seconds asked for, to allow for clock rounding; the
    // upper one leaves room for a busy machine.
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 1.5);
    EXPECT_NE(client->error_text().find("query-status"), std::string::npos);
}

TEST_F(QmpClientTest, LateReplyOfATimedOutCommandIsNotTakenForTheNextOne) {
    connect_client();
    EXPECT_EQ(client->execute("query-status", 0.1), ERR_TIMEOUT);
    // Id 2 belongs to the command that timed out and id 3 to the next one. Both replies are
    // waiting when the client reads, and the differing statuses show which one it took.
    peer_says("{\"return\": {\"status\": \"paused\"}, \"id\": 2}\r\n");
    peer_says("{\"return\": {\"status\": \"running\"}, \"id\": 3}\r\n");
    nlohmann::json result;
    ASSERT_EQ(client->execute("query-status", nlohmann::json::object(), result, 2), 0);
    EXPECT_EQ(result["status"], "running");
}

TEST_F(QmpClientTest, PeerThatClosesEndsTheWaitAndKeepsTheEvents) {
    connect_client();
    peer_says(
        "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": "
        "\"guest-shutdown\"}}\r\n");
    // Bytes written before the close stay readable, so the client gets the SHUTDOWN event first
    // and the end of file after it.
    peer.reset();
    double started = monotonic_seconds();
    EXPECT_EQ(client->execute("query-status", 5), ERR_READ_FAILED);
    EXPECT_LT(monotonic_seconds() - started, 1) << "end of file, not the deadline";
    EXPECT_TRUE(client->peer_closed());
    EXPECT_FALSE(client->connected());
    std::vector<QMP_EVENT> events = client->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "SHUTDOWN");
    EXPECT_EQ(client->execute("query-status", 1), ERR_WRITE_FAILED) << "nothing to send on";
}

TEST_F(QmpClientTest, ReplySplitAcrossWritesIsJoined) {
    connect_client();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer_says("{\"return\": {\"status\": \"run");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer_says("ning\"}, \"id\": 2}\r\n");
    });
    nlohmann::json result;
    int rc = client->execute("query-status", nlohmann::json::object(), result, 3);
    // The join comes before the assertion: a failing ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the whole process.
    later.join();
    ASSERT_EQ(rc, 0) << client->error_text();
    EXPECT_EQ(result["status"], "running");
}

TEST_F(QmpClientTest, InputThatIsNotTheProtocolClosesTheConnection) {
    struct CASE {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "Hello from somewhere else\r\n"},
        {"not an object", "[1, 2, 3]\r\n"},
    };
    for (const CASE& c : cases) {
        // Each case leaves its connection closed, so the next one needs a new socket pair, and the
        // ids start at 1 again.
        SetUp();
        connect_client();
        peer_says(c.text);
        EXPECT_EQ(client->execute("query-status", 2), ERR_BAD_FILE_FORMAT) << c.what;
        EXPECT_FALSE(client->connected()) << c.what;
    }
}

TEST_F(QmpClientTest, EndlessLineIsCutOff) {
    connect_client();
    int fd = peer.get();
    std::thread flood([fd] {
        // 80 chunks of 65536 bytes make 5 MiB without a newline. The client has to give up on the
        // line with a format error instead of collecting it until the 10 seconds are over.
        std::string chunk(1 << 16, 'x');
        for (int i = 0; i < 80; ++i) {
            // When the client has closed its end, MSG_NOSIGNAL turns the SIGPIPE that would kill
            // the test process into an error return, which ends the loop.
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
        }
    });
    EXPECT_EQ(client->execute("query-status", 10), ERR_BAD_FILE_FORMAT);
    // The thread may be blocked in send() on a full buffer; shutting the socket down wakes it, so
    // that the join can't hang.
    shutdown(fd, SHUT_RDWR);  // ends the flood
    flood.join();
}

TEST_F(QmpClientTest, WaitForEventTakesTheMatchAndKeepsTheOthers) {
    connect_client();
    peer_says(
        "{\"event\": \"RESUME\"}\r\n"
        "{\"event\": \"JOB_STATUS_CHANGE\", \"data\": {\"id\": \"save1\", \"status\": "
        "\"concluded\"}}\r\n"
        "{\"event\": \"STOP\"}\r\n");
    QMP_EVENT found;
    auto concluded = [](const QMP_EVENT& e) {
        // The name is tested first because the other events carry no data: indexing a const json
        // value that is null throws.
        return e.name == "JOB_STATUS_CHANGE" && e.data["status"] == "concluded";
    };
    ASSERT_EQ(client->wait_for_event(concluded, found, 2), 0);
    EXPECT_EQ(found.data["id"], "save1");
    // Collects what is still in the socket without waiting; STOP was written after the match, so
    // the client need not have read it yet.
    ASSERT_EQ(client->read_events(0), 0);
    std::vector<QMP_EVENT> rest = client->take_events();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].name, "RESUME");
    EXPECT_EQ(rest[1].name, "STOP");
    // The match was taken out by the first wait, so the same condition finds nothing and runs into
    // its deadline.
    EXPECT_EQ(client->wait_for_event(concluded, found, 0.2), ERR_TIMEOUT);
}

TEST_F(QmpClientTest, ReadEventsWithoutWaitingReturnsAtOnce) {
    connect_client();
    double started = monotonic_seconds();
    EXPECT_EQ(client->read_events(0), 0);
    EXPECT_LT(monotonic_seconds() - started, 0.1);
    EXPECT_TRUE(client->take_events().empty());
    // Nothing to read is success, but a closed peer is an error, even with a wait of 0.
    peer.reset();
    EXPECT_EQ(client->read_events(0), ERR_READ_FAILED);
    EXPECT_TRUE(client->peer_closed());
}

TEST(QmpConnect, UnixSocketWithAndWithoutAListener) {
    qemu_test::ScratchDir dir;
    QMP_CLIENT client;
    double started = monotonic_seconds();
    EXPECT_EQ(client.connect_unix("qmp.sock", 0.2), ERR_CONNECT_FAILED);
    // With no socket file the client keeps trying until its 0.2 seconds are up, which gives a QEMU
    // that is still starting time to create it.
    EXPECT_GE(monotonic_seconds() - started, 0.19);

    unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "qmp.sock");
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    // No accept() is needed: the kernel completes the connection from the listen backlog. Being
    // connected therefore doesn't mean that a greeting was read.
    EXPECT_EQ(client.connect_unix("qmp.sock", 1), 0) << client.error_text();
    EXPECT_TRUE(client.connected());

    // sun_path holds about a hundred bytes, 108 on Linux, so 200 characters can't fit and the name
    // is refused.
    EXPECT_EQ(client.connect_unix(std::string(200, 'a'), 1), ERR_BAD_FILENAME);
}

}  // namespace
