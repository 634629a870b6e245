// Secure-side client: plays the trusted application over the host stand-in
// of the secure channel, one request per run.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovix_secure.h"

#include "close_stdout.h"
#include "gpt/registry_rules.h"
#include "gpt_listener.h"
#include "gpt_listener_msg.h"
#include "guid.h"
#include "number.h"
#include "util/util.h"

namespace {

using gptl::load_le32;
using gptl::store_le32;
using gptl_tools::parse_u32;

constexpr char kUsage[] =
    "usage: gptl_client [options] COMMAND ARGS\n"
    "\n"
    "Plays the trusted application: sends one request to the GPT listener over\n"
    "the secure channel and prints the answer's fields by name.\n"
    "\n"
    "commands:\n"
    "  lookup TYPE_GUID [--version V]   find a partition by type GUID, given as\n"
    "        xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (sent in GPT byte order);\n"
    "        V is the lookup version, default 2 (1: short answer, 0: refused)\n"
    "  read CTX_ID START COUNT [-o FILE]  read COUNT sectors from sector START of\n"
    "        the partition; data to FILE, or to stdout without -o or with -o -\n"
    "        (the fields then go to stderr). A regular FILE is replaced only when\n"
    "        the read succeeds and keeps its mode; a symlink is followed; a\n"
    "        device, FIFO or terminal is written in place\n"
    "  write CTX_ID START COUNT FILE [--sector-size S] [--data-offset OFF]\n"
    "        write COUNT sectors from FILE (- for stdin), which must hold COUNT\n"
    "        sectors of the device's size (asked of the listener first by a\n"
    "        one-sector read at START; S, if given, must be it). OFF: where the\n"
    "        data lies in the shared buffer (default 4096)\n"
    "  partition [--version V] [--dev-id D]   the partition request (0x404): the\n"
    "        listener only logs V and D and answers fixed values\n"
    "\n"
    "options:\n"
    "  --listener-id N   listener to talk to (default $GPTL_LISTENER_ID, else 100)\n"
    "  --timeout MS      how long to wait for the listener to take the connection\n"
    "                    and for an answer (default 5000, at least 1); no daemon\n"
    "                    listening on the socket fails at once\n"
    "  -v, --verbose     name the socket the request goes to\n"
    "  -h, --help        this text\n"
    "An option that does not apply to the command is refused.\n"
    "\n"
    "Numbers are decimal (leading zeros allowed, never octal) or 0x-hex. A\n"
    "non-zero status is followed by a line \"hint: ...\" with its likely cause;\n"
    "for a range the listener refused, it finds the partition's end by reading\n"
    "single sectors. Exit status: 0 when the answer's status is 0, 1 when it is\n"
    "not, 2 on bad usage, 3 when no answer came, 4 when the answer came but its\n"
    "data or its fields could not be stored (the -o file or stdout failed). A\n"
    "write that got no answer may still land. The channel's\n"
    "socket directory is $TROVIX_SOCKET_DIR (default /run/trovix); gptl_sim\n"
    "prints the one its daemon uses.\n";

constexpr int kStatusNonZero = 1;
constexpr int kUsageError = 2;
constexpr int kNoAnswer = 3;
constexpr int kNotStored = gptl_tools::kOutputLost;
constexpr uint32_t kDefaultListener = 100;
constexpr uint32_t kDefaultDataOffset = 4096;

int bad_usage(const std::string &msg) {
    fprintf(stderr, "gptl_client: %s (see gptl_client --help)\n", msg.c_str());
    return kUsageError;
}

// Signed words are accepted as two's complement too, e.g. --dev-id -1.
bool parse_word(const char *s, uint32_t *out) {
    if (s != nullptr && *s == '-') {
        uint32_t v;
        if (!parse_u32(s + 1, &v) || v > 0x80000000u) return false;
        *out = 0u - v;
        return true;
    }
    return parse_u32(s, out);
}

const char *status_name(int32_t s) {
    switch (s) {
        case 0:
            return "ok";
        case -EINVAL:
            return "EINVAL";
        case -EIO:
            return "EIO";
        case -ENOMEM:
            return "ENOMEM";
        case -ENODEV:
            return "ENODEV";
        case GPT_MSG_STATUS_UNSUPPORTED:
            return "unsupported command";
        case -1:
            return "failed";
        default:
            return s > 0 ? "errno of a failed open" : "";
    }
}

std::string status_text(uint32_t word) {
    const auto s = static_cast<int32_t>(word);
    const char *name = status_name(s);
    char t[64];
    snprintf(t, sizeof t, *name != '\0' ? "%d (%s)" : "%d", s, name);
    return t;
}

struct Session {
    trovix_session *s = nullptr;
    ~Session() { trovix_secure_disconnect(s); }
    uint8_t *buf() const { return static_cast<uint8_t *>(trovix_secure_buffer(s)); }
    uint32_t size() const { return trovix_secure_buffer_size(s); }
};

bool g_verbose = false;

// Whether anything listens on the socket: the channel's connect would retry
// a missing socket or a refused connection (the daemon not started yet, or
// gone and its socket left) until the timeout. 0, or the connect's errno.
int probe_listening(const char *path) {
    sockaddr_un addr{};
    if (strlen(path) >= sizeof addr.sun_path) return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    const gptl::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.ok()) return errno;
    // A listening socket takes this into its backlog; the listener sends its
    // greeting to a closed peer and goes on.
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return 0;
    return errno == EAGAIN ? 0 : errno;
}

