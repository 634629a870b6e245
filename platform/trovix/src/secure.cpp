#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "trovix_secure.h"

#include "wire.h"

using namespace trovix;

struct trovix_session {
    Fd sock;
    // Shared mapping of the listener's memfd. It outlives the descriptor and is unmapped by
    // trovix_secure_disconnect.
    void *buf = nullptr;
    uint32_t size = 0;
    size_t map_len = 0;
    // Set once a request is sent; cleared when a wait ends in anything but a timeout.
    bool outstanding = false;
    bool hold = false;  // answers are held until released
    bool held = false;  // the last answer is held
    // Backs *rsp for inline answers, so such a pointer holds only until the next wait or the
    // disconnect.
    unsigned char inline_rsp[kInlineMax];
};

namespace {

int64_t now_ms() {
    timespec ts{};
    // Monotonic time, so setting the wall clock neither stretches nor cuts a deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before deadline (-1: none) in poll's terms.
int left_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    const int64_t left = deadline - now_ms();
    // A passed deadline must give 0, a single check without blocking; a negative value would make
    // poll wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Receives one message: header, up to kInlineMax bytes of payload into
// payload, and a passed descriptor into *fd if fd is not null.
// Bytes received (0 at end of file), -ETIMEDOUT or -errno.
ssize_t recv_msg(int sock, int timeout_ms, MsgHeader *m, void *payload, int *fd) {
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, timeout_ms);
        if (n > 0) break;
        if (n == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
    // Without a payload buffer the second vector is left out, so a message longer than the header
    // sets MSG_TRUNC and ends as -EPROTO below.
    iovec iov[2] = {{m, sizeof *m}, {payload, payload != nullptr ? kInlineMax : 0}};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = payload != nullptr ? 2 : 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n;
    do {
        // Close-on-exec is set on receipt, which leaves no gap in which another thread's fork and
        // exec could inherit the descriptor.
        n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int got;
        memcpy(&got, CMSG_DATA(c), sizeof got);
        // Receipt has already installed the descriptor in this process, so one that is not handed
        // over has to be closed.
        if (fd != nullptr && *fd < 0)
            *fd = got;
        else
            close(got);
    }
    // Checked after the loop, so a descriptor that came with a cut message has already been handed
    // over or closed.
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return -EPROTO;
    return n;
}

// One connection attempt that got as far as the greeting. 0, -EAGAIN (try
// again: not registered yet, or unregistered before it took us), or -errno.
int try_connect(const sockaddr_un &addr, int64_t deadline, trovix_session *s) {
    Fd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock.ok()) return -errno;
    // ENOENT means there is no socket file yet, ECONNREFUSED that nothing listens on it; both can
    // pass, so the caller's loop tries again.
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN ? -EAGAIN : -errno;
    MsgHeader m{};
    int memfd_raw = -1;
    const ssize_t n = recv_msg(sock.get(), left_ms(deadline), &m, nullptr, &memfd_raw);
    // Takes ownership before any check, so the returns below close the descriptor.
    Fd memfd(memfd_raw);
    if (n == 0 || n == -ECONNRESET) return -EAGAIN;
    if (n < 0) return static_cast<int>(n);
    if (n != static_cast<ssize_t>(sizeof m) || m.type != kMsgHello || !memfd.ok() || m.a == 0)
        return -EPROTO;
    struct stat st{};
    // A file shorter than announced would still map, but touching a page past its end raises
    // SIGBUS: 0x2000 announced over a 0x1000 byte file faults in the second 4 KiB page.
    if (fstat(memfd.get(), &st) != 0 || st.st_size < static_cast<off_t>(m.a)) return -EPROTO;
    void *buf = mmap(nullptr, m.a, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    if (buf == MAP_FAILED) return -errno;
    // The session is filled only after everything succeeded, so a failed attempt leaves it empty
    // for the next try or for delete.
    s->sock = std::move(sock);
    s->buf = buf;
    s->size = m.a;
    s->map_len = m.a;
    return 0;
}

// Sends a message without payload to the listener. 0, -ECONNRESET or -errno.
int send_header(trovix_session *s, MsgType type, uint32_t a) {
    const MsgHeader m{type, a, 0, 0};
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into EPIPE, reported as -ECONNRESET just as
    // a wait reports a lost listener.
    if (send(s->sock.get(), &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m))
        return errno == EPIPE ? -ECONNRESET : -errno;
    return 0;
}

}  // namespace

extern "C" {

int trovix_secure_set_policy(uint32_t listener_id, trovix_policy policy) {
    char path[kPathMax];
    if (!listener_path(path, listener_id, "policy")) return -EINVAL;
    // Accepting is expressed by having no policy file, so a file that is already missing counts as
    // success.
    if (policy == TROVIX_POLICY_ACCEPT) return unlink(path) == 0 || errno == ENOENT ? 0 : -errno;
    const char *text;
    if (policy == TROVIX_POLICY_FAIL)
        text = "fail\n";
    else if (policy == TROVIX_POLICY_DECLINE)
        text = "decline\n";
    else
        return -EINVAL;
    // Written aside and renamed, so a registration never reads half a file.
    char tmp[kPathMax];
    // The longer name has its own limit: of the 108 bytes, ".tmp" and the terminator take 5, so
    // path may have at most 103 characters.
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return -EINVAL;
    Fd f(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f.ok()) return -errno;
    const ssize_t len = static_cast<ssize_t>(strlen(text));
    if (write(f.get(), text, static_cast<size_t>(len)) != len) {
        const int e = errno != 0 ? errno : EIO;
        unlink(tmp);
        return -e;
    }
    f.reset();
    return rename(tmp, path) == 0 ? 0 : -errno;
}

int trovix_secure_socket_path(uint32_t listener_id, char *out, size_t out_len) {
    static_assert(TROVIX_SECURE_PATH_MAX == trovix::kPathMax);
    char path[trovix::kPathMax];
    // out_len includes the terminator: a path of 30 characters needs 31 bytes.
    if (!trovix::listener_path(path, listener_id, "sock") || strlen(path) >= out_len) {
        return -ENAMETOOLONG;
    }
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

int trovix_secure_connect(uint32_t listener_id, int timeout_ms, trovix_session **session) {
    if (session == nullptr) return -EINVAL;
    char path[kPathMax];
    sockaddr_un addr{};
    if (!listener_path(path, listener_id, "sock") || strlen(path) >= sizeof addr.sun_path)
        return -EINVAL;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);

    trovix_session *s = new (std::nothrow) trovix_session;
    if (s == nullptr) return -ENOMEM;
    // One deadline spans all attempts. With a timeout of 100 ms and 30 ms spent on retries, the
    // wait for the greeting gets 70 ms.
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        const int rc = try_connect(addr, deadline, s);
        if (rc == 0) {
            *session = s;
            return 0;
        }
        // Tested after the attempt, so a timeout of 0 still tries once. Errors other than -EAGAIN
        // end the loop at once.
        if (rc != -EAGAIN || (deadline >= 0 && now_ms() >= deadline)) {
            delete s;
            return rc == -EAGAIN ? -ETIMEDOUT : rc;
        }
        // No way to be told that the socket appeared; a short nap keeps a
        // connect that precedes the registration cheap and prompt.
        const timespec nap{0, 2 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

void *trovix_secure_buffer(const trovix_session *session) {
    return session != nullptr ? session->buf : nullptr;
}

uint32_t trovix_secure_buffer_size(const trovix_session *session) {
    return session != nullptr ? session->size : 0;
}

int trovix_secure_submit(trovix_session *session, uint32_t req_len) {
    if (session == nullptr || req_len > session->size) return -EINVAL;
    if (session->outstanding) return -EBUSY;
    const int rc = send_header(session, kMsgRequest, req_len);
    // State changes only after a successful send, so a failed submit leaves a held answer
    // releasable.
    if (rc != 0) return rc;
    // The listener takes the request for the release it waits for.
    session->held = false;
    session->outstanding = true;
    return 0;
}

int trovix_secure_wait_response(trovix_session *session, int timeout_ms, const void **rsp,
                                uint32_t *rsp_len) {
    if (session == nullptr || rsp == nullptr || rsp_len == nullptr || !session->outstanding)
        return -EINVAL;
    MsgHeader m{};
    const ssize_t n = recv_msg(session->sock.get(), timeout_ms, &m, session->inline_rsp, nullptr);
    if (n == -ETIMEDOUT) return -ETIMEDOUT;
    session->outstanding = false;
    if (n == 0 || n == -ECONNRESET) return -ECONNRESET;
    if (n < 0) return static_cast<int>(n);
    if (static_cast<size_t>(n) < sizeof m) return -EPROTO;
    const size_t payload = static_cast<size_t>(n) - sizeof m;
    switch (m.type) {
        case kMsgResponseInBuf:
            if (payload != 0 || m.a > session->size || m.b > session->size - m.a) return -EPROTO;
            *rsp = static_cast<unsigned char *>(session->buf) + m.a;
            *rsp_len = m.b;
            session->held = session->hold;
            return 0;
        case kMsgResponseInline:
            if (payload != m.a) return -EPROTO;
            *rsp = session->inline_rsp;
            *rsp_len = m.a;
            session->held = session->hold;
            return 0;
        case kMsgDropped:
            return -ENOMSG;
        default:
            return -EPROTO;
    }
}

int trovix_secure_call(trovix_session *session, uint32_t req_len, int timeout_ms, const void **rsp,
                       uint32_t *rsp_len) {
    const int rc = trovix_secure_submit(session, req_len);
    return rc != 0 ? rc : trovix_secure_wait_response(session, timeout_ms, rsp, rsp_len);
}

// Leaves the session's flags alone and does not require an outstanding request.
int trovix_secure_interrupt(trovix_session *session) {
    if (session == nullptr) return -EINVAL;
    return send_header(session, kMsgInterrupt, 0);
}

int trovix_secure_hold_answers(trovix_session *session) {
    if (session == nullptr) return -EINVAL;
    const int rc = send_header(session, kMsgHold, 0);
    // Set only once the message is sent; otherwise answers would be marked held that the listener
    // does not hold.
    if (rc == 0) session->hold = true;
    return rc;
}

int trovix_secure_release(trovix_session *session) {
    if (session == nullptr || !session->held) return -EINVAL;
    // Cleared before the send, so a second release of the same answer gets -EINVAL even if this
    // send fails.
    session->held = false;
    return send_header(session, kMsgRelease, 0);
}

void trovix_secure_disconnect(trovix_session *session) {
    if (session == nullptr) return;
    if (session->buf != nullptr) munmap(session->buf, session->map_len);
    // Closes the socket through Fd's destructor. Answer pointers of both kinds are invalid from
    // here on.
    delete session;
}

}  // extern "C"
