#include "util/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/port_reservation.h"

int open_stream_socket(int& fd, int family) {
    // SOCK_CLOEXEC: close-on-exec from the start, no window for a child to inherit it.
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_library_message("socket: %s\n", strerror(errno));
        return ERR_SOCKET_FAILED;
    }
    return 0;
}

namespace {

// Reserved ports of other jobs are skipped; the kernel hands out ports spread over its range,
// so a few attempts find one that nobody holds.
constexpr int PICK_ATTEMPTS = 64;

int port_free_now(bool any_interface, int& port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(0);
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);

    int raw_fd;
    int retval = open_stream_socket(raw_fd, AF_INET);
    if (retval)
        return retval;
    unique_fd fd(raw_fd);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
        return ERR_BIND_FAILED;
    socklen_t len = sizeof addr;
    if (getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return ERR_BIND_FAILED;
    port = ntohs(addr.sin_port);
    return 0;
}

}  // namespace

int pick_free_port(bool any_interface, int& port) {
    for (int attempt = 0; attempt < PICK_ATTEMPTS; ++attempt) {
        int candidate = 0;
        int rc = port_free_now(any_interface, candidate);
        if (rc)
            return rc;
        if (reserve_port(candidate) == 0) {
            port = candidate;
            return 0;
        }
    }
    return ERR_BIND_FAILED;
}