// Several daemons may serve the same id from different socket directories
// (one per simulator): every message says which socket was meant.
int connect_to(uint32_t id, int timeout_ms, Session *out) {
    char sock[TROVIX_SECURE_PATH_MAX];
    if (trovix_secure_socket_path(id, sock, sizeof sock) != 0) snprintf(sock, sizeof sock, "?");
    if (g_verbose) fprintf(stderr, "gptl_client: listener %u at %s\n", id, sock);
    if (const int e = probe_listening(sock); e == ENOENT || e == ECONNREFUSED) {
        fprintf(stderr,
                "gptl_client: no daemon listening on %s (%s): start gpt_listenerd %u, or "
                "gptl_sim, first, or set TROVIX_SOCKET_DIR to the directory its daemon uses\n",
                sock, e == ENOENT ? "no such socket" : "a stale socket, its daemon is gone", id);
        return kNoAnswer;
    }
    const int rc = trovix_secure_connect(id, timeout_ms, &out->s);
    if (rc == 0) return 0;
    if (rc == -ETIMEDOUT)
        fprintf(stderr,
                "gptl_client: listener %u at %s did not take the connection within %d ms (busy "
                "with another client, or its daemon is stuck); try again or raise --timeout\n",
                id, sock, timeout_ms);
    else
        fprintf(stderr, "gptl_client: cannot connect to listener %u at %s: %s\n", id, sock,
                strerror(-rc));
    return kNoAnswer;
}

// Sends req_len bytes from the start of the buffer and waits for the answer.
// A write that got no answer may still be under way or done: the listener
// takes it from the buffer and cannot be stopped.
int call(Session &s, uint32_t req_len, int timeout_ms, const uint8_t **rsp, uint32_t *rsp_len,
         bool is_write = false) {
    const void *r = nullptr;
    const int rc = trovix_secure_call(s.s, req_len, timeout_ms, &r, rsp_len);
    if (rc == 0) {
        *rsp = static_cast<const uint8_t *>(r);
        return 0;
    }
    if (rc == -ENOMSG)
        fprintf(stderr, "gptl_client: the listener dropped the request without an answer\n");
    else if (rc == -ETIMEDOUT)
        fprintf(stderr, "gptl_client: no answer within %d ms\n", timeout_ms);
    else if (rc == -ECONNRESET)
        fprintf(stderr, "gptl_client: the listener went away before it answered\n");
    else
        fprintf(stderr, "gptl_client: request failed: %s\n", strerror(-rc));
    if (is_write)
        fprintf(stderr,
                "gptl_client: the write may still land, in part or whole: read the sectors "
                "back before relying on what they hold\n");
    return kNoAnswer;
}

bool short_answer(uint32_t got, uint32_t want) {
    if (got >= want) return false;
    fprintf(stderr, "gptl_client: answer of %u bytes, expected %u\n", got, want);
    return true;
}

// The options that only some commands take, as bits of Options::given.
enum OptionBit : unsigned {
    kOptVersion = 1u << 0,
    kOptDevId = 1u << 1,
    kOptSectorSize = 1u << 2,
    kOptDataOffset = 1u << 3,
    kOptOutput = 1u << 4,
};

struct Options {
    uint32_t listener = kDefaultListener;
    int timeout_ms = 5000;
    uint32_t version = 2;
    uint32_t dev_id = 0;
    uint32_t sector_size = 0;
    uint32_t data_offset = kDefaultDataOffset;
    const char *out_file = nullptr;
    unsigned given = 0;
    std::vector<const char *> args;
};

// A lookup's answer, field by field.
struct LookupAnswer {
    uint32_t cmd = 0, version = 0, status = 0, num_sectors = 0, buf_size = 0, ctx_id = 0;
    uint32_t sector_size = 0, len = 0;
    bool v2 = false, reserved_zero = true;
};

