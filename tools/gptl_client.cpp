// Secure-side client: plays the trusted application over the host stand-in
// of the secure channel, one request per run.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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
    "        the partition; data to FILE, or to stdout (the fields then go to\n"
    "        stderr)\n"
    "  write CTX_ID START COUNT FILE [--sector-size S] [--data-offset OFF]\n"
    "        write COUNT sectors from FILE, which must hold COUNT x S bytes; without\n"
    "        S, its size / COUNT must be 512 or 4096. OFF: where the data lies in\n"
    "        the shared buffer (default 4096)\n"
    "  partition [--version V] [--dev-id D]   the partition request (0x404)\n"
    "\n"
    "options:\n"
    "  --listener-id N   listener to talk to (default $GPTL_LISTENER_ID, else 100)\n"
    "  --timeout MS      how long to wait for the listener and for an answer\n"
    "                    (default 5000)\n"
    "  -h, --help        this text\n"
    "\n"
    "Numbers are decimal or 0x-hex. Exit status: 0 when the answer's status is 0,\n"
    "1 when it is not, 2 on bad usage, 3 when no answer came. The channel's\n"
    "socket directory is $TROVIX_SOCKET_DIR (default /run/trovix).\n";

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

int connect_to(uint32_t id, int timeout_ms, Session *out) {
    const int rc = trovix_secure_connect(id, timeout_ms, &out->s);
    if (rc == 0) return 0;
    char sock[TROVIX_SECURE_PATH_MAX];
    struct stat st;
    if (rc == -ETIMEDOUT && trovix_secure_socket_path(id, sock, sizeof sock) == 0 &&
        stat(sock, &st) != 0)
        fprintf(stderr,
                "gptl_client: no listener %u is registered (no %s): start gpt_listenerd %u, or "
                "gptl_sim, first\n",
                id, sock, id);
    else if (rc == -ETIMEDOUT)
        fprintf(stderr,
                "gptl_client: listener %u did not take the connection within %d ms (busy with "
                "another client, or its daemon is stuck); try again or raise --timeout\n",
                id, timeout_ms);
    else
        fprintf(stderr, "gptl_client: cannot connect to listener %u: %s\n", id, strerror(-rc));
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

int do_lookup(const Options &o) {
    if (o.args.size() != 1) return bad_usage("lookup takes one TYPE_GUID");
    uint8_t guid[16];
    if (!gptl_tools::parse_guid(o.args[0], guid))
        return bad_usage(std::string("malformed GUID '") + o.args[0] +
                         "': expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx of hex digits");
    Session s;
    if (int rc = connect_to(o.listener, o.timeout_ms, &s); rc != 0) return rc;
    uint8_t *b = s.buf();
    memset(b, 0, sizeof(gpt_msg_lookup_req));
    store_le32(b + offsetof(gpt_msg_lookup_req, cmd), GPT_CMD_INIT);
    store_le32(b + offsetof(gpt_msg_lookup_req, version), o.version);
    memcpy(b + offsetof(gpt_msg_lookup_req, guid), guid, sizeof guid);
    const uint8_t *r;
    uint32_t len;
    if (int rc = call(s, sizeof(gpt_msg_lookup_req), o.timeout_ms, &r, &len); rc != 0) return rc;
    if (short_answer(len, GPT_MSG_LOOKUP_RSP_V1_LEN)) return kNoAnswer;
    const bool v2 = load_le32(r + offsetof(gpt_msg_lookup_rsp, version)) == 2;
    if (v2 && short_answer(len, GPT_MSG_LOOKUP_RSP_V2_LEN)) return kNoAnswer;
    const uint32_t status = load_le32(r + offsetof(gpt_msg_lookup_rsp, status));
    printf("cmd=0x%x version=%u status=%s num_sectors=%u buf_size=0x%x ctx_id=0x%x",
           load_le32(r + offsetof(gpt_msg_lookup_rsp, cmd)),
           load_le32(r + offsetof(gpt_msg_lookup_rsp, version)), status_text(status).c_str(),
           load_le32(r + offsetof(gpt_msg_lookup_rsp, num_sectors)),
           load_le32(r + offsetof(gpt_msg_lookup_rsp, buf_size)),
           load_le32(r + offsetof(gpt_msg_lookup_rsp, ctx_id)));
    if (v2) {
        bool zero = true;
        for (size_t i = offsetof(gpt_msg_lookup_rsp, reserved); i < sizeof(gpt_msg_lookup_rsp); ++i)
            zero = zero && r[i] == 0;
        printf(" sector_size=%u reserved=%s",
               load_le32(r + offsetof(gpt_msg_lookup_rsp, sector_size)), zero ? "zero" : "NONZERO");
    }
    printf(" rsp_len=%u\n", len);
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

// A read or write as the command line gives it, checked before any
// connection is made.
struct Transfer {
    bool is_write = false;
    uint32_t ctx = 0, start = 0, count = 0;
    std::vector<uint8_t> data;  // write: COUNT sectors from FILE
    gptl::UniqueFd out;         // read with -o: the file; else the data goes to stdout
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
        if (o.out_file == nullptr) return 0;
        t->out.reset(open(o.out_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!t->out.ok()) {
            fprintf(stderr, "gptl_client: cannot create %s: %s\n", o.out_file, strerror(errno));
            return kUsageError;
        }
        return 0;
    }
    const char *path = o.args[3];
    if (int rc = load_file(path, &t->data); rc != 0) return rc;
    const std::vector<uint8_t> &data = t->data;
    const uint32_t count = t->count;
    uint32_t ss = o.sector_size;
    if (ss == 0 && count != 0 && data.size() % count == 0 &&
        (data.size() / count == 512 || data.size() / count == 4096))
        ss = static_cast<uint32_t>(data.size() / count);
    if (ss == 0 || static_cast<uint64_t>(count) * ss != data.size())
        return bad_usage(std::string(path) + " holds " + std::to_string(data.size()) +
                         " bytes, not COUNT sectors" +
                         (o.sector_size != 0 ? " of --sector-size bytes"
                                             : " of 512 or 4096 bytes (or pass --sector-size)"));
    if (o.data_offset < sizeof(gpt_msg_transfer_req) || o.data_offset > GPT_LISTENER_BUF_SIZE ||
        data.size() > GPT_LISTENER_BUF_SIZE - o.data_offset)
        return bad_usage("the data does not fit in the shared buffer at --data-offset " +
                         std::to_string(o.data_offset) + " (24 .. 0x81000 - its size)");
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

// Prints the answer's fields and hands a read's data to its file or stdout.
int print_transfer(const Session &s, const Transfer &t, const uint8_t *r) {
    const int out_fd = t.out.ok() ? t.out.get() : STDOUT_FILENO;
    // Data on stdout leaves stdout to it.
    FILE *fields = !t.is_write && !t.out.ok() ? stderr : stdout;
    const uint32_t status = load_le32(r + offsetof(gpt_msg_transfer_rsp, status));
    const uint32_t nbytes = load_le32(r + offsetof(gpt_msg_transfer_rsp, num_bytes));
    fprintf(fields, "cmd=0x%x ctx_id=0x%x status=%s num_bytes=%u rsp_len=%u\n",
            load_le32(r + offsetof(gpt_msg_transfer_rsp, cmd)),
            load_le32(r + offsetof(gpt_msg_transfer_rsp, ctx_id)), status_text(status).c_str(),
            nbytes, load_le32(r + offsetof(gpt_msg_transfer_rsp, rsp_len)));
    if (!t.is_write && status == 0) {
        // The data follows the answer in the shared buffer.
        const uint8_t *b = s.buf();
        if (r != b || nbytes > s.size() - GPT_MSG_READ_DATA_OFFSET) {
            fprintf(stderr, "gptl_client: num_bytes %u does not fit the shared buffer\n", nbytes);
            return kNoAnswer;
        }
        if (!write_all(out_fd, b + GPT_MSG_READ_DATA_OFFSET, nbytes)) {
            fprintf(stderr, "gptl_client: cannot write the data: %s\n", strerror(errno));
            return kNoAnswer;
        }
    }
    return status == 0 ? 0 : kStatusNonZero;
}

int do_transfer(const Options &o, bool is_write) {
    Transfer t;
    t.is_write = is_write;
    if (int rc = load_transfer(o, &t); rc != 0) return rc;
    Session s;
    if (int rc = connect_to(o.listener, o.timeout_ms, &s); rc != 0) return rc;
    const uint8_t *r;
    uint32_t len;
    if (int rc = request_transfer(s, o, t, &r, &len); rc != 0) return rc;
    return print_transfer(s, t, r);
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
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    if (const char *env = getenv("GPTL_LISTENER_ID"); env != nullptr && *env != '\0' &&
                                                       !parse_u32(env, &o.listener))
        return bad_usage("GPTL_LISTENER_ID must be a number");
    opterr = 0;
    // '-' keeps operands in order, so options may follow the command.
    for (int c; (c = getopt_long(argc, argv, "-o:h", kOptions, nullptr)) != -1;) {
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
