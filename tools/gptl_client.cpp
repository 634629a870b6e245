// Secure-side client: plays the trusted application over the host stand-in
// of the secure channel, one request per run.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpt_listener.h"
#include "gpt_listener_msg.h"
#include "guid.h"
#include "number.h"
#include "trovix_secure.h"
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
    "        the partition; data to FILE (replaced only when the read succeeds),\n"
    "        or to stdout (the fields then go to stderr)\n"
    "  write CTX_ID START COUNT FILE [--sector-size S] [--data-offset OFF]\n"
    "        write COUNT sectors from FILE, which must hold COUNT sectors of the\n"
    "        device's size (asked of the listener first; S, if given, must be it).\n"
    "        OFF: where the data lies in the shared buffer (default 4096)\n"
    "  partition [--version V] [--dev-id D]   the partition request (0x404)\n"
    "\n"
    "options:\n"
    "  --listener-id N   listener to talk to (default $GPTL_LISTENER_ID, else 100)\n"
    "  --timeout MS      how long to wait for the listener and for an answer\n"
    "                    (default 5000)\n"
    "  -v, --verbose     name the socket the request goes to\n"
    "  -h, --help        this text\n"
    "\n"
    "Numbers are decimal or 0x-hex. A non-zero status is followed by a line\n"
    "\"hint: ...\" with its likely cause; for a range the listener refused, it\n"
    "finds the partition's size by reading single sectors. Exit status: 0 when\n"
    "the answer's status is 0, 1 when it is not, 2 on bad usage, 3 when no\n"
    "answer came. The channel's socket directory is $TROVIX_SOCKET_DIR (default\n"
    "/run/trovix); gptl_sim prints the one its daemon uses.\n";

constexpr int kStatusNonZero = 1;
constexpr int kUsageError = 2;
constexpr int kNoAnswer = 3;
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
    case 0: return "ok";
    case -EINVAL: return "EINVAL";
    case -EIO: return "EIO";
    case -ENOMEM: return "ENOMEM";
    case -ENODEV: return "ENODEV";
    case GPT_MSG_STATUS_UNSUPPORTED: return "unsupported command";
    case -1: return "failed";
    default: return s > 0 ? "errno of a failed open" : "";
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

