// VBoxManage stand-in: one command per invocation, or the VM process that startvm spawns.
#include <string>
#include <vector>

#include "sim.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--sim-vm-process")
        return sim::run_vm_process(args[1], args[2], args[3]);
    return sim::run_command(args);
}
