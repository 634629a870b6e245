// What both ends of the stand-in channel share: where a listener's socket,
// lock and policy files live, and the messages on its SOCK_SEQPACKET socket.
#ifndef TROVIX_WIRE_H
#define TROVIX_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace trovix {

// Overrides kDefaultDir, so that tests and several instances stay apart.
inline constexpr const char *kDirEnv = "TROVIX_SOCKET_DIR";
inline constexpr const char *kDefaultDir = "/run/trovix";

// Responses outside the shared buffer travel inside the message.
inline constexpr uint32_t kInlineMax = 4096;
// Upper bound on a registration's buffer size, far above the 0x81000 in use.
inline constexpr uint32_t kMaxBufSize = 64u << 20;

enum MsgType : uint32_t {
    // listener -> secure side; carries the buffer's memfd (SCM_RIGHTS).
    // a = buffer size, b = listener id.
    kMsgHello = 1,
    // secure side -> listener: a request is in the buffer. a = its length.
    kMsgRequest = 2,
    // secure side -> listener: the waiting (or next) receive returns -512.
    kMsgInterrupt = 3,
    // listener -> secure side: response in the buffer. a = offset, b = length.
    kMsgResponseInBuf = 4,
    // listener -> secure side: response of length a follows the header.
    kMsgResponseInline = 5,
    // listener -> secure side: the request was dropped without an answer.
    kMsgDropped = 6,
    // secure side -> listener: from now on each answer of this session
    // returns to the listener only at the next kMsgRelease (a test's switch).
    kMsgHold = 7,
    // secure side -> listener: the held answer may return.
    kMsgRelease = 8,
};

struct MsgHeader {
    uint32_t type;
    uint32_t a;
    uint32_t b;
    uint32_t reserved;
};
static_assert(sizeof(MsgHeader) == 16);
static_assert(offsetof(MsgHeader, a) == 4 && offsetof(MsgHeader, b) == 8);

// The directory of the listeners' files: $TROVIX_SOCKET_DIR or kDefaultDir.
const char *channel_dir();

// Formats "<dir>/listener-<id>.<suffix>" into out; false if it does not fit
// (a socket path must also fit sockaddr_un's sun_path, see kPathMax).
inline constexpr size_t kPathMax = 108;
bool listener_path(char (&out)[kPathMax], uint32_t listener_id, const char *suffix);

// Move-only owner of a descriptor; reset() keeps errno.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace trovix

#endif
