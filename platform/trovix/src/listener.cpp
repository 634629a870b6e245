// Listener side of the stand-in channel. The listener owns a SOCK_SEQPACKET
// socket at <dir>/listener-<id>.sock and the shared buffer (a memfd); the
// secure side connects whenever it likes and gets the memfd on connection.
// Requests and responses are short messages on the socket; their data stays
// in the buffer.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <utility>

#include "TrovixAPI.h"

#include "wire.h"

#define TROVIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace trovix {
namespace {

constexpr int32_t kFail = -1;
constexpr int32_t kDeclined = -2;

struct Listener {
    trovix_handle pub;  // first, as the listener reads it
    Listener *next = nullptr;
    uint32_t id = 0;
    uint32_t size = 0;
    size_t map_len = 0;

    std::mutex mu;
    // Fields below are guarded by mu.
    bool registered = true;
    bool pending = false;    // a request was received and not yet answered
    bool receiving = false;  // a receive is in progress
    bool saw_end = false;    // a receive has reported the unregistration
    bool released = false;   // descriptors closed
    bool unmapped = false;
    bool hold = false;  // the session holds each answer until it releases it
    int active = 0;     // receives in progress; they use the fds unlocked
    Fd memfd, listen, wake, lock;
    Fd conn;  // changed only by the receiving thread
    char sock_path[kPathMax] = {};
    char lock_path[kPathMax] = {};
};
static_assert(offsetof(Listener, pub) == 0);

// Every record ever registered, so that a stale handle is still recognised
// and refused rather than dereferenced after a free. Records are never freed;
// the list keeps them reachable until exit. Each costs one small allocation
// per registration; the buffer and descriptors are released much earlier.
std::mutex g_all_mu;
Listener *g_all = nullptr;

Listener *find(const trovix_handle *h) {
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_all_mu);
    for (Listener *r = g_all; r != nullptr; r = r->next)
        if (&r->pub == h) return r;
    return nullptr;
}

// Called with r->mu held. The descriptors go as soon as no receive uses
// them; the buffer only once a receive has seen the end, since until then the
// listener's thread may still be moving sector data through it.
void release_unused(Listener *r) {
    if (r->registered || r->active != 0) return;
    if (!r->released) {
        r->conn.reset();
        r->listen.reset();
        r->wake.reset();
        r->memfd.reset();
        r->released = true;
    }
    if (r->saw_end && !r->unmapped) {
        munmap(r->pub.shared_buf, r->map_len);
        r->unmapped = true;
    }
}

