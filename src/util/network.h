// Host TCP ports chosen by the operating system.
#pragma once

// socket(family, SOCK_STREAM), close-on-exec. 0, or ERR_SOCKET_FAILED (perror line on stderr).
int open_stream_socket(int& fd, int family);

// An IPv4 port that was free a moment ago, on all interfaces or on loopback only.
// 0, ERR_SOCKET_FAILED or ERR_BIND_FAILED. Another process may take it before the caller binds.
int pick_free_port(bool any_interface, int& port);