int ask_lookup(Session &s, const uint8_t guid[16], uint32_t version, int timeout_ms,
               LookupAnswer *a) {
    uint8_t *b = s.buf();
    memset(b, 0, sizeof(gpt_msg_lookup_req));
    store_le32(b + offsetof(gpt_msg_lookup_req, cmd), GPT_CMD_INIT);
    store_le32(b + offsetof(gpt_msg_lookup_req, version), version);
    memcpy(b + offsetof(gpt_msg_lookup_req, guid), guid, 16);
    const uint8_t *r;
    if (int rc = call(s, sizeof(gpt_msg_lookup_req), timeout_ms, &r, &a->len); rc != 0) return rc;
    if (short_answer(a->len, GPT_MSG_LOOKUP_RSP_V1_LEN)) return kNoAnswer;
    a->version = load_le32(r + offsetof(gpt_msg_lookup_rsp, version));
    a->v2 = a->version == 2;
    if (a->v2 && short_answer(a->len, GPT_MSG_LOOKUP_RSP_V2_LEN)) return kNoAnswer;
    a->cmd = load_le32(r + offsetof(gpt_msg_lookup_rsp, cmd));
    a->status = load_le32(r + offsetof(gpt_msg_lookup_rsp, status));
    a->num_sectors = load_le32(r + offsetof(gpt_msg_lookup_rsp, num_sectors));
    a->buf_size = load_le32(r + offsetof(gpt_msg_lookup_rsp, buf_size));
    a->ctx_id = load_le32(r + offsetof(gpt_msg_lookup_rsp, ctx_id));
    if (a->v2) {
        a->sector_size = load_le32(r + offsetof(gpt_msg_lookup_rsp, sector_size));
        for (size_t i = offsetof(gpt_msg_lookup_rsp, reserved); i < sizeof(gpt_msg_lookup_rsp); ++i)
            a->reserved_zero = a->reserved_zero && r[i] == 0;
    }
    return 0;
}

// The answer's status is the listener's whole account of a failure; its
// reason is otherwise only in the daemon's log.
void hint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void hint(const char *fmt, ...) {
    gptl_tools::flush_stdout();  // after the answer's fields, also when both go to one file
    va_list ap;
    va_start(ap, fmt);
    fputs("hint: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// The map of the listener's disks, as a command that works where the client
// runs: on a device, or outside a simulator's namespace.
constexpr char kMapCommand[] =
    "gpt_listenerd --map-only on the device, or gptl_sim ... -- gpt_listenerd --map-only";

// The device's own failure, whose cause only the daemon's log holds: on UFS
// (4096-byte sectors) the SCSI status of the failed SG_IO and the block
// node's error of the fallback, on eMMC (512) the block node's. ss 0: not
// known.
void io_error_hint(uint32_t ss) {
    hint("the device failed the transfer (I/O error); the daemon's log shows %s",
         ss == 512    ? "the block node's error"
         : ss == 4096 ? "the SCSI status and the block node's error"
                      : "why (on UFS the SCSI status)");
}

// Hints that hold for any request.
bool common_hint(int32_t status, uint32_t ss = 0) {
    if (status == -EIO) {
        io_error_hint(ss);
        return true;
    }
    if (status > 0) {
        hint("the listener could not open the disk's node: %s (errno %d)", strerror(status),
             status);
        return true;
    }
    return false;
}

int do_lookup(const Options &o) {
    if (o.args.size() != 1) return bad_usage("lookup takes one TYPE_GUID");
    uint8_t guid[16];
    if (!gptl_tools::parse_guid(o.args[0], guid))
        return bad_usage(std::string("malformed GUID '") + o.args[0] +
                         "': expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx of hex digits");
    Session s;
    if (int rc = connect_to(o.listener, o.timeout_ms, &s); rc != 0) return rc;
    LookupAnswer a;
    if (int rc = ask_lookup(s, guid, o.version, o.timeout_ms, &a); rc != 0) return rc;
    printf("cmd=0x%x version=%u status=%s num_sectors=%u buf_size=0x%x ctx_id=0x%x", a.cmd,
           a.version, status_text(a.status).c_str(), a.num_sectors, a.buf_size, a.ctx_id);
    if (a.v2)
        printf(" sector_size=%u reserved=%s", a.sector_size, a.reserved_zero ? "zero" : "NONZERO");
    printf(" rsp_len=%u\n", a.len);
    const auto status = static_cast<int32_t>(a.status);
    if (status == -EINVAL && a.v2 && a.sector_size == 0)
        hint("the listener found no boot device (its discovery failed): every lookup fails");
    else if (status == -EINVAL)
        hint("no partition of type %s on the listener's disks (%s lists the types)", o.args[0],
             kMapCommand);
    else if (status == -EIO && o.version == 0)
        hint("lookup version 0 is always refused");
    else if (status != 0)
        common_hint(status, a.v2 ? a.sector_size : 0);
    return status == 0 ? 0 : kStatusNonZero;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The -o file's temporary sibling, for the signal handler: Ctrl-C or SIGTERM
// while the read waits must not leave it behind.
char g_tmp_path[PATH_MAX];
volatile sig_atomic_t g_tmp_live = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_tmp_and_die(int sig) {
    if (g_tmp_live != 0) unlink(g_tmp_path);
    signal(sig, SIG_DFL);
    raise(sig);  // blocked in the handler: delivered, at its default, on return
}

void catch_fatal_signals() {
    for (const int sig : kFatalSignals) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN) continue;  // ignored on purpose (nohup)
        sa.sa_handler = remove_tmp_and_die;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
}

// Holds the fatal signals while the temporary file and g_tmp_live could
// disagree.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kFatalSignals) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t old_;
};

// The file that path names through symlinks in its last component; a
// dangling one names the file it would create. False with errno set.
bool follow_links(std::string *path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path->c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path->c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = '\0';
        const size_t slash = path->rfind('/');
        if (target[0] == '/' || slash == std::string::npos)
            *path = target;
        else
            *path = path->substr(0, slash + 1) + target;
    }
    errno = ELOOP;
    return false;
}

