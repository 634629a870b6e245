// The listener path in process: requests handed to the library's dispatch
// thread by a scripted channel, timed from the receive that hands a request
// over to the receive that asks for the next, against the floor with the
// same data address in the shared buffer (offset 20 for a read; data_offset
// for a write) and the floor at the other alignment beside it. The request
// runs twice per iteration: with a logger that drops each line and with one
// that formats it.
#include <string.h>

#include <thread>

#include "bench_common.h"
#include "gpt_listener.h"
#include "scripted_channel.h"

namespace {

using namespace gptl::bench;

constexpr uint32_t kListenerId = 7;
constexpr uint32_t kReadDataOffset = 20;     // fixed by the message layout
constexpr uint32_t kWriteDataOffset = 4096;  // the secure side's choice

// The floor served the way the dispatch thread serves a request: by a
// thread of its own that a semaphore wakes, timed from its wake-up to its
// next wait. A thread just switched in finds colder caches than one that
// kept running; this floor pays that as the listener does.
class WokenFloor {
  public:
    WokenFloor() {
        sem_init(&go_, 0, 0);
        sem_init(&done_, 0, 0);
        thread_ = std::thread([this] { loop(); });
    }
    ~WokenFloor() {
        job_ = nullptr;
        sem_post(&go_);
        thread_.join();
    }
    WokenFloor(const WokenFloor &) = delete;
    WokenFloor &operator=(const WokenFloor &) = delete;
    // Runs `job` on the thread; its seconds, or -1 when the thread is stuck.
    double run(const std::function<bool()> &job, bool *ok) {
        job_ = &job;
        sem_post(&go_);
        if (!timed_wait(&done_)) {
            *ok = false;
            return -1;
        }
        *ok = *ok && result_;
        return seconds_;
    }

