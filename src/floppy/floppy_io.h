// A 28672-byte floppy image used as a two-way text mailbox between host and guest: each side
// writes into its own half and raises a control byte; the peer reads and clears it.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "util/handles.h"

namespace FloppyIONS {

enum {
    F_KEEPDATA = 1,   // do not zero the image after opening
    F_NOCREATE = 2,   // open an existing file without truncating it
    F_WAITSYNC = 4,   // send waits for the peer to read, receive waits for a message
    F_THROW = 8,      // every error is thrown as FloppyIOException
    F_GUESTSIDE = 16  // the guest's view of the layout
};

class FloppyIOException : public std::exception {
  public:
    int code = 0;
    std::string message;

    FloppyIOException() : full_text(". Error code = 0") {}
    FloppyIOException(int c, const std::string& m);
    const char* what() const noexcept override { return full_text.c_str(); }

  private:
    std::string full_text;
};

class FloppyIO {
  public:
    int inOffset;
    int inSize;
    int outOffset;
    int outSize;
    int inControlOffset;
    int outControlOffset;
    bool waitForPeer;
    int timeoutSeconds;
    int errorCode;
    std::string errorText;
    bool throwOnError;
    unique_file stream;
    int imageSize;

    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream is good.
    bool ready() const;
    // Characters sent (the text is cut to outSize - 1), or a negative code.
    int send(const std::string& text);
    // Characters received, or a negative code.
    int receive(std::string& out);
    // The received text; after a failure the text of the previous successful receive.
    std::string receive();
    // Zeros over the whole image.
    void reset();

  private:
    bool stream_good = false;  // no read, write or seek has failed on the stream
    std::string lastReceived;

    int set_error(int code, const std::string& text);
    int wait_for_control(int offset, char wanted, int timeout);
    bool good() const;
};

}  // namespace FloppyIONS
