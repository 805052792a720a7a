#include "driver/command_line.h"
#include "driver/startup.h"

int main(int argc, char** argv) {
    // Answered before the runtime starts, so that they leave nothing in the current folder.
    INFO_REQUEST request = find_info_request(argc, argv);
    if (request != INFO_REQUEST::NONE)
        return print_info(request, stdout);
    run_guestkeeper(argc, argv);
}
