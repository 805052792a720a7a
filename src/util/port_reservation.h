// Host ports taken by this process for its life, so that jobs of one user that start at the same
// moment never hand the same port to their hypervisors.
//
// A reservation is a file named by the port in a folder of the user's own
// ($XDG_RUNTIME_DIR/guestkeeper-ports, else /tmp/guestkeeper-ports-UID, mode 0700, owned by
// the user), held with a flock for as long as the process lives. The kernel ends the lock when
// the process ends, however it ends: a file whose lock can be taken is stale, and the next
// reservation of its port takes it over; reserve_port removes the stale files it finds.
#pragma once

#include <string>

// Reserves port for this process. 0 when it is reserved now, or when reservations cannot be
// kept in this user's folder (logged once; the port is then used unguarded, as it always was).
// ERR_FCNTL_FAILED when a live process holds it, this one included.
int reserve_port(int port);

// Takes again a port that an earlier run of this job chose. False, with port set to 0 so that a
// new one is picked, when another live process holds it now.
bool reclaim_port(int& port);

// Ends this process's reservation of port and removes its file; nothing when it holds none.
void release_port(int port);

// Where the reservations are kept for the current environment.
std::string port_reservation_folder();
