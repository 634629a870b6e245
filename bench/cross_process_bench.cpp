// Cross process: the host daemon (gpt_listenerd with libgpt_listener.so and
// the stand-in libTrovixAPI, the UFS emulator preloaded on UFS) serves reads
// to a secure-side client in this process. Every iteration times, in rotated
// order, a read through the channel, the floor of the same read into the
// same shared buffer, and an empty round trip (the partition request, which
// touches no storage) that shows what the channel itself adds. The daemon's
// peak resident size (VmHWM) is read after each benchmark.
//
// The daemon logs at debug level to stderr, which goes to /dev/null: one
// write per line, as a device's liblog makes one per line to the log daemon.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "trovix_secure.h"

#include "bench_common.h"
#include "child_process.h"
#include "gpt_listener.h"

extern char **environ;

namespace {

using namespace gptl::bench;

constexpr int kTimeoutMs = 20000;
// The daemon's emulator keeps its last 4096 commands, and past that each
// command moves all of them; fixed iterations keep a UFS run below it
// (4 sizes x 1000 reads, plus discovery's 2).
constexpr int kIterations = 1000;

// gpt_listenerd on the world's disk, and a session to it.
class Daemon {
  public:
    Daemon(const World &w, uint32_t id) : id_(id) {
        const std::string dir = gptl::test::image_dir() + "/trovix";
        mkdir(dir.c_str(), 0700);
        setenv("TROVIX_SOCKET_DIR", dir.c_str(), 1);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        if (w.media == Media::kUfs) {
            env.push_back(std::string("LD_PRELOAD=") + GPTL_EMU_PRELOAD);
            env.push_back("GPTL_UFS_EMU=" + w.bsg_node + "=" + w.block_node + ":4096");
        }
        const std::string id_text = std::to_string(id);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const gptl::UniqueFd ready(fds[0]);
        {
            const gptl::UniqueFd ready_out(fds[1]);
            proc_ = gptl::test::ChildProcess::exec(
                GPTL_DAEMON, {"gpt_listenerd", "--ready-fd", "3", "--log-level", "debug", id_text},
                &env, [&] {
                    const int null = open("/dev/null", O_WRONLY);
                    // The ready pipe becomes descriptor 3, without O_CLOEXEC.
                    return dup2(null, 1) >= 0 && dup2(null, 2) >= 0 &&
                           dup2(ready_out.get(), 3) >= 0;
                });
        }
        char text[8] = {};
        pollfd p{ready.get(), POLLIN, 0};
        const bool came = proc_.started() && poll(&p, 1, kTimeoutMs) == 1 &&
                          read(ready.get(), text, sizeof text - 1) > 0 &&
                          strcmp(text, "READY\n") == 0;
        if (came && trovix_secure_connect(id_, kTimeoutMs, &session_) != 0) session_ = nullptr;
    }
    ~Daemon() {
        trovix_secure_disconnect(session_);
        proc_.stop(10000);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ok() const { return session_ != nullptr; }
    uint8_t *buffer() const { return static_cast<uint8_t *>(trovix_secure_buffer(session_)); }
    // Sends the request at the buffer's start; the answer, or null.
    const uint8_t *call(uint32_t req_len, uint32_t *rsp_len) {
        const void *rsp = nullptr;
        return trovix_secure_call(session_, req_len, kTimeoutMs, &rsp, rsp_len) == 0
                   ? static_cast<const uint8_t *>(rsp)
                   : nullptr;
    }
    // VmHWM of the daemon in KiB, or -1.
    double peak_rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(proc_.pid()) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
        return -1;
    }