// Several daemons may serve the same id from different socket directories
// (one per simulator): every message says which socket was meant.
int connect_to(uint32_t id, int timeout_ms, Session *out) {
    char sock[TROVIX_SECURE_PATH_MAX];
    if (trovix_secure_socket_path(id, sock, sizeof sock) != 0) snprintf(sock, sizeof sock, "?");
    if (g_verbose) fprintf(stderr, "gptl_client: listener %u at %s\n", id, sock);
    const int rc = trovix_secure_connect(id, timeout_ms, &out->s);
    if (rc == 0) return 0;
    struct stat st;
    if (rc == -ETIMEDOUT && stat(sock, &st) != 0)
        fprintf(stderr,
                "gptl_client: no listener %u is registered (no %s): start gpt_listenerd %u, or "
                "gptl_sim, first, or set TROVIX_SOCKET_DIR to the directory its daemon uses\n",
                id, sock, id);
    else if (rc == -ETIMEDOUT)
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
int call(Session &s, uint32_t req_len, int timeout_ms, const uint8_t **rsp, uint32_t *rsp_len) {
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
    return kNoAnswer;
}

bool short_answer(uint32_t got, uint32_t want) {
    if (got >= want) return false;
    fprintf(stderr, "gptl_client: answer of %u bytes, expected %u\n", got, want);
    return true;
}

struct Options {
    uint32_t listener = kDefaultListener;
    int timeout_ms = 5000;
    uint32_t version = 2;
    uint32_t dev_id = 0;
    uint32_t sector_size = 0;
    uint32_t data_offset = kDefaultDataOffset;
    const char *out_file = nullptr;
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
    fflush(stdout);  // after the answer's fields, also when both go to one file
    va_list ap;
    va_start(ap, fmt);
    fputs("hint: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Hints that hold for any request.
bool common_hint(int32_t status) {
    if (status == -EIO) {
        hint("the device failed the transfer (I/O error); the daemon's log shows the SCSI status");
        return true;
    }
    if (status > 0) {
        hint("the listener could not open the disk's node: %s (errno %d)", strerror(status), status);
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
        hint("no partition of type %s on the listener's disks (gpt_listenerd --map-only lists "
             "the types)",
             o.args[0]);
    else if (status == -EIO && o.version == 0)
        hint("lookup version 0 is always refused");
    else if (status != 0)
        common_hint(status);
    return status == 0 ? 0 : kStatusNonZero;
}

// The device's sector size: a lookup answers it whatever its GUID, even the
// zero GUID that finds nothing.
int device_sector_size(Session &s, int timeout_ms, uint32_t *ss) {
    static constexpr uint8_t kNone[16] = {};
    LookupAnswer a;
    if (int rc = ask_lookup(s, kNone, 2, timeout_ms, &a); rc != 0) return rc;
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

// The -o file's new contents, written beside it and renamed over it only
// when the read succeeded: a failed read leaves the old file as it was.
class OutFile {
  public:
    ~OutFile() {
        if (!tmp_.empty()) unlink(tmp_.c_str());
    }
    bool open(const char *path) {
        path_ = path;
        std::string t = path_ + ".XXXXXX";
        fd_.reset(mkostemp(t.data(), O_CLOEXEC));
        if (!fd_.ok()) return false;
        tmp_ = t;
        // mkostemp makes 0600; a plain create would give 0666 less the umask.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_.get(), 0666 & ~mask);
        return true;
    }
    bool ok() const { return fd_.ok(); }
    int fd() const { return fd_.get(); }
    bool commit() {
        if (fsync(fd_.get()) != 0 || rename(tmp_.c_str(), path_.c_str()) != 0) return false;
        tmp_.clear();
        return true;
    }

  private:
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
    OutFile out;                 // read with -o; else the data goes to stdout
};

// Reads FILE whole, up to one byte more than the shared buffer holds.
int load_file(const char *path, std::vector<uint8_t> *data) {
    const gptl::UniqueFile f(fopen(path, "rb"));
    if (!f.ok()) {
        fprintf(stderr, "gptl_client: cannot open %s: %s\n", path, strerror(errno));
        return kUsageError;
    }
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f.get())) > 0;) {
        data->insert(data->end(), chunk, chunk + n);
        if (data->size() > GPT_LISTENER_BUF_SIZE) break;
    }
    if (ferror(f.get()) != 0) {
        fprintf(stderr, "gptl_client: cannot read %s\n", path);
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
        if (o.out_file == nullptr || t->out.open(o.out_file)) return 0;
        fprintf(stderr, "gptl_client: cannot create a file beside %s: %s\n", o.out_file,
                strerror(errno));
        return kUsageError;
    }
    t->file = o.args[3];
    if (int rc = load_file(t->file, &t->data); rc != 0) return rc;
    if (o.data_offset < sizeof(gpt_msg_transfer_req) || o.data_offset > GPT_LISTENER_BUF_SIZE ||
        t->data.size() > GPT_LISTENER_BUF_SIZE - o.data_offset)
        return bad_usage("the data does not fit in the shared buffer at --data-offset " +
                         std::to_string(o.data_offset) + " (24 .. 0x81000 - its size)");
    return 0;
}

// The write's data must be COUNT sectors of the size the device uses.
int check_write_size(const Options &o, const Transfer &t, uint32_t ss) {
    if (o.sector_size != 0 && o.sector_size != ss)
        return bad_usage("--sector-size " + std::to_string(o.sector_size) +
                         ", but the listener's device has " + std::to_string(ss) +
                         "-byte sectors");
    const uint64_t want = uint64_t{t.count} * ss;
    if (want != t.data.size())
        return bad_usage(std::string(t.file) + " holds " + std::to_string(t.data.size()) +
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
    if (int rc = call(s, sizeof(gpt_msg_transfer_req), o.timeout_ms, r, len); rc != 0) return rc;
    return short_answer(*len, GPT_MSG_TRANSFER_RSP_LEN) ? kNoAnswer : 0;
}

// Whether one sector at lba of the partition reads: -22 from the range
// check, anything else means the sector exists.
bool sector_exists(Session &s, const Options &o, uint32_t ctx, uint32_t lba, bool *answered) {
    Transfer probe;
    probe.ctx = ctx;
    probe.start = lba;
    probe.count = 1;
    const uint8_t *r;
    uint32_t len;
    *answered = request_transfer(s, o, probe, &r, &len) == 0;
    return *answered &&
           static_cast<int32_t>(load_le32(r + offsetof(gpt_msg_transfer_rsp, status))) != -EINVAL;
}

// The partition's size in sectors, found by reading single sectors (reads
// change nothing); -1 when sector 0 does not exist (no such handle), -2 when
// the listener stopped answering.
int64_t probe_size(Session &s, const Options &o, uint32_t ctx) {
    bool answered;
    if (!sector_exists(s, o, ctx, 0, &answered)) return answered ? -1 : -2;
    uint64_t lo = 1, hi = 2;  // sectors 0..lo-1 exist; sector hi-1 is unknown
    while (hi <= (uint64_t{1} << 32)) {
        if (!sector_exists(s, o, ctx, static_cast<uint32_t>(hi - 1), &answered)) break;
        if (!answered) return -2;
        lo = hi;
        hi *= 2;
    }
    if (!answered) return -2;
    if (hi > (uint64_t{1} << 32)) return static_cast<int64_t>(lo);
    while (hi - lo > 1) {  // sector lo-1 exists, sector hi-1 does not
        const uint64_t mid = lo + (hi - lo) / 2;
        if (sector_exists(s, o, ctx, static_cast<uint32_t>(mid - 1), &answered))
            lo = mid;
        else if (!answered)
            return -2;
        else
            hi = mid;
    }
    return static_cast<int64_t>(lo);
}

void transfer_hint(Session &s, const Options &o, const Transfer &t, int32_t status,
                   uint32_t ss) {
    if (common_hint(status) || status != -EINVAL) return;
    if (t.count == 0) {
        hint("COUNT 0 is refused: a transfer moves at least one sector");
        return;
    }
    if (ss == 0) {  // a read: the limit below depends on the device's sector size
        static constexpr uint8_t kNone[16] = {};
        LookupAnswer a;
        if (ask_lookup(s, kNone, 2, o.timeout_ms, &a) == 0 && a.v2) ss = a.sector_size;
    }
    const uint32_t data_offset = t.is_write ? o.data_offset : GPT_MSG_READ_DATA_OFFSET;
    if (ss != 0 && uint64_t{t.count} * ss > GPT_LISTENER_BUF_SIZE - data_offset) {
        hint("%u sectors of %u bytes do not fit the shared buffer after offset %u (%u bytes)",
             t.count, ss, data_offset, GPT_LISTENER_BUF_SIZE - data_offset);
        return;
    }
    const int64_t size = probe_size(s, o, t.ctx);
    if (size == -1)
        hint("no partition behind ctx_id 0x%x (disk %u, entry %u): use the ctx_id a lookup "
             "returns",
             t.ctx, t.ctx >> 16, t.ctx & 0xffff);
    else if (size >= 0 && uint64_t{t.start} + t.count > static_cast<uint64_t>(size))
        hint("sectors %u..%" PRIu64 " lie past the partition's end: it has %" PRId64
             " sectors (0..%" PRId64 ")",
             t.start, uint64_t{t.start} + t.count - 1, size, size - 1);
    else
        hint("the listener refused the request; the daemon's log says why");
}

// Prints the answer's fields and hands a read's data to its file or stdout.
int print_transfer(Session &s, const Options &o, Transfer &t, const uint8_t *r, uint32_t ss) {
    const int out_fd = t.out.ok() ? t.out.fd() : STDOUT_FILENO;
    // Data on stdout leaves stdout to it.
    FILE *fields = !t.is_write && !t.out.ok() ? stderr : stdout;
    const auto status =
        static_cast<int32_t>(load_le32(r + offsetof(gpt_msg_transfer_rsp, status)));
    const uint32_t nbytes = load_le32(r + offsetof(gpt_msg_transfer_rsp, num_bytes));
    fprintf(fields, "cmd=0x%x ctx_id=0x%x status=%s num_bytes=%u rsp_len=%u\n",
            load_le32(r + offsetof(gpt_msg_transfer_rsp, cmd)),
            load_le32(r + offsetof(gpt_msg_transfer_rsp, ctx_id)),
            status_text(static_cast<uint32_t>(status)).c_str(), nbytes,
            load_le32(r + offsetof(gpt_msg_transfer_rsp, rsp_len)));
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
    if (!write_all(out_fd, b + GPT_MSG_READ_DATA_OFFSET, nbytes) ||
        (t.out.ok() && !t.out.commit())) {
        fprintf(stderr, "gptl_client: cannot write the data: %s\n", strerror(errno));
        return kNoAnswer;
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
        if (int rc = device_sector_size(s, o.timeout_ms, &ss); rc != 0) return rc;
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
    printf("cmd=0x%x word1=0x%x status=%s rsp_len=%u\n",
           load_le32(r + offsetof(gpt_msg_partition_rsp, cmd)),
           load_le32(r + offsetof(gpt_msg_partition_rsp, ctx_id)), status_text(status).c_str(),
           load_le32(r + offsetof(gpt_msg_partition_rsp, rsp_len)));
    return status == 0 ? 0 : kStatusNonZero;
}

}  // namespace

int main(int argc, char **argv) {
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
    if (const char *env = getenv("GPTL_LISTENER_ID"); env != nullptr && *env != '\0' &&
                                                       !parse_u32(env, &o.listener))
        return bad_usage("GPTL_LISTENER_ID must be a number");
    opterr = 0;
    // '-' keeps operands in order, so options may follow the command.
    for (int c; (c = getopt_long(argc, argv, "-o:vh", kOptions, nullptr)) != -1;) {
        uint32_t v;
        switch (c) {
        case 1: o.args.push_back(optarg); break;
        case kListener:
            if (!parse_u32(optarg, &o.listener)) return bad_usage("--listener-id needs a number");
            break;
        case kTimeout:
            if (!parse_u32(optarg, &v) || v > INT32_MAX) return bad_usage("--timeout needs milliseconds");
            o.timeout_ms = static_cast<int>(v);
            break;
        case kVersion:
            if (!parse_word(optarg, &o.version)) return bad_usage("--version needs a number");
            break;
        case kDevId:
            if (!parse_word(optarg, &o.dev_id)) return bad_usage("--dev-id needs a number");
            break;
        case kSectorSize:
            if (!parse_u32(optarg, &o.sector_size) || o.sector_size == 0)
                return bad_usage("--sector-size needs a positive number");
            break;
        case kDataOffset:
            if (!parse_u32(optarg, &o.data_offset)) return bad_usage("--data-offset needs a number");
            break;
        case 'o': o.out_file = optarg; break;
        case 'v': g_verbose = true; break;
        case 'h': fputs(kUsage, stdout); return 0;
        default:
            return bad_usage(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    if (o.args.empty()) return bad_usage("missing COMMAND");
    const std::string cmd = o.args.front();
    o.args.erase(o.args.begin());
    if (cmd == "lookup") return do_lookup(o);
    if (cmd == "read") return do_transfer(o, false);
    if (cmd == "write") return do_transfer(o, true);
    if (cmd == "partition") return do_partition(o);
    return bad_usage("unknown command '" + cmd + "'");
}
