/*
 * Checks the message channels shared by client and runtime, and the two ways of attaching the
 * block that holds them: a mapped file or a System V key. The channel tests use a plain local
 * SHM_CHANNEL, as the flag handshake needs no shared memory. The last test runs a real runtime in
 * a child and reads its report through the parent's own attachment.
 */
#include "runtime/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "runtime_test_support.h"
#include "util/errors.h"

using namespace runtime_test;

namespace {

// The flag alone decides who may act: send fills a channel only while it is 0, and receive takes
// the text and sets it back to 0. A refused call changes neither the text nor the caller's buffer.
TEST(ShmChannel, FlagHandshake) {
    SHM_CHANNEL channel{};
    char out[SHM_CHANNEL_TEXT_MAX + 1];

    strcpy(out, "untouched");
    EXPECT_FALSE(channel.receive(out));
    EXPECT_STREQ(out, "untouched");

    EXPECT_TRUE(channel.send("first"));
    EXPECT_EQ(channel.flag, 1);
    EXPECT_FALSE(channel.send("second"));
    EXPECT_STREQ(channel.text, "first");
    EXPECT_TRUE(channel.receive(out));
    EXPECT_STREQ(out, "first");
    EXPECT_EQ(channel.flag, 0);
    EXPECT_FALSE(channel.receive(out));

    // An empty text is a message like any other.
    EXPECT_TRUE(channel.send(""));
    strcpy(out, "x");
    EXPECT_TRUE(channel.receive(out));
    EXPECT_STREQ(out, "");

    // Any non-zero flag counts as full, for both sides.
    channel.flag = 2;
    strcpy(channel.text, "left by the client");
    EXPECT_FALSE(channel.send("mine"));
    EXPECT_TRUE(channel.receive(out));
    EXPECT_STREQ(out, "left by the client");
}

TEST(ShmChannel, LongTextsAreCutAt1022) {
    struct {
        size_t length;
        size_t arrives;
    } cases[] = {{1021, 1021}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
    for (const auto& c : cases) {
        SHM_CHANNEL channel;
        // Non-zero filler here and in out makes a missing terminator show up as a wrong length.
        // The final b marks the cut: with 1022 characters it still arrives, with 1023 it is the
        // one dropped.
        memset(&channel, 'z', sizeof channel);
        channel.flag = 0;
        std::string text(c.length, 'a');
        text.back() = 'b';
        ASSERT_TRUE(channel.send(text.c_str())) << c.length;
        char out[SHM_CHANNEL_TEXT_MAX + 1];
        memset(out, 'y', sizeof out);
        ASSERT_TRUE(channel.receive(out)) << c.length;
        EXPECT_EQ(strlen(out), c.arrives) << c.length;
        EXPECT_EQ(std::string(out), text.substr(0, c.arrives)) << c.length;
    }
}

TEST(ShmAttach, FileFailures) {
    TempSlot slot;
    slot.write("empty", "");
    slot.write("short", std::string(100, '\0'));
    slot.write("whole", std::string(sizeof(CLIENT_SHM), '\0'));
    struct {
        const char* name;
        int result;
    } cases[] = {{"missing", ERR_SHMGET_FAILED},
                 {"empty", ERR_SHMGET_FAILED},
                 {"short", ERR_SHMGET_FAILED},
                 {"whole", 0}};
    for (const auto& c : cases) {
        // Starts non-null, so the check below proves that a failed attach stores null.
        void* block = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_file((slot / c.name).c_str(), &block), c.result) << c.name;
        EXPECT_EQ(block == nullptr, c.result != 0) << c.name;
        if (block)
            munmap(block, sizeof(CLIENT_SHM));
    }
    EXPECT_FALSE(slot.has("missing")) << "attaching never creates the file";
}

// A System V segment the test owns, removed afterwards.
struct Segment {
    int key;
    int id;
    explicit Segment(size_t size) {
        // The process id in the low 24 bits keeps test programs running side by side on different
        // keys. IPC_EXCL makes a clash fail instead of sharing a foreign segment.
        key = 0x47000000 | (getpid() & 0xffffff);
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    }
    // A System V segment outlives its process, so it has to be removed explicitly.
    ~Segment() {
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
};

TEST(ShmAttach, SystemVKey) {
    void* block = nullptr;
    {
        // Both segments in this test use the same key, so this one must be gone before the
        // full-sized one is created; the inner scope sees to that.
        Segment small(100);
        ASSERT_GE(small.id, 0);
        EXPECT_EQ(attach_shmem(small.key, &block), ERR_SHMGET_FAILED);
    }
    // No Segment here can own this key: it would take a process id of at least 0xffffff, above
    // Linux's limit of 4194304.
    EXPECT_EQ(attach_shmem(0x47ffffff, &block), ERR_SHMGET_FAILED);
    EXPECT_EQ(block, nullptr);

    Segment segment(sizeof(CLIENT_SHM));
    ASSERT_GE(segment.id, 0);
    auto* mine = static_cast<CLIENT_SHM*>(shmat(segment.id, nullptr, 0));
    ASSERT_NE(mine, reinterpret_cast<CLIENT_SHM*>(-1));

    // A runtime attached by key reports through the same block.
    TempSlot slot;
    slot.write_init_data({{"shm_key", std::to_string(segment.key)}});
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        EXPECT_FALSE(quarn_in_standalone_mode());
        EXPECT_EQ(quarn_send_status(1, 2, 0.25), 0);
    });
    EXPECT_EQ(child.wait(), 0);
    char out[SHM_CHANNEL_TEXT_MAX + 1];
    ASSERT_TRUE(mine->status.receive(out));
    EXPECT_NE(strstr(out, "<fraction_done>2.500000e-01</fraction_done>"), nullptr) << out;
    shmdt(mine);
}

}  // namespace