  private:
    uint32_t id_;
    gptl::test::ChildProcess proc_;
    trovix_session *session_ = nullptr;
};

// One world and daemon per medium, kept across the sizes so that the peak
// resident size covers the whole run; replaced when the medium changes.
struct Setup {
    World world;
    std::unique_ptr<Daemon> daemon;
    uint32_t ctx_id = GPT_CTX_ID_NONE;
};
std::unique_ptr<Setup> g_setup;

Setup *setup_for(benchmark::State &state, Media m) {
    if (g_setup && g_setup->world.media == m) return g_setup.get();
    g_setup.reset();
    auto s = std::make_unique<Setup>();
    if (!make_world_or_skip(state, m, &s->world)) return nullptr;
    s->daemon = std::make_unique<Daemon>(s->world, 4000 + static_cast<uint32_t>(getpid() % 1000));
    if (!s->daemon->ok()) {
        state.SkipWithError("the daemon did not come up");
        return nullptr;
    }
    // The handle, from a lookup over the channel.
    uint8_t *buf = s->daemon->buffer();
    memset(buf, 0, 28);
    put_le32(buf, GPT_CMD_INIT);
    put_le32(buf + 4, 2);
    auto g = gptl::test::guid(kPartitionType);
    memcpy(buf + 12, g.data(), g.size());
    uint32_t len = 0;
    const uint8_t *rsp = s->daemon->call(28, &len);
    if (rsp == nullptr || len != 44 || get_le32(rsp + 8) != 0) {
        state.SkipWithError("the lookup over the channel failed");
        return nullptr;
    }
    s->ctx_id = get_le32(rsp + 20);
    g_setup = std::move(s);
    return g_setup.get();
}

template <Media kMedia>
void BM_CrossProcess(benchmark::State &state) {
    Setup *s = setup_for(state, kMedia);
    if (s == nullptr) return;
    const auto sectors = static_cast<uint32_t>(state.range(0));
    const World &w = s->world;
    Daemon &d = *s->daemon;
    uint8_t *buf = d.buffer();

    Samples cross, floor, empty;
    bool ok = true;
    double cross_s = 0;
    auto round_trip = [&](Samples &out, bool read) {
        memset(buf, 0, 24);
        put_le32(buf, read ? GPT_CMD_READ : GPT_CMD_PARTITION_REQ);
        put_le32(buf + 4, read ? s->ctx_id : 1);
        put_le32(buf + 12, sectors);
        uint32_t len = 0;
        const auto t0 = Clock::now();
        const uint8_t *rsp = d.call(read ? 16 : 12, &len);
        const double t = seconds(t0, Clock::now());
        ok = ok && rsp != nullptr && len == (read ? 20u : 16u) && get_le32(rsp + 8) == 0;
        out.add(t);
        return t;
    };
    const std::vector<std::function<void()>> steps = {
        [&] { cross_s = round_trip(cross, true); },
        [&] {
            const auto t0 = Clock::now();
            ok = floor_transfer(w, false, buf + 20, sectors) && ok;
            floor.add(seconds(t0, Clock::now()));
        },
        [&] { round_trip(empty, false); },
    };
    const uint64_t i = run_rotated(state, w, steps, ok, cross_s);
    if (!ok) {
        state.SkipWithError("a request failed");
        return;
    }
    const double c = cross.median(), f = floor.median(), e = empty.median();
    state.SetBytesProcessed(static_cast<int64_t>(i * sectors * w.sector_size));
    state.counters["cross_us"] = c * 1e6;
    state.counters["floor_us"] = f * 1e6;
    state.counters["empty_us"] = e * 1e6;
    state.counters["cross_per_floor"] = c / f;
    state.counters["cross_minus_empty_per_floor"] = (c - e) / f;
    state.counters["daemon_peak_rss_kib"] = d.peak_rss_kib();
}

#define GPTL_CROSS(name, media)                \
    BENCHMARK_TEMPLATE(BM_CrossProcess, media) \
        ->Name(name)                           \
        ->Iterations(kIterations)              \
        ->Apply(request_sizes)

GPTL_CROSS("cross_ufs_read", Media::kUfs);
GPTL_CROSS("cross_emmc_read", Media::kEmmc);

}  // namespace

int main(int argc, char **argv) {
    // Unpinned: client and daemon are two processes, as on a device.
    return run_main(argc, argv, [] { g_setup.reset(); }, false);
}
