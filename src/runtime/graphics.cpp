#include "runtime/graphics.h"

#include <cstdio>

#include "runtime/runtime.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

int quarn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    int no_heartbeat = runtime_status.no_heartbeat;
    int suspended = runtime_status.suspended;
    int quit_request = runtime_status.quit_request;
    int abort_request = runtime_status.abort_request;
    int network_suspended = runtime_status.network_suspended;

    // The graphics program may read the file at any moment: it only ever sees a whole one, and
    // one that did not land whole never replaces the last good one.
    std::string text = format_text(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <quarn_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </quarn_status>\n"
        "</graphics_status>\n",
        now_seconds(), cpu_time, elapsed_time, fraction_done, no_heartbeat, suspended, quit_request,
        abort_request, network_suspended);
    int error = 0;
    write_file_atomically("graphics_status.xml", "graphics_status.xml.tmp", text, false, error);
    return 0;
}
