// The power-cut workload's secure side, run in the guest of
// scripts/power-cut.sh: looks up the plan's partitions through the listener,
// then issues the plan's writes one at a time. After each answer with status
// 0 it writes the answered count to the marker sector, straight to the disk
// with O_DIRECT and without the listener, so the marker's place in the
// device's record says which writes had been answered by then. The session
// holds each answer (the stand-in's switch) until the marker write has
// returned, so nothing the listener does after an answer can reach the disk
// before that answer's marker.
//
//   gptl_powercut_client PLAN MARKER_DEVICE
//
// Listener id: $GPTL_LISTENER_ID (default 100). Exit 0 when every write was
// answered with status 0, 1 on a refused or failed write, 2 on bad setup.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include "trovix_secure.h"

#include "gpt_listener.h"
#include "gpt_listener_msg.h"
#include "guid.h"
#include "workload.h"

namespace {

using namespace gptl::test::powercut;

constexpr int kTimeoutMs = 60000;

using gptl::test::gpt_layout::load_le32;
using gptl::test::gpt_layout::store_le32;

struct Session {
    trovix_session *s = nullptr;
    ~Session() { trovix_secure_disconnect(s); }
    uint8_t *buf() const { return static_cast<uint8_t *>(trovix_secure_buffer(s)); }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

struct Mapping {
    void *p = MAP_FAILED;
    size_t len = 0;
    ~Mapping() {
        if (p != MAP_FAILED) munmap(p, len);
    }
};

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// Lets the listener go on from its last answer.
bool release(Session &s) {
    if (const int rc = trovix_secure_release(s.s); rc != 0) {
        fprintf(stderr, "gptl_powercut_client: release of an answer: %s\n", strerror(-rc));
        return false;
    }
    return true;
}

// Sends req_len bytes from the buffer's start; the answer, or null.
const uint8_t *call(Session &s, uint32_t req_len, uint32_t want_len, const char *what) {
    const void *rsp = nullptr;
    uint32_t len = 0;
    const int rc = trovix_secure_call(s.s, req_len, kTimeoutMs, &rsp, &len);
    if (rc != 0) {
        fprintf(stderr, "gptl_powercut_client: %s: no answer: %s\n", what, strerror(-rc));
        return nullptr;
    }
    if (len < want_len) {
        fprintf(stderr, "gptl_powercut_client: %s: answer of %u bytes\n", what, len);
        return nullptr;
    }
    return static_cast<const uint8_t *>(rsp);
}

// The shared buffer's pages, first touched here one by one with a page of a
// spacer between them, so that no two neighbouring pages of the buffer are
// neighbours in memory, as in a long-running phone's fragmented memory: a
// largest request at an unaligned offset then needs one segment per page.
// The spacer stays mapped for the session. Returns how many neighbouring
// pairs are still contiguous (from /proc/self/pagemap, as root), or -1 if
// that cannot be read.
long scatter_buffer(uint8_t *b, Mapping *spacer) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t n = (GPT_LISTENER_BUF_SIZE + page - 1) / page;
    spacer->len = n * page;
    spacer->p =
        mmap(nullptr, spacer->len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (spacer->p == MAP_FAILED) return -1;
    madvise(spacer->p, spacer->len, MADV_NOHUGEPAGE);
    for (size_t i = 0; i < n; ++i) {
        b[i * page] = 0;
        static_cast<volatile uint8_t *>(spacer->p)[i * page] = 1;
    }
    Fd pm;
    pm.fd = open("/proc/self/pagemap", O_RDONLY);
    if (pm.fd < 0) return -1;
    long contiguous = 0;
    uint64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t e = 0;
        const auto vpn = (reinterpret_cast<uintptr_t>(b) + i * page) / page;
        if (pread(pm.fd, &e, sizeof e, static_cast<off_t>(vpn * sizeof e)) != sizeof e) return -1;
        const uint64_t frame = e & ((uint64_t{1} << 55) - 1);
        if (frame == 0) return -1;
        if (i > 0 && (frame == prev + 1 || frame + 1 == prev)) ++contiguous;
        prev = frame;
    }
    return contiguous;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gptl_powercut_client PLAN MARKER_DEVICE\n");
        return 2;
    }
    std::string err;
    const std::optional<Plan> plan = load_plan(argv[1], &err);
    if (!plan) {
        fprintf(stderr, "gptl_powercut_client: %s\n", err.c_str());
        return 2;
    }
    const Plan &p = *plan;
    const char *id_env = getenv("GPTL_LISTENER_ID");
    const uint32_t id =
        id_env != nullptr ? static_cast<uint32_t>(strtoul(id_env, nullptr, 10)) : 100;

    Session s;
    if (int rc = trovix_secure_connect(id, kTimeoutMs, &s.s); rc != 0) {
        fprintf(stderr, "gptl_powercut_client: cannot connect to listener %u: %s\n", id,
                strerror(-rc));
        return 2;
    }
    if (int rc = trovix_secure_hold_answers(s.s); rc != 0) {
        fprintf(stderr, "gptl_powercut_client: cannot hold answers: %s\n", strerror(-rc));
        return 2;
    }
    uint8_t *b = s.buf();
    Mapping spacer;
    const long contiguous = scatter_buffer(b, &spacer);
    printf("shared buffer: neighbouring pages contiguous in memory: %ld\n", contiguous);