  private:
    void loop() {
        for (;;) {
            // Jobs come one per iteration; a long pause means the benchmark
            // is gone or stuck, and the thread ends.
            if (!timed_wait(&go_) || job_ == nullptr) return;
            const auto t0 = Clock::now();
            result_ = (*job_)();
            seconds_ = seconds(t0, Clock::now());
            sem_post(&done_);
        }
    }
    sem_t go_, done_;
    const std::function<bool()> *job_ = nullptr;
    bool result_ = false;
    double seconds_ = 0;
    std::thread thread_;
};

template <Media kMedia, bool kWrite>
void BM_Listener(benchmark::State &state) {
    World w;
    const uint32_t ctx_id = discovered_world_or_skip(state, kMedia, &w);
    if (ctx_id == GPT_CTX_ID_NONE) return;
    if (gpt_start(kListenerId) != 0 || !channel::wait_first_receive()) {
        state.SkipWithError("the dispatch thread did not start");
        gpt_close();
        return;
    }
    const auto sectors = static_cast<uint32_t>(state.range(0));
    const size_t bytes = size_t{sectors} * w.sector_size;
    uint8_t *shared = channel::buffer();
    // The floor beside: into an aligned buffer for a read, from offset 20 for
    // a write.
    AlignedBuf other(bytes + kReadDataOffset);
    uint8_t *same = shared + (kWrite ? kWriteDataOffset : kReadDataOffset);
    uint8_t *beside = kWrite ? other.data + kReadDataOffset : other.data;
    memset(shared, 0x5a, GPT_LISTENER_BUF_SIZE);
    memset(other.data, 0x5a, bytes + kReadDataOffset);

    WokenFloor woken;
    const std::function<bool()> floor_job = [&] {
        return floor_transfer(w, kWrite, same, sectors);
    };
    Samples listener, listener_format, floor_same, floor_beside, floor_woken;
    uint64_t allocs = 0, lines = 0;
    bool ok = true;
    double listener_s = 0;
    auto request = [&](LogMode log, Samples &out) {
        put_le32(shared + 0, kWrite ? GPT_CMD_WRITE : GPT_CMD_READ);
        put_le32(shared + 4, ctx_id);
        put_le32(shared + 8, 0);
        put_le32(shared + 12, sectors);
        put_le32(shared + 20, kWriteDataOffset);
        set_log_mode(log);
        const uint64_t l0 = log_lines();
        channel::Served r = channel::serve();
        lines += log_lines() - l0;
        set_log_mode(LogMode::kDrop);
        ok = ok && r.ok && r.response_len == 20 && get_le32(shared + 8) == 0;
        out.add(r.seconds);
        allocs += r.allocations;
        return r.seconds;
    };
    const std::vector<std::function<void()>> steps = {
        [&] { listener_s = request(LogMode::kDrop, listener); },
        [&] { request(LogMode::kFormat, listener_format); },
        [&] {
            const auto t0 = Clock::now();
            ok = floor_transfer(w, kWrite, same, sectors) && ok;
            floor_same.add(seconds(t0, Clock::now()));
        },
        [&] {
            const auto t0 = Clock::now();
            ok = floor_transfer(w, kWrite, beside, sectors) && ok;
            floor_beside.add(seconds(t0, Clock::now()));
        },
        [&] { floor_woken.add(woken.run(floor_job, &ok)); },
    };
    const uint64_t i = run_rotated(state, w, steps, ok, listener_s);
    gpt_close();
    if (!ok) {
        state.SkipWithError("a request failed");
        return;
    }
    // Two requests per iteration.
    const double n = 2.0 * static_cast<double>(i);
    const double l = listener.median(), lf = listener_format.median(), f = floor_same.median(),
                 b = floor_beside.median(), fw = floor_woken.median();
    state.SetBytesProcessed(static_cast<int64_t>(i * bytes));
    state.counters["listener_us"] = l * 1e6;
    state.counters["listener_format_us"] = lf * 1e6;
    state.counters["format_per_drop"] = lf / l;
    state.counters["listener_format_per_floor"] = lf / f;
    state.counters["floor_us"] = f * 1e6;
    state.counters[kWrite ? "floor_src20_us" : "floor_aligned_us"] = b * 1e6;
    state.counters["floor_woken_us"] = fw * 1e6;
    state.counters["listener_per_floor"] = l / f;
    state.counters["listener_per_woken_floor"] = l / fw;
    state.counters[kWrite ? "floor_per_src20" : "floor20_per_aligned"] = f / b;
    state.counters["allocs"] = static_cast<double>(allocs) / n;
    state.counters["log_lines"] = static_cast<double>(lines) / n;
}

BENCHMARK_TEMPLATE(BM_Listener, Media::kEmmc, false)
    ->Name("listener_emmc_read")
    ->Apply(request_sizes);
BENCHMARK_TEMPLATE(BM_Listener, Media::kEmmc, true)
    ->Name("listener_emmc_write")
    ->Apply(request_sizes);
BENCHMARK_TEMPLATE(BM_Listener, Media::kUfs, false)
    ->Name("listener_ufs_read")
    ->Apply(request_sizes);
BENCHMARK_TEMPLATE(BM_Listener, Media::kUfs, true)
    ->Name("listener_ufs_write")
    ->Apply(request_sizes);

// What the destination's alignment alone costs: the floor of a 128-sector
// eMMC read (512 KiB, the largest a UFS read can be) into a page-aligned
// buffer and at `offset` bytes past it, interleaved.
void BM_FloorOffset(benchmark::State &state) {
    World w;
    if (!make_world_or_skip(state, Media::kEmmc, &w)) return;
    constexpr uint32_t kSectors = 1024;  // 512 KiB of 512-byte sectors
    const auto offset = static_cast<size_t>(state.range(0));
    AlignedBuf buf(size_t{kSectors} * w.sector_size + 4096);
    Samples aligned, at_offset;
    bool ok = true;
    double offset_s = 0;
    const std::vector<std::function<void()>> steps = {
        [&] {
            const auto t0 = Clock::now();
            ok = floor_transfer(w, false, buf.data, kSectors) && ok;
            aligned.add(seconds(t0, Clock::now()));
        },
        [&] {
            const auto t0 = Clock::now();
            ok = floor_transfer(w, false, buf.data + offset, kSectors) && ok;
            offset_s = seconds(t0, Clock::now());
            at_offset.add(offset_s);
        },
    };
    run_rotated(state, w, steps, ok, offset_s);
    if (!ok) {
        state.SkipWithError("a read failed");
        return;
    }
    state.counters["aligned_us"] = aligned.median() * 1e6;
    state.counters["offset_us"] = at_offset.median() * 1e6;
    state.counters["offset_per_aligned"] = at_offset.median() / aligned.median();
}
BENCHMARK(BM_FloorOffset)
    ->Name("floor_read_512k_at_offset")
    ->Arg(0)
    ->Arg(8)
    ->Arg(16)
    ->Arg(20)
    ->Arg(32)
    ->Arg(64)
    ->Arg(2048)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return run_main(argc, argv); }