// Where a read's data goes with -o. A regular file, or a new one, gets its
// contents in a temporary file beside it, renamed over it only when the read
// succeeded (a failed read leaves it as it was), with the old file's mode
// and owner. A device, FIFO or terminal cannot be replaced by a rename and
// is written in place.
class OutFile {
  public:
    ~OutFile() { drop_tmp(); }
    OutFile() = default;
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;

    bool open(const char *name) {
        path_ = name;
        if (!follow_links(&path_)) return fail(name, "cannot follow", errno);
        struct stat st;
        const bool exists = stat(path_.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) return fail(name, "cannot write to", EISDIR);
        if (exists && !S_ISREG(st.st_mode)) {
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
            return fd_.ok() || fail(name, "cannot open", errno);
        }
        std::string t = path_ + ".XXXXXX";
        if (t.size() >= sizeof g_tmp_path)
            return fail(name, "cannot create a file beside", ENAMETOOLONG);
        {
            const SignalsHeld held;
            fd_.reset(mkostemp(t.data(), O_CLOEXEC));
            if (!fd_.ok()) return fail(name, "cannot create a file beside", errno);
            memcpy(g_tmp_path, t.c_str(), t.size() + 1);
            g_tmp_live = 1;
        }
        tmp_ = t;
        mode_t mode;
        if (exists) {
            mode = st.st_mode & 0777;
            // Only root can give the file back to its owner; a group it could
            // not keep loses the group's bits rather than pass them on.
            if (fchown(fd_.get(), st.st_uid, st.st_gid) != 0 &&
                fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid) != 0)
                mode &= ~static_cast<mode_t>(070);
        } else {
            // What a plain create would give: 0666 less the umask.
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        fchmod(fd_.get(), mode);
        return true;
    }
    bool ok() const { return fd_.ok(); }
    int fd() const { return fd_.get(); }
    // Once the data is written: the temporary file takes the name.
    bool commit() {
        if (tmp_.empty()) return true;
        if (fsync(fd_.get()) != 0) return false;
        const SignalsHeld held;
        if (rename(tmp_.c_str(), path_.c_str()) != 0) return false;
        g_tmp_live = 0;
        tmp_.clear();
        return true;
    }

  private:
    static bool fail(const char *name, const char *what, int err) {
        fprintf(stderr, "gptl_client: %s %s: %s\n", what, name, strerror(err));
        return false;
    }
    void drop_tmp() {
        if (tmp_.empty()) return;
        const SignalsHeld held;
        unlink(tmp_.c_str());
        g_tmp_live = 0;
        tmp_.clear();
    }

    std::string path_, tmp_;
    gptl::UniqueFd fd_;
};

// A read or write as the command line gives it, checked before any
// connection is made.
struct Transfer {
    bool is_write = false;
    uint32_t ctx = 0, start = 0, count = 0;
    const char *file = nullptr;  // write: the data's file
    std::vector<uint8_t> data;   // write: its contents
    OutFile out;                 // read with -o FILE; else the data goes to stdout
};

// Reads FILE whole (- is stdin), up to one byte more than the shared buffer
// holds.
int load_file(const char *path, std::vector<uint8_t> *data) {
    const bool is_stdin = strcmp(path, "-") == 0;
    const gptl::UniqueFile opened(is_stdin ? nullptr : fopen(path, "rb"));
    FILE *f = is_stdin ? stdin : opened.get();
    const char *name = is_stdin ? "stdin" : path;
    if (f == nullptr) {
        fprintf(stderr, "gptl_client: cannot open %s: %s\n", path, strerror(errno));
        return kUsageError;
    }
    // A folder opens for reading; only its reads fail, with EISDIR.
    if (struct stat st; fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "gptl_client: %s is a directory: write takes a file holding COUNT sectors (- for "
                "stdin)\n",
                name);
        return kUsageError;
    }
    uint8_t chunk[65536];
    errno = 0;
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) {
        data->insert(data->end(), chunk, chunk + n);
        if (data->size() > GPT_LISTENER_BUF_SIZE) break;
    }
    if (ferror(f) != 0) {
        fprintf(stderr, "gptl_client: cannot read %s: %s\n", name, strerror(errno));
        return kUsageError;
    }
    return 0;
}

