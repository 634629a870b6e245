// gpt_read/gpt_write through the UFS pass-through (emulated) and through the
// block device node, each reported with ratio_vs_raw: library time divided by
// the time of a raw pread/pwrite of the same bytes on the same loop device,
// interleaved in the same iterations so both see the same machine state.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpt_listener.h"
#include "test_support.h"

namespace {

using gptl::test::Sandbox;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr char kType[] = "4D5A8C4C-1F8E-4B67-9C5C-6E0D2B7A1F01";

struct World {
    std::unique_ptr<Sandbox> sandbox;
    uint32_t ctx_id = 0;
    uint32_t sector_size = 0;
    int raw_fd = -1;
    uint64_t part_offset = 0;
};

// One sandboxed disk with one large partition, discovered by the library.
World make_world(bool ufs) {
    World w;
    gptl::test::reset_registry();
    w.sandbox = std::make_unique<Sandbox>();
    auto &disk = ufs ? w.sandbox->add_ufs_disk("sda", kDiskBytes)
                     : w.sandbox->add_emmc_disk("mmcblk0", kDiskBytes);
    ufs ? w.sandbox->boot_ufs() : w.sandbox->boot_emmc();
    w.sector_size = disk.sector_size();
    gptl::test::GptBuilder b(w.sector_size, disk.sectors());
    const uint64_t first = (1u << 20) / w.sector_size;
    b.add(kType, first, disk.sectors() - 64, "bench");
    disk.write_gpt(b);
    gpt_part_info info{};
    auto g = gptl::test::guid(kType);
    memcpy(info.guid, g.data(), g.size());
    if (gpt_init(&info) != 0) return w;
    w.ctx_id = info.ctx_id;
    w.raw_fd = disk.fd();
    w.part_offset = first * w.sector_size;
    return w;
}

template <bool kUfs, bool kWrite>
void BM_Transfer(benchmark::State &state) {
    World w = make_world(kUfs);
    if (w.raw_fd < 0) {
        state.SkipWithError("no sandboxed disk (needs root and loop devices)");
        return;
    }
    const uint32_t sectors = static_cast<uint32_t>(state.range(0));
    const size_t bytes = size_t{sectors} * w.sector_size;
    std::vector<uint8_t> buf(bytes, 0x5a);
    double lib_s = 0, raw_s = 0;
    for (auto _ : state) {
        uint32_t out = 0;
        auto t0 = Clock::now();
        int32_t ret = kWrite ? gpt_write(w.ctx_id, 0, sectors, buf.data(), &out)
                             : gpt_read(w.ctx_id, 0, sectors, buf.data(), &out);
        auto t1 = Clock::now();
        ssize_t raw = kWrite ? pwrite(w.raw_fd, buf.data(), bytes, static_cast<off_t>(w.part_offset))
                             : pread(w.raw_fd, buf.data(), bytes, static_cast<off_t>(w.part_offset));
        if (kWrite) fdatasync(w.raw_fd);  // the library's writes are O_SYNC / FUA
        auto t2 = Clock::now();
        if (ret != 0 || raw != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("transfer failed");
            break;
        }
        lib_s += std::chrono::duration<double>(t1 - t0).count();
        raw_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        gptl::test::clear_logs();  // the capture would otherwise grow with every line
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (raw_s > 0) state.counters["ratio_vs_raw"] = lib_s / raw_s;
}

#define GPTL_BENCH(name, ufs, write) \
    BENCHMARK_TEMPLATE(BM_Transfer, ufs, write)->Name(name)->Arg(1)->Arg(8)->Arg(128)->UseManualTime()

GPTL_BENCH("ufs_read", true, false);
GPTL_BENCH("ufs_write", true, true);
GPTL_BENCH("block_read", false, false);
GPTL_BENCH("block_write", false, true);

}  // namespace

// The library under test logs every transfer; keep the benchmark's output to
// its table.
int main(int argc, char **argv) {
    if (!gptl::test::enter_private_namespace()) {
        fprintf(stderr, "gptl_bench: needs a private mount namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gptl::test::leave_private_namespace();
    return 0;
}
