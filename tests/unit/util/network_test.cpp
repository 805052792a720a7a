/*
 * Checks the choice of a free port and the opening of stream sockets against the running kernel.
 * Chosen ports are compared with the system's ephemeral range and then actually bound, and sockets
 * are checked for their close-on-exec flag and for the message left on stderr when opening fails.
 */
#include "util/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"

namespace {

using namespace sys_support;

// Whether a server can take the port on the given address right away.
bool can_bind(int port, uint32_t address) {
    // No SO_REUSEADDR is set, so a port still tied up by an earlier connection counts as taken
    // too.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(address);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST(PickFreePort, PortsAreEphemeralFreeAndVary) {
    int low = 1024, high = 65535;
    // If the file can't be opened, the reads leave both variables alone and the wide defaults
    // above apply.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (bool any_interface : {false, true}) {
        std::set<int> ports;
        for (int i = 0; i < 3; ++i) {
            int port = 0;
            ASSERT_EQ(0, pick_free_port(any_interface, port)) << any_interface;
            EXPECT_GE(port, low);
            EXPECT_LE(port, high);
            EXPECT_TRUE(can_bind(port, any_interface ? INADDR_ANY : INADDR_LOOPBACK)) << port;
            ports.insert(port);
        }
        // One repeat among the three picks is tolerated; the same port three times is not.
        EXPECT_GT(ports.size(), 1u) << any_interface;
    }
}

TEST(OpenStreamSocket, CloseOnExec) {
    int fd = -1;
    ASSERT_EQ(0, open_stream_socket(fd, AF_INET));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST(OpenStreamSocket, FailureIsReportedWithTimeAndErrorText) {
    // Starts at 0, a valid descriptor, so the check for a negative value proves that the failed
    // call set it.
    int fd = 0;
    StderrCapture capture;
    EXPECT_EQ(ERR_SOCKET_FAILED, open_stream_socket(fd, 12345));
    std::string err = capture.text();
    EXPECT_LT(fd, 0);
    const std::string shape = "99-Aaa-9999 99:99:99: socket: ";
    EXPECT_TRUE(starts_with_shape(err, shape)) << err;
    // The extra 1 stands for the line break, so at least one character of error text must follow
    // the prefix.
    EXPECT_GT(err.size(), shape.size() + 1) << err;  // the system's error text
    EXPECT_EQ('\n', err.back()) << err;
}

}  // namespace
