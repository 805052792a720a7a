// The client's requests while a VBoxManage call runs: a quit, an abort or a lost client stops
// the call's tool and is carried out as a pass of the loop would, instead of waiting for the
// call's end (up to an hour for a snapshot).
#pragma once

#include "driver/run_state.h"

// From now on, for the rest of the process; ctx must live as long.
void watch_client_during_commands(DRIVER_CONTEXT& ctx);
