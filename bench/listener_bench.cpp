// The listener path in process: requests handed to the library's dispatch
// thread by a scripted channel, timed from the receive that hands a request
// over to the receive that asks for the next, against the floor with the
// same data address in the shared buffer (offset 20 for a read; data_offset
// for a write) and the floor at the other alignment beside it. Run with a
// logger that drops each line and with one that formats it.
#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <time.h>

#include <thread>

#include "bench_common.h"
#include "gpt_listener.h"
#include "scripted_channel.h"

namespace {

using namespace gptl::bench;

constexpr uint32_t kListenerId = 7;
constexpr uint32_t kReadDataOffset = 20;   // fixed by the message layout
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
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 20;
        while (sem_timedwait(&done_, &deadline) != 0)
            if (errno != EINTR) {
                *ok = false;
                return -1;
            }
        *ok = *ok && result_;
        return seconds_;
    }

  private:
    void loop() {
        for (;;) {
            while (sem_wait(&go_) != 0) {
            }
            if (job_ == nullptr) return;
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

template <Media kMedia, bool kWrite, LogMode kLog>
void BM_Listener(benchmark::State &state) {
    World w;
    const uint32_t ctx_id = discovered_world_or_skip(state, kMedia, &w);
    if (ctx_id == GPT_CTX_ID_NONE) return;
    set_log_mode(kLog);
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
    const std::function<bool()> floor_job = [&] { return floor_transfer(w, kWrite, same, sectors); };
    Samples listener, floor_same, floor_beside, floor_woken;
    uint64_t allocs = 0, lines = 0;
    bool ok = true;
    double listener_s = 0;
    const std::vector<std::function<void()>> steps = {
        [&] {
            put_le32(shared + 0, kWrite ? GPT_CMD_WRITE : GPT_CMD_READ);
            put_le32(shared + 4, ctx_id);
            put_le32(shared + 8, 0);
            put_le32(shared + 12, sectors);
            put_le32(shared + 20, kWriteDataOffset);
            const uint64_t l0 = log_lines();
            channel::Served r = channel::serve();
            lines += log_lines() - l0;
            ok = ok && r.ok && r.response_len == 20 && get_le32(shared + 8) == 0;
            listener_s = r.seconds;
            listener.add(r.seconds);
            allocs += r.allocations;
        },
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
    const double n = static_cast<double>(i);
    const double l = listener.median(), f = floor_same.median(), b = floor_beside.median(),
                 fw = floor_woken.median();
    state.SetBytesProcessed(static_cast<int64_t>(i * bytes));
    state.counters["listener_us"] = l * 1e6;
    state.counters["floor_us"] = f * 1e6;
    state.counters[kWrite ? "floor_src20_us" : "floor_aligned_us"] = b * 1e6;
    state.counters["floor_woken_us"] = fw * 1e6;
    state.counters["listener_per_floor"] = l / f;
    state.counters["listener_per_woken_floor"] = l / fw;
    state.counters[kWrite ? "floor_per_src20" : "floor20_per_aligned"] = f / b;
    state.counters["allocs"] = static_cast<double>(allocs) / n;
    state.counters["log_lines"] = static_cast<double>(lines) / n;
}

#define GPTL_LISTENER(name, media, write, log)              \
    BENCHMARK_TEMPLATE(BM_Listener, media, write, log)      \
        ->Name(name)                                        \
        ->Apply(request_sizes)

GPTL_LISTENER("listener_emmc_read/drop", Media::kEmmc, false, LogMode::kDrop);
GPTL_LISTENER("listener_emmc_write/drop", Media::kEmmc, true, LogMode::kDrop);
GPTL_LISTENER("listener_ufs_read/drop", Media::kUfs, false, LogMode::kDrop);
GPTL_LISTENER("listener_ufs_write/drop", Media::kUfs, true, LogMode::kDrop);
GPTL_LISTENER("listener_emmc_read/format", Media::kEmmc, false, LogMode::kFormat);
GPTL_LISTENER("listener_emmc_write/format", Media::kEmmc, true, LogMode::kFormat);
GPTL_LISTENER("listener_ufs_read/format", Media::kUfs, false, LogMode::kFormat);
GPTL_LISTENER("listener_ufs_write/format", Media::kUfs, true, LogMode::kFormat);

}  // namespace

int main(int argc, char **argv) { return run_main(argc, argv); }
