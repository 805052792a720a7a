/*
 * Moves text through one-slot mailboxes in shared memory and attaches the block that holds them,
 * either by System V key or by mapping a file. The flag byte decides who may touch the text: a
 * sender goes on only while it is zero, a receiver only while it is nonzero. Neither side waits,
 * so a caller that gets false has to try again later.
 */
#include "runtime/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/handles.h"
#include "util/log.h"

bool SHM_CHANNEL::has_message() const {
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0;
}

bool SHM_CHANNEL::send(const char* message) {
    if (has_message())
        return false;
    // A null message becomes an empty text that still raises the flag. The terminator lands at
    // text[1022] at the latest, the last byte of the array.
    size_t n = message ? strnlen(message, SHM_CHANNEL_TEXT_MAX) : 0;
    if (n)
        memcpy(text, message, n);
    text[n] = 0;
    __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
    return true;
}

bool SHM_CHANNEL::receive(char* out) {
    if (!has_message())
        return false;
    // The bound holds even if the other process left the text unterminated.
    size_t n = strnlen(text, SHM_CHANNEL_TEXT_MAX);
    memcpy(out, text, n);
    out[n] = 0;
    __atomic_store_n(&flag, 0, __ATOMIC_RELEASE);
    return true;
}

int attach_shmem(int key, void** out) {
    // Size 0 without IPC_CREAT only looks up a segment; it never makes one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        log_system_error("shmget in attach_shmem");
        return ERR_SHMGET_FAILED;
    }
    // A segment smaller than the block would be read past its end.
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) == 0 && info.shm_segsz < sizeof(CLIENT_SHM)) {
        log_text("shmget in attach_shmem: segment has %lu bytes, %lu needed\n",
                 static_cast<unsigned long>(info.shm_segsz),
                 static_cast<unsigned long>(sizeof(CLIENT_SHM)));
        return ERR_SHMGET_FAILED;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as address -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        log_system_error("shmat");
        return ERR_SHMAT_FAILED;
    }
    *out = p;
    return 0;
}

int attach_shmem_file(const char* path, void** out) {
    *out = nullptr;
    // The mapping outlives the descriptor, which is closed on every path.
    unique_fd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd)
        return ERR_SHMGET_FAILED;
    struct stat st;
    // A file shorter than the block would fault when its last channels are touched.
    if (fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(CLIENT_SHM)))
        return ERR_SHMGET_FAILED;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
    if (p == MAP_FAILED)
        return ERR_SHMGET_FAILED;
    *out = p;
    return 0;
}

CLIENT_SHM* quarn_client_shm() {
    return runtime_state::shm;
}
