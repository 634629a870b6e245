// What every benchmark binary shares: a counting allocator, the logger the
// library logs to, medians of interleaved samples, the sandboxed disk with
// one partition, and the floor -- the syscalls the design prescribes for one
// request, done directly.
//
// Each binary compiles bench_common.cpp itself, so that its malloc is the
// one the process uses. The library's calls to __android_log_print are
// wrapped (-Wl,--wrap) to the logger here, in place of the tests' capture.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpt_listener.h"
#include "test_support.h"

namespace gptl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A wait longer than this means a thread of the benchmark is stuck; the
// benchmark then fails instead of hanging.
inline constexpr int kWaitSeconds = 20;
// sem_wait for at most kWaitSeconds (EINTR retried); false on timeout.
bool timed_wait(sem_t *sem);

// Number of heap allocations (malloc, calloc, realloc, the aligned ones, and
// operator new through them) made by any thread since the process started.
uint64_t allocations();

// Drop: the line is discarded at once. Format: the line is formatted into a
// 1 KiB stack buffer, as liblog does before it hands it to the log daemon.
enum class LogMode { kDrop, kFormat };
void set_log_mode(LogMode mode);
// Lines the library logged since the process started.
uint64_t log_lines();

// Samples of one quantity in seconds; median() sorts a copy.
class Samples {
  public:
    Samples() { v_.reserve(1 << 16); }
    void add(double s) { v_.push_back(s); }
    double median() const;
    size_t size() const { return v_.size(); }

  private:
    std::vector<double> v_;
};

// Runs the steps of one iteration (at most 8) in an order that changes with
// the iteration number through every permutation, so that none always runs
// first or after the same neighbour and pays for the state another left
// behind.
void rotate(uint64_t iteration, const std::vector<std::function<void()>> &steps);

enum class Media { kEmmc, kUfs };

// A sandbox with one disk of the medium and one partition over most of it,
// and the paths the floor uses. The registry is zeroed; discovery is the
// caller's (gpt_init, or the daemon).
struct World {
    std::unique_ptr<gptl::test::Sandbox> sandbox;
    Media media = Media::kEmmc;
    gptl::test::Disk *disk = nullptr;
    uint32_t sector_size = 0;
    uint64_t part_first_lba = 0;  // absolute LBA of the partition's sector 0
    std::string block_node;       // /dev/block/<disk>
    std::string bsg_dir;          // /sys/block/<disk>/device/bsg (UFS)
    std::string bsg_node;         // /dev/0:0:0:0 (UFS)
};
// The partition's type GUID, text form.
extern const char kPartitionType[];
// Throws (the sandbox's errors) when it cannot be built.
World make_world(Media m, uint64_t disk_bytes = 16ull << 20);
// make_world, or false with the benchmark skipped and the reason given.
bool make_world_or_skip(benchmark::State &state, Media m, World *w);
// make_world, then discovery and the lookup of kPartitionType in process:
// the handle, or GPT_CTX_ID_NONE with the benchmark skipped. Inline: only
// the binaries that link the library use it.
inline uint32_t discovered_world_or_skip(benchmark::State &state, Media m, World *w) {
    if (!make_world_or_skip(state, m, w)) return GPT_CTX_ID_NONE;
    gpt_part_info info{};
    auto g = gptl::test::guid(kPartitionType);
    memcpy(info.guid, g.data(), g.size());
    if (gpt_init(&info) == 0) return info.ctx_id;
    state.SkipWithError("discovery found no partition");
    return GPT_CTX_ID_NONE;
}

// Little-endian words of the listener messages.
inline void put_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline uint32_t get_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// The emulator keeps a record of every command (the last 4096, dropping the
// oldest by moving all the others). Forgetting them now and then, outside
// the timed parts, keeps that cost out of both the library's and the
// floor's figures. No-op on eMMC.
void trim_emulator_records(const World &w);

// How the UFS floor lists the bsg folder: with the directory calls the
// library must use (opendir, readdir, closedir: the floor the design
// imposes), or with getdents64 on a plain descriptor, which shows what those
// calls cost on this libc.
enum class Listing { kReaddir, kGetdents };

// The floor of one transfer of `bytes` at absolute byte offset `offset`
// (eMMC, and UFS's fallback) or at `lba` (UFS): true when it moved all bytes.
//   block: open the node (O_RDONLY, or O_RDWR|O_SYNC), lseek, read/write, close.
//   UFS:   list the bsg folder (see Listing), open the bsg node O_RDWR|O_SYNC,
//          one SG_IO with READ(10)/WRITE(10)+FUA, close.
bool floor_transfer(const World &w, bool write, void *buf, uint32_t sectors,
                    Listing listing = Listing::kReaddir);

// The benchmark loop: the steps in rotated order once per iteration, whose
// time is `iteration_s` as the steps leave it, and the emulator's records
// trimmed every 1024 iterations. Stops early once `ok` turns false. Returns
// the iterations run.
uint64_t run_rotated(benchmark::State &state, const World &w,
                     const std::vector<std::function<void()>> &steps, const bool &ok,
                     const double &iteration_s);

// The request sizes of the transfer benchmarks (1, 8, 32 and 128 sectors),
// manual time in microseconds; for ->Apply.
void request_sizes(benchmark::internal::Benchmark *b);

// pread/pwrite on a descriptor kept open (the disk's block node, O_RDONLY
// for reads, O_RDWR|O_SYNC for writes): what a caller pays without the
// design's rules.
class KeptOpen {
  public:
    KeptOpen(const World &w, bool write);
    ~KeptOpen();
    KeptOpen(const KeptOpen &) = delete;
    KeptOpen &operator=(const KeptOpen &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool transfer(void *buf, uint32_t sectors);

  private:
    int fd_ = -1;
    bool write_;
    uint32_t sector_size_;
    off_t offset_;
};

// A zeroed buffer of `bytes` on a 4096-byte boundary, freed by the owner.
struct AlignedBuf {
    explicit AlignedBuf(size_t bytes);
    ~AlignedBuf();
    AlignedBuf(const AlignedBuf &) = delete;
    AlignedBuf &operator=(const AlignedBuf &) = delete;
    uint8_t *data;
};

// Main of a benchmark binary: private mount namespace, Google Benchmark
// (with the load average at start in its context, and at the end on
// stderr), then `before_exit` while the namespace still stands. With `pin`,
// the process runs on the CPU it started on, and so do the threads it
// starts: a request handed to another thread then finds the caches and the
// clock speed the floor found.
int run_main(int argc, char **argv, const std::function<void()> &before_exit = {}, bool pin = true);

}  // namespace gptl::bench
