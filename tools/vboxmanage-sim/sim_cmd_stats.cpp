// Statistics: debugvm statistics, the network byte counters of a running VM.
#include "sim_commands.h"

namespace sim {

// The reply is built as one XML document: the header and the closing tag are said even when the
// pattern matches no counter, so the output stays well formed.
void debugvm_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 3);
    if (!m)
        return;
    if (c.args[2] != "statistics") {
        c.syntax_error("Invalid parameter '" + c.args[2] + "'");
        return;
    }
    OPTIONS o;
    // Both names are listed as flags so that the word after them is not taken as their value.
    if (!parse_options(c, 3, {"--reset", "--descriptions"}, o))
        return;
    // A record can still say running after its process has ended, so the process itself is checked
    // too.
    if (!m->running() || !owns_process(*m)) {
        not_running(c, *m);
        return;
    }
    RUNTIME rt;
    read_runtime(c.st.runtime_path(m->uuid), rt);
    // The pattern is a glob over the full counter name; without one, "*" lets both counters
    // through.
    std::string pattern = o.get("--pattern", "*");
    c.say("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    const struct {
        const char* name;
        double value;
    } counters[] = {{"/Devices/e1000#0/ReceiveBytes", rt.rx},
                    {"/Devices/e1000#0/TransmitBytes", rt.tx}};
    for (const auto& counter : counters)
        if (glob_match(pattern, counter.name))
            c.say(format("<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", counter.value,
                         counter.name));
    c.say("</Statistics>\n");
}

}  // namespace sim