// The arguments, the data to write and the file to read into.
int load_transfer(const Options &o, Transfer *t) {
    const size_t want_args = t->is_write ? 4 : 3;
    if (o.args.size() != want_args)
        return bad_usage(t->is_write ? "write takes CTX_ID START COUNT FILE"
                                     : "read takes CTX_ID START COUNT");
    if (!parse_u32(o.args[0], &t->ctx)) return bad_usage("CTX_ID must be a number");
    if (!parse_u32(o.args[1], &t->start)) return bad_usage("START must be a number");
    if (!parse_u32(o.args[2], &t->count)) return bad_usage("COUNT must be a number");
    if (!t->is_write) {
        if (o.out_file == nullptr || strcmp(o.out_file, "-") == 0) return 0;
        catch_fatal_signals();
        return t->out.open(o.out_file) ? 0 : kUsageError;
    }
    if (o.data_offset < sizeof(gpt_msg_transfer_req) || o.data_offset > GPT_LISTENER_BUF_SIZE)
        return bad_usage("--data-offset must lie in 24 .. 0x81000");
    t->file = o.args[3];
    return load_file(t->file, &t->data);
}

// The write's data must be COUNT sectors of the size the device uses, and
// fit the shared buffer.
int check_write_size(const Options &o, const Transfer &t, uint32_t ss) {
    if (o.sector_size != 0 && o.sector_size != ss)
        return bad_usage("--sector-size " + std::to_string(o.sector_size) +
                         ", but the listener's device has " + std::to_string(ss) + "-byte sectors");
    const uint32_t room = GPT_LISTENER_BUF_SIZE - o.data_offset;
    const uint64_t want = uint64_t{t.count} * ss;
    if (want > room)
        return bad_usage(std::to_string(t.count) + " sectors of " + std::to_string(ss) +
                         " bytes do not fit the shared buffer" +
                         ((o.given & kOptDataOffset) != 0
                              ? " after --data-offset " + std::to_string(o.data_offset)
                              : std::string()) +
                         ": the largest COUNT that fits is " + std::to_string(room / ss));
    if (want != t.data.size())
        return bad_usage(std::string(t.file) + " holds " +
                         (t.data.size() > GPT_LISTENER_BUF_SIZE ? "more than " : "") +
                         std::to_string(t.data.size() > GPT_LISTENER_BUF_SIZE
                                            ? GPT_LISTENER_BUF_SIZE
                                            : t.data.size()) +
                         " bytes, not " + std::to_string(t.count) + " sectors of " +
                         std::to_string(ss) + " bytes (" + std::to_string(want) + " bytes)");
    return 0;
}

// Places the request (and a write's data) in the shared buffer and waits
// for the answer.
int request_transfer(Session &s, const Options &o, const Transfer &t, const uint8_t **r,
                     uint32_t *len) {
    uint8_t *b = s.buf();
    memset(b, 0, sizeof(gpt_msg_transfer_req));
    store_le32(b + offsetof(gpt_msg_transfer_req, cmd), t.is_write ? GPT_CMD_WRITE : GPT_CMD_READ);
    store_le32(b + offsetof(gpt_msg_transfer_req, ctx_id), t.ctx);
    store_le32(b + offsetof(gpt_msg_transfer_req, start_lba), t.start);
    store_le32(b + offsetof(gpt_msg_transfer_req, num_sectors), t.count);
    if (t.is_write) {
        store_le32(b + offsetof(gpt_msg_transfer_req, data_offset), o.data_offset);
        memcpy(b + o.data_offset, t.data.data(), t.data.size());
    }
    if (int rc = call(s, sizeof(gpt_msg_transfer_req), o.timeout_ms, r, len, t.is_write); rc != 0)
        return rc;
    return short_answer(*len, GPT_MSG_TRANSFER_RSP_LEN) ? kNoAnswer : 0;
}

// A one-sector read of the partition (reads change nothing): its status and
// num_bytes. False when no answer came.
bool read_sector(Session &s, const Options &o, uint32_t ctx, uint32_t lba, int32_t *status,
                 uint32_t *nbytes) {
    Transfer probe;
    probe.ctx = ctx;
    probe.start = lba;
    probe.count = 1;
    const uint8_t *r;
    uint32_t len;
    if (request_transfer(s, o, probe, &r, &len) != 0) return false;
    *status = static_cast<int32_t>(load_le32(r + offsetof(gpt_msg_transfer_rsp, status)));
    *nbytes = load_le32(r + offsetof(gpt_msg_transfer_rsp, num_bytes));
    return true;
}

