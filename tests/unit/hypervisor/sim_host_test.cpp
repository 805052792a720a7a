// Host queries against the simulator with chosen listings: what the marker readers return
// and leave behind.
#include <gtest/gtest.h>

#include "sim_support.h"

using namespace hvtest;

class SimHost : public SimTest {};

TEST_F(SimHost, MarkerQueriesOnChosenListings) {
    struct {
        const char* listing;  // "systemproperties" or "bridgedifs"
        const char* reply;    // printed by the tool (\n escapes)
        int code;
        const char* value;  // the out-argument afterwards, starting as "old"
    } cases[] = {
        {"systemproperties", "API version:  6_1\\nDefault Guest Additions ISO:   /opt/ga.iso  \\n",
         0, "/opt/ga.iso"},
        {"systemproperties", "API version:  6_1\\n", -161, "old"},
        {"systemproperties", "Default Guest Additions ISO:   \\nLogging Level: all\\n", -161, ""},
        {"bridgedifs", "Name:            enp3s0\\nGUID: 1\\n\\nName:   wlan0\\n", 0, "enp3s0"},
        {"bridgedifs", "", -161, "old"},
        {"bridgedifs", "Name:   \\nGUID: 1\\n", -161, ""},
    };
    for (const auto& c : cases) {
        plan(std::string("reply * list ") + c.listing + " => " + c.reply + "\n");
        std::string value = "old";
        StderrCapture err;
        int rc = std::string(c.listing) == "bridgedifs" ? vm_.find_default_bridge_interface(value)
                                                        : vm_.find_guest_additions_image(value);
        EXPECT_EQ(rc, c.code) << c.listing << " " << c.reply;
        EXPECT_EQ(value, c.value) << c.listing << " " << c.reply;
    }
}