    std::vector<uint32_t> ctx;
    for (const PlanPart &pp : p.parts) {
        memset(b, 0, sizeof(gpt_msg_lookup_req));
        store_le32(b + offsetof(gpt_msg_lookup_req, cmd), GPT_CMD_INIT);
        store_le32(b + offsetof(gpt_msg_lookup_req, version), 2);
        if (!gptl_tools::parse_guid(pp.type_guid.c_str(), b + offsetof(gpt_msg_lookup_req, guid))) {
            fprintf(stderr, "gptl_powercut_client: bad GUID %s\n", pp.type_guid.c_str());
            return 2;
        }
        const uint8_t *r = call(s, sizeof(gpt_msg_lookup_req), GPT_MSG_LOOKUP_RSP_V2_LEN, "lookup");
        if (r == nullptr || !release(s)) return 2;
        const uint32_t status = load_le32(r + offsetof(gpt_msg_lookup_rsp, status));
        const uint32_t n = load_le32(r + offsetof(gpt_msg_lookup_rsp, num_sectors));
        const uint32_t size = load_le32(r + offsetof(gpt_msg_lookup_rsp, sector_size));
        if (status != 0 || n != pp.sectors || size != p.sector_size) {
            fprintf(stderr,
                    "gptl_powercut_client: lookup of %s: status %d, %u sectors of %u bytes; the "
                    "plan says %llu of %u\n",
                    pp.type_guid.c_str(), static_cast<int32_t>(status), n, size,
                    static_cast<unsigned long long>(pp.sectors), p.sector_size);
            return 2;
        }
        ctx.push_back(load_le32(r + offsetof(gpt_msg_lookup_rsp, ctx_id)));
    }

    Fd marker;
    marker.fd = open(argv[2], O_RDWR | O_DIRECT);
    void *raw = nullptr;
    if (marker.fd < 0 || posix_memalign(&raw, 4096, p.sector_size) != 0) {
        fprintf(stderr, "gptl_powercut_client: cannot open %s for O_DIRECT: %s\n", argv[2],
                strerror(errno));
        return 2;
    }
    const std::unique_ptr<uint8_t, FreeDeleter> mark(static_cast<uint8_t *>(raw));

    // Per LBA, the plan index of the last write of data or zeros to it.
    std::unordered_map<uint64_t, int64_t> last;
    const auto last_writer = [&last](uint64_t lba) {
        const auto it = last.find(lba);
        return it == last.end() ? int64_t{-1} : it->second;
    };
    for (uint64_t i = 0; i < p.writes; ++i) {
        const Write w = plan_write(p, i);
        if (w.data_offset + size_t{w.count} * p.sector_size > GPT_LISTENER_BUF_SIZE) return 2;
        for (uint32_t k = 0; k < w.count; ++k)
            write_sector(b + w.data_offset + size_t{k} * p.sector_size, p, w, k, last_writer);
        if (w.kind != Kind::kSame)
            for (uint32_t k = 0; k < w.count; ++k) last[w.lba + k] = static_cast<int64_t>(i);
        memset(b, 0, sizeof(gpt_msg_transfer_req));
        store_le32(b + offsetof(gpt_msg_transfer_req, cmd), GPT_CMD_WRITE);
        store_le32(b + offsetof(gpt_msg_transfer_req, ctx_id), ctx[w.part]);
        store_le32(b + offsetof(gpt_msg_transfer_req, start_lba), w.start);
        store_le32(b + offsetof(gpt_msg_transfer_req, num_sectors), w.count);
        store_le32(b + offsetof(gpt_msg_transfer_req, data_offset), w.data_offset);
        const uint8_t *r = call(s, sizeof(gpt_msg_transfer_req), GPT_MSG_TRANSFER_RSP_LEN, "write");
        if (r == nullptr) return 1;
        const auto status =
            static_cast<int32_t>(load_le32(r + offsetof(gpt_msg_transfer_rsp, status)));
        if (status != 0) {
            fprintf(stderr,
                    "gptl_powercut_client: write %llu (%u sectors at %u of part %u): status %d\n",
                    static_cast<unsigned long long>(i), w.count, w.start, w.part, status);
            return 1;
        }
        fill_marker(mark.get(), p.sector_size, p.base, i + 1);
        const auto off = static_cast<off_t>(p.marker_lba * p.sector_size);
        if (pwrite(marker.fd, mark.get(), p.sector_size, off) !=
            static_cast<ssize_t>(p.sector_size)) {
            fprintf(stderr, "gptl_powercut_client: marker write failed: %s\n", strerror(errno));
            return 2;
        }
        if (!release(s)) return 2;
    }
    printf("answered %llu\n", static_cast<unsigned long long>(p.writes));
    return 0;
}
