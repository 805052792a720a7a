// The block of memory shared with the client: eight one-way text mailboxes.
#pragma once

#include <cstddef>

// Longest text a channel carries; the rest of a longer text is dropped.
constexpr int SHM_CHANNEL_TEXT_MAX = 1022;

// One 1024-byte mailbox. Byte 0 is the full flag (0 = empty, any other value =
// a message is waiting); the rest is a NUL-terminated text. The writer stores
// the text before it raises the flag and the reader copies the text out before
// it lowers it; the flag is stored with release and loaded with acquire
// ordering, which makes it the whole handshake between the two processes.
struct SHM_CHANNEL {
    unsigned char flag;
    char text[1023];

    // False, and nothing changed, when the previous message is still waiting.
    bool send(const char* message);
    // False, and out untouched, when no message is waiting. out must hold
    // SHM_CHANNEL_TEXT_MAX + 1 bytes.
    bool receive(char* out);
    bool has_message() const;
};
static_assert(sizeof(SHM_CHANNEL) == 1024, "channel layout is shared with the client");

// The whole shared block: channels back to back, no header, no padding.
struct CLIENT_SHM {
    SHM_CHANNEL control;       // 0: client to job, process-control requests
    SHM_CHANNEL reserved_1;    // 1: not used by the job
    SHM_CHANNEL reserved_2;    // 2: not used by the job
    SHM_CHANNEL graphics;      // 3: job to client, graphics announcements
    SHM_CHANNEL heartbeat;     // 4: client to job, heartbeat and resource hints
    SHM_CHANNEL status;        // 5: job to client, status reports
    SHM_CHANNEL trickle_up;    // 6: job to client, trickle-up and upload notices
    SHM_CHANNEL trickle_down;  // 7: client to job, trickle-down and upload-status notices
};
static_assert(sizeof(CLIENT_SHM) == 8192, "block layout is shared with the client");
static_assert(offsetof(CLIENT_SHM, graphics) == 3072, "graphics channel offset");
static_assert(offsetof(CLIENT_SHM, heartbeat) == 4096, "heartbeat channel offset");
static_assert(offsetof(CLIENT_SHM, status) == 5120, "status channel offset");
static_assert(offsetof(CLIENT_SHM, trickle_up) == 6144, "trickle-up channel offset");
static_assert(offsetof(CLIENT_SHM, trickle_down) == 7168, "trickle-down channel offset");

// Attaches the existing System V segment with this key read/write. 0 and the
// address in out; -144 when there is no such segment (or it is smaller than a
// CLIENT_SHM), -146 when it cannot be attached. Prints the system error.
int attach_shmem(int key, void** out);

// Maps the whole existing file read/write and shared. out is null on failure.
// -144 when the file is missing, cannot be opened, is smaller than a
// CLIENT_SHM, or cannot be mapped.
int attach_shmem_file(const char* path, void** out);

// The block the runtime attached at start-up; null in standalone mode.
CLIENT_SHM* quarn_client_shm();
