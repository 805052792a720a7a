// How late a job's passes came, as quarn-client's verbose output shows them: the job reports its
// status once a pass, every second of its clock, and the client stamps each report with the
// session's time (to a tenth of a second) as it takes it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/text_lines.h"

namespace test_support {

// The latest a pass came after the second that followed the one before it, in seconds of the
// job's clock, outside checkpoints: the pass that takes a checkpoint and the one after it may
// take longer. Runs count each on their own. -1 without two reports in a row.
inline double worst_pass_lateness(const std::string& client_output) {
    struct REPORT {
        double at;
        bool checkpoint;  // the pass that took a checkpoint
    };
    std::vector<std::vector<REPORT>> runs(1);
    for (const std::string& line : lines_of(client_output)) {
        size_t close = line.find("] ");
        if (line.empty() || line[0] != '[' || close == std::string::npos)
            continue;
        double at = atof(line.c_str() + 1);
        std::string event = line.substr(close + 2);
        if (event.compare(0, 4, "run ") == 0 && event.find(" started") != std::string::npos)
            runs.emplace_back();
        else if (event.compare(0, 8, "status: ") == 0)
            runs.back().push_back({at, false});
        else if (event.compare(0, 14, "checkpoint at ") == 0 && !runs.back().empty())
            runs.back().back().checkpoint = true;
    }
    double worst = -1;
    for (const std::vector<REPORT>& run : runs) {
        for (size_t i = 1; i < run.size(); ++i) {
            if (run[i].checkpoint || run[i - 1].checkpoint)
                continue;
            double late = run[i].at - run[i - 1].at - 1.0;
            worst = late > worst ? late : worst;
        }
    }
    return worst;
}

}  // namespace test_support
