#include "quiet_log.h"

#include <vector>

void quiet_target_log(int* argc, char*** argv) {
    static char quiet[] = "-close_fd_mask=2";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), quiet);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// Weak, so that a target's own initializer replaces it (and calls quiet_target_log itself).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_target_log(argc, argv);
    return 0;
}
