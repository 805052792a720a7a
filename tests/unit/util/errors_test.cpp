/*
 * Checks that error_text gives a known code its exact text and turns another code into "Error "
 * and the number. One test compares sample entries, one tries codes that lie in gaps or just past
 * the ends, and one sweeps a range and counts the entries. The sweep takes whatever differs from
 * the numbered form as an entry, so it depends on the format that the second test checks.
 */
#include "util/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorText, KnownCodesGiveTheirTableText) {
    static const struct {
        int code;
        const char* text;
    } cases[] = {
        {ERR_MALLOC_FAILED, "malloc() failed"},
        {ERR_WRITE_FAILED, "write() failed"},
        {ERR_FWRITE_FAILED, "fwrite() failed"},
        {ERR_FOPEN_FAILED, "fopen() failed"},
        {ERR_UNLINK_FAILED, "unlink() failed"},
        {ERR_UNEXPECTED_XML, "unexpected XML tag or syntax"},
        {ERR_NULL_POINTER, "unexpected null pointer"},
        {ERR_OPEN_FAILED, "open() failed"},
        {ERR_GETADDRINFO_FAILED, "getaddrinfo() failed"},
        {ERR_SHMGET_FAILED, "shmget() failed"},
        {ERR_SHMCTL_FAILED, "shmctl() failed"},
        {ERR_SHMAT_FAILED, "shmat() failed"},
        {ERR_FORK_FAILED, "fork() failed"},
        {ERR_EXEC_FAILED, "exec() failed"},
        {ERR_PROCESS_DIDNT_EXIT, "process didn't exit"},
        {ERR_SOCKET_FAILED, "socket() failed"},
        {ERR_FCNTL_FAILED, "fcntl() failed"},
        {ERR_NOT_FOUND, "not found"},
        {ERR_KILL_FAILED, "kill() or TerminateProcess() failed"},
        {ERR_INVALID_PARAM, "invalid parameter"},
        {ERR_SIGNAL_OP, "signal op"},
        {ERR_BIND_FAILED, "bind() failed"},
        {ERR_TIMEOUT, "timeout"},
        {ERR_MKDIR_FAILED, "mkdir() failed"},
        // Both ends of the range, the texts with odd characters, and the non-negative entries.
        {-238, "HTTPS needed"},
        {-237, "pipe() failed"},
        {-235, "a /proc entry was not parsed correctly"},
        {-225, "file name is empty or has '..'"},
        {-213, "Couldn't write account file"},
        {-175, "SOCKS: connection refused"},
        {-140, "scanf()/fscanf() failed"},
        {-139, "gets()/fgets() failedj"},
        {-136, "no database rows found in lookup/enumerate"},
        {-100, "select() failed"},
        {0, "Success"},
        {404, "HTTP file not found"},
        {407, "HTTP proxy authentication failure"},
        {416, "HTTP range request error"},
        {500, "HTTP internal server error"},
        {501, "HTTP not implemented"},
        {502, "HTTP bad gateway"},
        {503, "HTTP service unavailable"},
        {504, "HTTP gateway timeout"},
        // The program's own, outside the published range.
        {ERR_TOOL_TIMEOUT, "hypervisor tool did not answer in time"},
        {ERR_TOOL_STOPPED, "hypervisor tool stopped for the client's request"},
    };
    for (const auto& c : cases) {
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(error_text(c.code), c.text) << c.code;
    }
    // The rows above that use names would still pass if a code and its entry were renumbered
    // together, so two values are pinned as numbers.
    EXPECT_EQ(ERR_FOPEN_FAILED, -108);
    EXPECT_EQ(ERR_UNEXPECTED_XML, -112);
}

TEST(ErrorText, CodesOutsideTheTableAreNumbered) {
    // Several of these touch known codes: -236 lies between -237 and -235, -239 and -99 lie just
    // outside -238 and -100, and 505 follows 504.
    for (int code : {-236, -234, -233, -228, -221, -220, -219, -215, -214, -207,
                     -188, -177, -142, -141, -5,   -99,  -239, 1,    505,  200}) {
        EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code)) << code;
    }
}

TEST(ErrorText, TableHasExactly134Entries) {
    int known = 0, negative = 0;
    // Catches an entry that was added or dropped without being listed in the tests above, as long
    // as its code lies within this range.
    for (int code = -1000; code <= 1000; code++) {
        if (std::string(error_text(code)) != "Error " + std::to_string(code)) {
            known++;
            // The comparison adds 1 or 0. The 134 - 125 = 9 entries left over are 0 and the eight
            // HTTP codes of the first table.
            negative += code < 0;
        }
    }
    EXPECT_EQ(known, 134);
    EXPECT_EQ(negative, 125);
}

}  // namespace