bool send_msg(int fd, const MsgHeader &m, const void *payload, uint32_t len, int pass_fd) {
    iovec iov[2] = {{const_cast<MsgHeader *>(&m), sizeof m}, {const_cast<void *>(payload), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = len != 0 ? 2 : 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // Never blocks: the peer reads one answer per request, far below the
    // socket's buffer.
    const ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof m + len);
}

bool peer_allowed(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

enum class Wait { kRequest, kInterrupted, kEnd, kError };

// Blocks until a request, an interruption or the unregistration. Runs
// without r->mu: memfd, listen and wake stay open while r->active > 0, and
// conn is written only by this thread.
Wait wait_request(Listener *r) {
    for (;;) {
        const int conn = r->conn.get();
        pollfd fds[2] = {{r->wake.get(), POLLIN, 0},
                         {conn >= 0 ? conn : r->listen.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return errno == EINTR ? Wait::kInterrupted : Wait::kError;
        if (fds[0].revents != 0) return Wait::kEnd;

        if (conn < 0) {
            Fd c(accept4(r->listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c.ok()) {
                if (errno == EINTR) return Wait::kInterrupted;
                if (errno == ECONNABORTED || errno == EAGAIN) continue;
                return Wait::kError;
            }
            // The peer gets the shared buffer and with it the partitions: only
            // the listener's own user (or root) may play the secure side.
            if (!peer_allowed(c.get())) continue;
            const MsgHeader hello{kMsgHello, r->size, r->id, 0};
            if (!send_msg(c.get(), hello, nullptr, 0, r->memfd.get())) continue;  // peer gone
            std::lock_guard<std::mutex> g(r->mu);
            r->conn = std::move(c);
            r->hold = false;
            continue;
        }

        MsgHeader m{};
        const ssize_t n = recv(conn, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) return Wait::kInterrupted;
        if (n == static_cast<ssize_t>(sizeof m) && m.type == kMsgInterrupt)
            return Wait::kInterrupted;
        std::lock_guard<std::mutex> g(r->mu);
        if (n == static_cast<ssize_t>(sizeof m) && m.type == kMsgRequest) {
            if (!r->registered) return Wait::kEnd;
            r->pending = true;
            return Wait::kRequest;
        }
        if (n == static_cast<ssize_t>(sizeof m) && m.type == kMsgHold) {
            r->hold = true;
            continue;
        }
        // A release whose answer stopped waiting for it already.
        if (n == static_cast<ssize_t>(sizeof m) && m.type == kMsgRelease) continue;
        // End of file, a reset or a message we do not know: this peer is
        // done; wait for the next one.
        r->conn.reset();
        r->pending = false;
        r->hold = false;
    }
}

// A held answer: returns once the secure side releases it, or sends anything
// else (left for the next receive), or leaves, or the listener is
// unregistered. Runs without r->mu, as a receive does, which it stands for.
void wait_release(Listener *r) {
    const int conn = r->conn.get();
    for (;;) {
        pollfd fds[2] = {{r->wake.get(), POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        MsgHeader m{};
        const ssize_t n = recv(conn, &m, sizeof m, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof m) && m.type == kMsgRelease)
            recv(conn, &m, sizeof m, 0);
        return;
    }
}

// A registration refused: the caller sees only -1 (gpt_start answers -1 for
// every refusal), so the stand-in says why on stderr, as a platform's
// library logs its own. err: the failed call's errno, 0 for none.
__attribute__((format(printf, 3, 4))) int32_t refuse(uint32_t listener_id, int err, const char *fmt,
                                                     ...) {
    char what[2 * kPathMax + 128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    if (err != 0)
        fprintf(stderr, "libTrovixAPI: listener %u not registered: %s: %s (errno %d)\n",
                listener_id, what, strerror(err), err);
    else
        fprintf(stderr, "libTrovixAPI: listener %u not registered: %s\n", listener_id, what);
    return kFail;
}

int32_t read_policy(uint32_t listener_id) {
    char path[kPathMax];
    // A path too long to name holds no policy; the socket's length is
    // checked, and refused, on its own.
    if (!listener_path(path, listener_id, "policy")) return 0;
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    // A folder that refuses every file (not one, or not ours) is said of the
    // lock, the file a registration always needs.
    if (!f.ok())
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES
                   ? 0
                   : refuse(listener_id, errno, "cannot open %s", path);
    char text[16] = {};
    const ssize_t n = read(f.get(), text, sizeof text - 1);
    if (n < 0) return refuse(listener_id, errno, "cannot read %s", path);
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' ')) text[--len] = '\0';
    if (strcmp(text, "accept") == 0) return 0;
    if (strcmp(text, "decline") == 0) return kDeclined;
    // "fail", or anything we cannot read as a policy
    return refuse(listener_id, 0, "the secure side's policy %s says \"%s\"", path, text);
}

}  // namespace
}  // namespace trovix

using namespace trovix;

TROVIX_EXPORT int32_t Trovix_register_listener(trovix_handle **handle, uint32_t listener_id,
                                               uint32_t buf_size, uint32_t flags) {
    if (handle == nullptr || flags != 0 || buf_size == 0 || buf_size > kMaxBufSize)
        return refuse(listener_id, 0, "bad arguments (handle %s, flags %u, buffer size %u)",
                      handle == nullptr ? "null" : "given", flags, buf_size);
    const int32_t policy = read_policy(listener_id);
    if (policy != 0) return policy;

    char lock_path[kPathMax];
    char sock_path[kPathMax];
    sockaddr_un addr{};
    if (!listener_path(lock_path, listener_id, "lock") ||
        !listener_path(sock_path, listener_id, "sock") || strlen(sock_path) >= sizeof addr.sun_path)
        return refuse(listener_id, 0,
                      "the socket path %s/listener-%u.sock is longer than the %zu bytes a Unix "
                      "socket's address holds (set TROVIX_SOCKET_DIR to a shorter folder)",
                      channel_dir(), listener_id, sizeof addr.sun_path - 1);
    // The default directory may not exist yet; a failure shows as the lock's.
    const int mkdir_err = mkdir(channel_dir(), 0755) != 0 && errno != EEXIST ? errno : 0;

    // The lock makes the id ours, in this process and any other, and lets a
    // socket file left by a dead listener be replaced. Unregistration removes
    // the file while holding it: a lock taken on a file that is no longer at
    // the path is worth nothing, so it must still be there once locked.
    Fd lock;
    for (;;) {
        lock.reset(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock.ok() && errno == ENOENT && mkdir_err != 0)
            return refuse(listener_id, mkdir_err, "cannot make the socket folder %s",
                          channel_dir());
        if (!lock.ok()) return refuse(listener_id, errno, "cannot open %s", lock_path);
        if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK
                       ? refuse(listener_id, 0,
                                "the id is registered already: another listener holds %s (in "
                                "this process or another, such as a second daemon)",
                                lock_path)
                       : refuse(listener_id, errno, "cannot lock %s", lock_path);
        struct stat held, named;
        if (fstat(lock.get(), &held) != 0) return refuse(listener_id, errno, "fstat %s", lock_path);
        if (stat(lock_path, &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            break;
    }

    unlink(sock_path);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock_path, strlen(sock_path) + 1);
    Fd listen_fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listen_fd.ok()) return refuse(listener_id, errno, "socket");
    if (bind(listen_fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return refuse(listener_id, errno, "cannot bind %s", sock_path);
    struct Unlinker {
        const char *path;
        ~Unlinker() {
            if (path != nullptr) unlink(path);
        }
    } unlinker{sock_path};
    // Connecting needs write access to the socket file: the owner's alone,
    // whatever the umask.
    if (chmod(sock_path, 0600) != 0) return refuse(listener_id, errno, "chmod %s", sock_path);
    if (listen(listen_fd.get(), 16) != 0)
        return refuse(listener_id, errno, "cannot listen on %s", sock_path);

    Fd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake.ok()) return refuse(listener_id, errno, "eventfd");
    Fd memfd(memfd_create("trovix-listener", MFD_CLOEXEC));
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t map_len = (static_cast<size_t>(buf_size) + page - 1) / page * page;
    if (!memfd.ok() || ftruncate(memfd.get(), static_cast<off_t>(map_len)) != 0)
        return refuse(listener_id, errno, "cannot make the shared buffer of %zu bytes", map_len);
    void *buf = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    if (buf == MAP_FAILED) return refuse(listener_id, errno, "cannot map the shared buffer");

    Listener *r = new (std::nothrow) Listener;
    if (r == nullptr) {
        munmap(buf, map_len);
        return refuse(listener_id, ENOMEM, "cannot allocate its record");
    }
    r->pub.shared_buf = buf;
    r->id = listener_id;
    r->size = buf_size;
    r->map_len = map_len;
    r->memfd = std::move(memfd);
    r->listen = std::move(listen_fd);
    r->wake = std::move(wake);
    r->lock = std::move(lock);
    memcpy(r->sock_path, sock_path, sizeof sock_path);
    memcpy(r->lock_path, lock_path, sizeof lock_path);
    unlinker.path = nullptr;
    {
        std::lock_guard<std::mutex> g(g_all_mu);
        r->next = g_all;
        g_all = r;
    }
    *handle = &r->pub;
    return 0;
}

TROVIX_EXPORT int32_t Trovix_unregister_listener(trovix_handle *handle) {
    Listener *r = find(handle);
    if (r == nullptr) return kFail;
    std::lock_guard<std::mutex> g(r->mu);
    if (!r->registered) return kFail;
    r->registered = false;
    // The eventfd stays readable: every waiting and later poll sees it.
    eventfd_write(r->wake.get(), 1);
    // Tells a connected secure side at once; the descriptor itself is closed
    // by release_unused when no receive uses it.
    if (r->conn.ok()) shutdown(r->conn.get(), SHUT_RDWR);
    unlink(r->sock_path);
    unlink(r->lock_path);
    r->lock.reset();  // the id may be registered again from here on
    release_unused(r);
    return 0;
}

TROVIX_EXPORT int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len) {
    Listener *r = find(handle);
    if (r == nullptr) return kFail;
    {
        std::lock_guard<std::mutex> g(r->mu);
        if (!r->registered) {
            r->saw_end = true;
            release_unused(r);
            return kFail;
        }
        if (buf != r->pub.shared_buf || len == 0 || len > r->size || r->receiving) return kFail;
        if (r->pending) {
            // The last request goes unanswered; say so rather than leave the
            // secure side waiting.
            const MsgHeader m{kMsgDropped, 0, 0, 0};
            send_msg(r->conn.get(), m, nullptr, 0, -1);
            r->pending = false;
        }
        r->receiving = true;
        ++r->active;
    }
    const Wait w = wait_request(r);
    std::lock_guard<std::mutex> g(r->mu);
    r->receiving = false;
    --r->active;
    if (w == Wait::kEnd) r->saw_end = true;
    release_unused(r);
    switch (w) {
        case Wait::kRequest:
            return 0;
        case Wait::kInterrupted:
            return TROVIX_ERESTARTSYS;
        default:
            return kFail;
    }
}

TROVIX_EXPORT int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len) {
    Listener *r = find(handle);
    if (r == nullptr || rsp == nullptr) return kFail;
    std::unique_lock<std::mutex> g(r->mu);
    if (!r->registered || !r->pending || !r->conn.ok() || len > r->size) return kFail;

    const auto base = reinterpret_cast<uintptr_t>(r->pub.shared_buf);
    const auto at = reinterpret_cast<uintptr_t>(rsp);
    bool sent;
    if (at >= base && at - base < r->size) {
        const uintptr_t off = at - base;
        if (len > r->size - off) return kFail;
        const MsgHeader m{kMsgResponseInBuf, static_cast<uint32_t>(off), len, 0};
        sent = send_msg(r->conn.get(), m, nullptr, 0, -1);
    } else {
        if (at < base && base - at < len) return kFail;  // runs into the buffer
        if (len > kInlineMax) return kFail;
        const MsgHeader m{kMsgResponseInline, len, 0, 0};
        sent = send_msg(r->conn.get(), m, rsp, len, -1);
    }
    r->pending = false;
    if (!sent) return kFail;
    if (r->hold) {
        // Counts as a receive, so the descriptors stay and no other starts.
        r->receiving = true;
        ++r->active;
        g.unlock();
        wait_release(r);
        g.lock();
        r->receiving = false;
        --r->active;
        release_unused(r);
    }
    return 0;
}
