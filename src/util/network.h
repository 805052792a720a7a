// Host TCP ports chosen by the operating system.
#pragma once

// socket(family, SOCK_STREAM), close-on-exec. 0, or ERR_SOCKET_FAILED (perror line on stderr).
int open_stream_socket(int& fd, int family);

// An IPv4 port that was free a moment ago, on all interfaces or on loopback only, and is now
// reserved for this process's life (util/port_reservation.h): no other job of this user is
// given it, even before the caller's hypervisor binds it. Another user's program or one that
// binds ports of its own may still take it first.
// 0, ERR_SOCKET_FAILED or ERR_BIND_FAILED (also when every attempt met a reserved port).
int pick_free_port(bool any_interface, int& port);
