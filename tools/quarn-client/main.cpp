// quarn-client: plays the platform's client for one job (see README.md).
#include <signal.h>

#include <cstdio>
#include <string>

#include "options.h"
#include "session.h"

namespace {

void on_interrupt(int) {
    client_note_interrupt();
}

}  // namespace

int main(int argc, char** argv) {
    CLIENT_OPTIONS opts;
    std::string error;
    if (parse_client_options(argc, argv, opts, error)) {
        if (!error.empty())
            fprintf(stderr, "quarn-client: %s\n", error.c_str());
        FILE* out = error.empty() ? stdout : stderr;
        fputs(client_usage(), out);
        if (error.empty())
            fprintf(out, "\n%s", client_help());
        return error.empty() ? 0 : 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // A write to a vanished peer is an error to handle, not a reason to die with the
    // shared block still in place.
    signal(SIGPIPE, SIG_IGN);
    CLIENT_SESSION session(opts, stdout);
    return session.run();
}
