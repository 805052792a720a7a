#include "driver/client_watch.h"

#include "driver/supervision.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"

namespace {

DRIVER_CONTEXT* watched = nullptr;

void obey_watched_client() {
    // A call on another VM (one left by an earlier run, being removed) may have been stopped;
    // the request is about this job's VM.
    watched->vm.machine_name = watched->vm.machine_base_name;
    obey_client_requests(*watched);
}

}  // namespace

void watch_client_during_commands(DRIVER_CONTEXT& ctx) {
    watched = &ctx;
    vbm_obey_client_with(obey_watched_client);
}