// The sector size a write's COUNT is in. A one-sector read at START answers
// it in num_bytes and logs no error; only when that fails (the write will
// then fail too), a lookup of the zero GUID, which answers it whatever it
// finds, at the cost of "Invalid target GUID" in the daemon's log.
int write_sector_size(Session &s, const Options &o, const Transfer &t, uint32_t *ss) {
    int32_t status;
    uint32_t nbytes;
    if (!read_sector(s, o, t.ctx, t.start, &status, &nbytes)) return kNoAnswer;
    if (status == 0 && (nbytes == 512 || nbytes == 4096)) {
        *ss = nbytes;
        return 0;
    }
    static constexpr uint8_t kNone[16] = {};
    LookupAnswer a;
    if (int rc = ask_lookup(s, kNone, 2, o.timeout_ms, &a); rc != 0) return rc;
    if (!a.v2 || (a.sector_size != 512 && a.sector_size != 4096)) {
        fprintf(stderr,
                "gptl_client: the listener reports no sector size (%u): its discovery found no "
                "boot device, so nothing can be written\n",
                a.sector_size);
        return kStatusNonZero;
    }
    *ss = a.sector_size;
    return 0;
}

// The first sector of lo+1..hi that the listener refuses (-EINVAL), by a
// bisection of single-sector reads: lo is not refused, hi is. lo and
// lo_status end as the last sector before it and its status. False when no
// answer came.
bool bisect_refused(Session &s, const Options &o, uint32_t ctx, uint32_t *lo, int32_t *lo_status,
                    uint32_t *hi) {
    int32_t st;
    uint32_t nbytes;
    while (*hi - *lo > 1) {
        const uint32_t mid = *lo + (*hi - *lo) / 2;
        if (!read_sector(s, o, ctx, mid, &st, &nbytes)) return false;
        if (st == -EINVAL) {
            *hi = mid;
        } else {
            *lo = mid;
            *lo_status = st;
        }
    }
    return true;
}

// The cause of a failed transfer, found by single-sector reads. The range
// check refuses a sector past the partition's end with -EINVAL, and so does
// the block node one past the disk's end, while the sector exactly at the
// disk's end reads short (-EIO): a sector that reads -EIO before a refused
// one is the disk's end. A refused request is past one of the two ends
// (bisected between a sector that reads and one that is refused); one that
// failed with -EIO passed the range check, and runs off its disk when its
// last sector is refused or is the disk's end.
void transfer_hint(Session &s, const Options &o, const Transfer &t, int32_t status, uint32_t ss) {
    if (status != -EINVAL && status != -EIO) {
        common_hint(status);
        return;
    }
    int32_t st = 0;
    uint32_t nbytes = 0;
    if (!read_sector(s, o, t.ctx, 0, &st, &nbytes)) return;
    if (ss == 0 && st == 0) ss = nbytes;
    uint32_t disk = 0, entry = 0;
    if (status == -EINVAL && !gptl::decode_ctx_id(t.ctx, &disk, &entry)) {
        hint(
            "ctx_id 0x%x names no partition: a handle is disk << 16 | entry, disk 0..%u, entry "
            "0..%u; use the ctx_id a lookup returns",
            t.ctx, GPT_MAX_DISKS - 1, GPT_MAX_ENTRIES - 1);
        return;
    }
    if (status == -EINVAL && st == -EINVAL) {
        // The block node refuses sector 0 too when the partition starts
        // past its disk's end (a GPT larger than its disk).
        hint(
            "no partition behind ctx_id 0x%x (disk %u, entry %u), or it starts past its disk's "
            "end: use the ctx_id a lookup returns",
            t.ctx, disk, entry);
        return;
    }
    const uint32_t data_offset = t.is_write ? o.data_offset : GPT_MSG_READ_DATA_OFFSET;
    const uint32_t room = GPT_LISTENER_BUF_SIZE - data_offset;
    if (status == -EINVAL && ss != 0 && uint64_t{t.count} * ss > room) {
        hint(
            "%u sectors of %u bytes do not fit the shared buffer after offset %u (%u bytes): "
            "the largest COUNT that fits is %u",
            t.count, ss, data_offset, room, room / ss);
        return;
    }
    const uint64_t last = uint64_t{t.start} + (t.count == 0 ? 0 : t.count - 1);
    if (last > UINT32_MAX) {
        if (status == -EIO)
            io_error_hint(ss);
        else
            hint("sectors %u..%" PRIu64 " pass the last sector a request can name (%u)", t.start,
                 last, UINT32_MAX);
        return;
    }
    // lo: a sector that is not refused, with its status; hi: one that is.
    uint32_t lo = 0, hi = 0;
    int32_t lo_status = st;
    bool start_refused = false;
    if (t.start != 0) {
        if (!read_sector(s, o, t.ctx, t.start, &st, &nbytes)) return;
        start_refused = st == -EINVAL;
    }
    if (start_refused) {
        hi = t.start;
    } else {
        lo = t.start;
        lo_status = st;
        if (last != t.start && !read_sector(s, o, t.ctx, static_cast<uint32_t>(last), &st, &nbytes))
            return;
        if (status == -EIO && st == -EIO && last < UINT32_MAX) {
            // The disk's end, when the sector after it is refused.
            int32_t next;
            if (!read_sector(s, o, t.ctx, static_cast<uint32_t>(last) + 1, &next, &nbytes)) return;
            if (next == -EINVAL) {
                lo = static_cast<uint32_t>(last);
                lo_status = st;
                hi = lo + 1;
            }
        } else if (last != t.start && st == -EINVAL) {
            hi = static_cast<uint32_t>(last);
        }
        if (hi == 0) {
            if (status == -EIO)
                io_error_hint(ss);
            else
                hint("the listener refused the request; the daemon's log says why");
            return;
        }
    }
    if (!bisect_refused(s, o, t.ctx, &lo, &lo_status, &hi)) return;
    char what[64];
    if (start_refused)
        snprintf(what, sizeof what, "START %u lies", t.start);
    else
        snprintf(what, sizeof what, "sectors %u..%" PRIu64 " run", t.start, last);
    if (lo_status == -EIO && lo == 0)  // sector 0 is the disk's end
        hint(
            "%s past the disk's end, as the whole partition does (its disk is shorter than "
            "its GPT says; %s warns of it)",
            what, kMapCommand);
    else if (lo_status == -EIO)
        hint(
            "%s past the disk's end: only the partition's sectors 0..%u are on it (its disk "
            "is shorter than its GPT says; %s warns of it)",
            what, lo - 1, kMapCommand);
    else if (status == -EIO)
        io_error_hint(ss);
    else
        hint("%s past the partition's end: it has %u sectors (0..%u)", what, hi, hi - 1);
}

