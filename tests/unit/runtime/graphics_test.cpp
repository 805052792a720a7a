/*
 * Checks the exact text of graphics_status.xml as written by a runtime with no client. The child
 * writes the file twice with the status record changed in between, and the parent compares what is
 * left with the second call's values, so the second write must replace the first completely.
 */
#include "runtime/graphics.h"

#include "runtime_test_support.h"

using namespace runtime_test;

namespace {

TEST(GraphicsStatus, FileForm) {
    TempSlot slot;
    double before = now_seconds();
    Child child(slot, [] {
        // Standalone: the status values are whatever the record holds.
        EXPECT_EQ(quarn_write_graphics_status(12.5, 30, 0.5), 0);
        runtime_status.suspended = 1;
        runtime_status.network_suspended = 1;
        EXPECT_EQ(quarn_write_graphics_status(13, 31.25, 1), 0);
    });
    EXPECT_EQ(child.wait(), 0);
    std::string text = slot.read("graphics_status.xml");
    double updated = 0;
    // The time of writing cannot be known beforehand, so it is read from the file, checked against
    // the clock with a second of slack, and then printed into the expected text.
    ASSERT_EQ(sscanf(text.c_str(), "<graphics_status>\n    <updated_time>%lf", &updated), 1)
        << text;
    EXPECT_GE(updated, before - 1);
    EXPECT_LE(updated, now_seconds() + 1);
    char expected[1024];
    snprintf(expected, sizeof expected,
             "<graphics_status>\n"
             "    <updated_time>%f</updated_time>\n"
             "    <cpu_time>13.000000</cpu_time>\n"
             "    <elapsed_time>31.250000</elapsed_time>\n"
             "    <fraction_done>1.000000</fraction_done>\n"
             "    <quarn_status>\n"
             "        <no_heartbeat>0</no_heartbeat>\n"
             "        <suspended>1</suspended>\n"
             "        <quit_request>0</quit_request>\n"
             "        <abort_request>0</abort_request>\n"
             "        <network_suspended>1</network_suspended>\n"
             "    </quarn_status>\n"
             "</graphics_status>\n",
             updated);
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(slot.has("graphics_status.xml.tmp"));
}

}  // namespace
