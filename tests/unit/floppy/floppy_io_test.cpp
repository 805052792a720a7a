/*
 * Runs both ends of a two-way text channel kept in one image file. A host and a guest object open
 * the same path, each sending into one region and receiving from the other, and a control byte per
 * direction tells that a message is waiting. Tests send from one end, look at the raw bytes, then
 * receive at the other end. The object opened first lays out the image, so a later one needs
 * F_KEEPDATA to leave its contents alone.
 */
#include "floppy/floppy_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/scratch_files.h"

using namespace FloppyIONS;

namespace {

// Two regions of 14335 bytes and two control bytes: 2 * 14335 + 2 = 28672.
constexpr size_t IMAGE = 28672;
constexpr size_t REGION = 14335;
constexpr size_t HOST_FLAG = 28670;   // host-to-guest control byte
constexpr size_t GUEST_FLAG = 28671;  // guest-to-host control byte
const int GUEST = F_GUESTSIDE | F_NOCREATE | F_KEEPDATA;

class FloppyIOTest : public ::testing::Test {
  protected:
    std::string image_bytes() const { return test_support::read_file(image_); }
    test_support::ScratchDir dir_;
    // Built from dir_, so dir_ has to stay declared above it.
    std::string image_ = dir_ / "floppy.img";
};

TEST_F(FloppyIOTest, FreshHostImageIsZeroedAndLaidOut) {
    // Longer than an image and filled with non-zero bytes, so the comparison below proves both the
    // cut to 28672 bytes and the zeroing.
    test_support::write_file(image_, std::string(40000, 'x'));
    FloppyIO host(image_.c_str());
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(image_bytes(), std::string(IMAGE, '\0'));
    EXPECT_EQ(host.outOffset, 0);
    EXPECT_EQ(host.inOffset, int(REGION));
    EXPECT_EQ(host.outControlOffset, int(HOST_FLAG));
    EXPECT_EQ(host.inControlOffset, int(GUEST_FLAG));
    EXPECT_EQ(host.inSize, int(REGION));
    EXPECT_EQ(host.outSize, int(REGION));
    EXPECT_EQ(host.imageSize, int(IMAGE));
    EXPECT_EQ(host.timeoutSeconds, 5);

    FloppyIO guest(image_.c_str(), GUEST);
    EXPECT_EQ(guest.inOffset, 0);
    EXPECT_EQ(guest.outOffset, int(REGION));
    EXPECT_EQ(guest.inControlOffset, int(HOST_FLAG));
    EXPECT_EQ(guest.outControlOffset, int(GUEST_FLAG));
}

TEST_F(FloppyIOTest, LongTextIsCutAndTravelsBothWays) {
    FloppyIO host(image_.c_str());
    // 14334 is the region less one byte, which stays zero to end the text.
    EXPECT_EQ(host.send(std::string(20000, 'h')), 14334);
    std::string img = image_bytes();
    EXPECT_EQ(img.substr(0, 14334), std::string(14334, 'h'));
    EXPECT_EQ(img[14334], '\0');
    EXPECT_EQ(img[HOST_FLAG], 1);

    FloppyIO guest(image_.c_str(), GUEST);
    std::string got;
    EXPECT_EQ(guest.receive(got), 14334);
    EXPECT_EQ(got, std::string(14334, 'h'));
    EXPECT_EQ(image_bytes()[HOST_FLAG], 0);

    // A shorter second message zeroes the rest of the region.
    EXPECT_EQ(host.send("short"), 5);
    EXPECT_EQ(guest.receive(), "short");

    EXPECT_EQ(guest.send("from guest"), 10);
    img = image_bytes();
    // Eleven bytes: ten of text and the zero that ends it.
    EXPECT_EQ(img.substr(REGION, 11), std::string("from guest") + '\0');
    EXPECT_EQ(img[GUEST_FLAG], 1);
    EXPECT_EQ(host.receive(got), 10);
    EXPECT_EQ(got, "from guest");
    EXPECT_EQ(image_bytes()[GUEST_FLAG], 0);
    EXPECT_TRUE(host.ready() && guest.ready());
}

TEST_F(FloppyIOTest, ReceiveWithoutWaitingReadsWhateverIsThere) {
    FloppyIO host(image_.c_str());
    // The old text shows that a receive with nothing sent clears the string and is not an error.
    std::string got = "old";
    EXPECT_EQ(host.receive(got), 0);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(host.ready());
}

TEST_F(FloppyIOTest, SyncTimeoutThenNotReadyWithCombinedText) {
    FloppyIO guest(image_.c_str(), GUEST);  // creates the missing image
    FloppyIO host(image_.c_str(), F_WAITSYNC | F_NOCREATE | F_KEEPDATA);
    host.timeoutSeconds = 1;
    guest.send("first");
    EXPECT_EQ(host.receive(), "first");

    auto start = std::chrono::steady_clock::now();
    std::string got;
    // The first receive cleared the control byte, so this one waits out the full second.
    EXPECT_EQ(host.receive(got), -2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(host.errorCode, -2);
    EXPECT_EQ(host.errorText, "Timed-out while waiting for sync!");
    EXPECT_FALSE(host.ready());

    // A timeout leaves the object not ready: later calls fail with -4 and carry the first cause in
    // parentheses.
    EXPECT_EQ(host.send("x"), -4);
    EXPECT_EQ(host.errorText, "Stream is not ready! (Timed-out while waiting for sync!)");
    // The text-returning form keeps its last good result.
    EXPECT_EQ(host.receive(), "first");
    EXPECT_EQ(host.errorCode, -4);
}

TEST_F(FloppyIOTest, WaitingSendAndReceiveMeetThePeer) {
    // Opened before the thread starts, because a host without F_KEEPDATA zeroes the image and
    // would wipe a message or control byte already set.
    FloppyIO host(image_.c_str(), F_WAITSYNC);
    std::thread guest_side([this] {
        FloppyIO guest(image_.c_str(), GUEST);
        // The delay makes the host's send wait; a send that returned early would leave the control
        // byte at 1 for the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(guest.receive(), "ping");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        guest.send("pong");
    });
    EXPECT_EQ(host.send("ping"), 4);  // returns only once the guest has read it
    EXPECT_EQ(image_bytes()[HOST_FLAG], 0);
    EXPECT_EQ(host.receive(), "pong");
    guest_side.join();
    EXPECT_TRUE(host.ready());
}

TEST_F(FloppyIOTest, ThrowingObjectRaisesItsErrors) {
    FloppyIO host(image_.c_str(), F_WAITSYNC | F_THROW);
    host.timeoutSeconds = 1;
    try {
        host.receive();
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    EXPECT_THROW(host.send("x"), FloppyIOException);
    // With F_THROW the constructor itself throws when the image's directory is missing.
    EXPECT_THROW(FloppyIO((dir_ / "no/such/dir/img").c_str(), F_THROW), FloppyIOException);

    FloppyIOException blank;
    EXPECT_EQ(blank.code, 0);
    EXPECT_EQ(blank.message, "");
}

TEST_F(FloppyIOTest, CreationFailuresLeaveObjectNotReady) {
    static const struct {
        int flags;
        const char* text;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        FloppyIO f((dir_ / "missing/img").c_str(), c.flags);
        EXPECT_FALSE(f.ready());
        EXPECT_EQ(f.errorCode, -3);
        EXPECT_EQ(f.errorText, c.text);
        // reset() does not revive an object whose creation failed; it reports -4 around the first
        // error.
        f.reset();
        EXPECT_EQ(f.errorCode, -4);
        EXPECT_EQ(f.errorText, std::string("Stream is not ready! (") + c.text + ")");
    }
}

TEST_F(FloppyIOTest, NoCreateKeepsExistingDataOnlyWhenAsked) {
    {
        FloppyIO host(image_.c_str());
        host.send("kept");
    }
    {
        FloppyIO guest(image_.c_str(), F_GUESTSIDE | F_NOCREATE | F_KEEPDATA);
        EXPECT_EQ(guest.receive(), "kept");
    }
    // Without F_KEEPDATA, opening zeroes the old text.
    FloppyIO wiped(image_.c_str(), F_NOCREATE);
    EXPECT_EQ(image_bytes(), std::string(IMAGE, '\0'));
}

}  // namespace