// Prints the answer's fields and hands a read's data to its file or stdout.
int print_transfer(Session &s, const Options &o, Transfer &t, const uint8_t *r, uint32_t ss) {
    const int out_fd = t.out.ok() ? t.out.fd() : STDOUT_FILENO;
    // Data on stdout leaves stdout to it.
    FILE *fields = !t.is_write && !t.out.ok() ? stderr : stdout;
    const auto status = static_cast<int32_t>(load_le32(r + offsetof(gpt_msg_transfer_rsp, status)));
    const uint32_t nbytes = load_le32(r + offsetof(gpt_msg_transfer_rsp, num_bytes));
    fprintf(fields, "cmd=0x%x ctx_id=0x%x status=%s num_bytes=%u rsp_len=%u\n",
            load_le32(r + offsetof(gpt_msg_transfer_rsp, cmd)),
            load_le32(r + offsetof(gpt_msg_transfer_rsp, ctx_id)),
            status_text(static_cast<uint32_t>(status)).c_str(), nbytes,
            load_le32(r + offsetof(gpt_msg_transfer_rsp, rsp_len)));
    if (fields == stdout)
        gptl_tools::flush_stdout();
    else
        fflush(fields);
    if (status != 0) {
        transfer_hint(s, o, t, status, ss);
        return kStatusNonZero;
    }
    if (t.is_write) return 0;
    // The data follows the answer in the shared buffer.
    const uint8_t *b = s.buf();
    if (r != b || nbytes > s.size() - GPT_MSG_READ_DATA_OFFSET) {
        fprintf(stderr, "gptl_client: num_bytes %u does not fit the shared buffer\n", nbytes);
        return kNoAnswer;
    }
    if (!write_all(out_fd, b + GPT_MSG_READ_DATA_OFFSET, nbytes) || !t.out.commit()) {
        fprintf(stderr, "gptl_client: the read succeeded, but its data could not be stored: %s\n",
                strerror(errno));
        return kNotStored;
    }
    return 0;
}

int do_transfer(const Options &o, bool is_write) {
    Transfer t;
    t.is_write = is_write;
    if (int rc = load_transfer(o, &t); rc != 0) return rc;
    Session s;
    if (int rc = connect_to(o.listener, o.timeout_ms, &s); rc != 0) return rc;
    uint32_t ss = 0;
    if (is_write) {
        if (int rc = write_sector_size(s, o, t, &ss); rc != 0) return rc;
        if (int rc = check_write_size(o, t, ss); rc != 0) return rc;
    }
    const uint8_t *r;
    uint32_t len;
    if (int rc = request_transfer(s, o, t, &r, &len); rc != 0) return rc;
    return print_transfer(s, o, t, r, ss);
}

int do_partition(const Options &o) {
    if (!o.args.empty()) return bad_usage("partition takes no arguments");
    Session s;
    if (int rc = connect_to(o.listener, o.timeout_ms, &s); rc != 0) return rc;
    uint8_t *b = s.buf();
    memset(b, 0, sizeof(gpt_msg_partition_req));
    store_le32(b + offsetof(gpt_msg_partition_req, cmd), GPT_CMD_PARTITION_REQ);
    store_le32(b + offsetof(gpt_msg_partition_req, version), o.version);
    store_le32(b + offsetof(gpt_msg_partition_req, dev_id), o.dev_id);
    const uint8_t *r;
    uint32_t len;
    if (int rc = call(s, sizeof(gpt_msg_partition_req), o.timeout_ms, &r, &len); rc != 0) return rc;
    if (short_answer(len, GPT_MSG_PARTITION_RSP_LEN)) return kNoAnswer;
    const uint32_t status = load_le32(r + offsetof(gpt_msg_partition_rsp, status));
    printf("cmd=0x%x ctx_id=0x%x status=%s rsp_len=%u\n",
           load_le32(r + offsetof(gpt_msg_partition_rsp, cmd)),
           load_le32(r + offsetof(gpt_msg_partition_rsp, ctx_id)), status_text(status).c_str(),
           load_le32(r + offsetof(gpt_msg_partition_rsp, rsp_len)));
    return status == 0 ? 0 : kStatusNonZero;
}

int run(int argc, char **argv) {
    enum { kListener = 256, kTimeout, kVersion, kDevId, kSectorSize, kDataOffset };
    static const option kOptions[] = {
        {"listener-id", required_argument, nullptr, kListener},
        {"timeout", required_argument, nullptr, kTimeout},
        {"version", required_argument, nullptr, kVersion},
        {"dev-id", required_argument, nullptr, kDevId},
        {"sector-size", required_argument, nullptr, kSectorSize},
        {"data-offset", required_argument, nullptr, kDataOffset},
        {"output", required_argument, nullptr, 'o'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    if (const char *env = getenv("GPTL_LISTENER_ID");
        env != nullptr && *env != '\0' && !parse_u32(env, &o.listener))
        return bad_usage("GPTL_LISTENER_ID must be a number");
    opterr = 0;
    // '-' keeps operands in order, so options may follow the command.
    for (int c; (c = getopt_long(argc, argv, "-o:vh", kOptions, nullptr)) != -1;) {
        uint32_t v;
        switch (c) {
            case 1:
                o.args.push_back(optarg);
                break;
            case kListener:
                if (!parse_u32(optarg, &o.listener))
                    return bad_usage("--listener-id needs a number");
                break;
            case kTimeout:
                // 0 would give up before the listener could take the connection.
                if (!parse_u32(optarg, &v) || v == 0 || v > INT32_MAX)
                    return bad_usage("--timeout needs milliseconds, 1 to 2147483647");
                o.timeout_ms = static_cast<int>(v);
                break;
            case kVersion:
                if (!parse_word(optarg, &o.version)) return bad_usage("--version needs a number");
                o.given |= kOptVersion;
                break;
            case kDevId:
                if (!parse_word(optarg, &o.dev_id)) return bad_usage("--dev-id needs a number");
                o.given |= kOptDevId;
                break;
            case kSectorSize:
                if (!parse_u32(optarg, &o.sector_size) || o.sector_size == 0)
                    return bad_usage("--sector-size needs a positive number");
                o.given |= kOptSectorSize;
                break;
            case kDataOffset:
                if (!parse_u32(optarg, &o.data_offset))
                    return bad_usage("--data-offset needs a number");
                o.given |= kOptDataOffset;
                break;
            case 'o':
                if (*optarg == '\0') return bad_usage("-o needs a file name (- for stdout)");
                o.out_file = optarg;
                o.given |= kOptOutput;
                break;
            case 'v':
                g_verbose = true;
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            default:
                return bad_usage(std::string("unknown option or missing value: ") +
                                 argv[optind - 1]);
        }
    }
    if (o.args.empty()) return bad_usage("missing COMMAND");
    const std::string cmd = o.args.front();
    o.args.erase(o.args.begin());
    static const struct {
        const char *name;
        unsigned takes;
        int (*run)(const Options &);
    } kCommands[] = {
        {"lookup", kOptVersion, do_lookup},
        {"read", kOptOutput, [](const Options &opts) { return do_transfer(opts, false); }},
        {"write", kOptSectorSize | kOptDataOffset,
         [](const Options &opts) { return do_transfer(opts, true); }},
        {"partition", kOptVersion | kOptDevId, do_partition},
    };
    static const struct {
        unsigned bit;
        const char *name;
    } kNames[] = {{kOptVersion, "--version"},
                  {kOptDevId, "--dev-id"},
                  {kOptSectorSize, "--sector-size"},
                  {kOptDataOffset, "--data-offset"},
                  {kOptOutput, "-o"}};
    for (const auto &c : kCommands) {
        if (cmd != c.name) continue;
        // An option the command ignores would look as if it had been used.
        for (const auto &n : kNames)
            if ((o.given & n.bit & ~c.takes) != 0)
                return bad_usage(std::string(n.name) + " does not apply to " + c.name);
        return c.run(o);
    }
    return bad_usage("unknown command '" + cmd + "'");
}

}  // namespace

// The answer's fields are the run's result: lost on stdout, the run failed.
int main(int argc, char **argv) {
    const int rc = run(argc, argv);
    return gptl_tools::close_stdout("gptl_client") ? rc : kNotStored;
}
