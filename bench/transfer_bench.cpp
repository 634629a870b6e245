// gpt_read/gpt_write against the floor (the design's syscalls for one
// request, done directly) and against pread/pwrite on a descriptor kept
// open, on eMMC (block node) and UFS (bsg node through the emulator, whose
// SG_IO the floor pays too); on UFS also the floor with the bsg folder
// listed by getdents64 instead of readdir. All run in every iteration, in
// rotated order, into the same buffer; the counters are medians and their
// ratios.
#include <string.h>

#include "bench_common.h"
#include "gpt_listener.h"

namespace {

using namespace gptl::bench;

template <Media kMedia, bool kWrite>
void BM_Transfer(benchmark::State &state) {
    World w;
    const uint32_t ctx_id = discovered_world_or_skip(state, kMedia, &w);
    if (ctx_id == GPT_CTX_ID_NONE) return;
    set_log_mode(LogMode::kDrop);
    const auto sectors = static_cast<uint32_t>(state.range(0));
    AlignedBuf buf(size_t{sectors} * w.sector_size);
    memset(buf.data, 0x5a, size_t{sectors} * w.sector_size);
    KeptOpen kept(w, kWrite);
    if (!kept.ok()) {
        state.SkipWithError("cannot open the block node");
        return;
    }

    Samples lib, floor, pread, getdents;
    uint64_t lib_allocs = 0, floor_allocs = 0, getdents_allocs = 0, lines = 0;
    bool ok = true;
    auto timed = [&](Samples &s, uint64_t *allocs, auto &&op) {
        const uint64_t a0 = allocations();
        const auto t0 = Clock::now();
        const bool r = op();
        const auto t1 = Clock::now();
        if (allocs != nullptr) *allocs += allocations() - a0;
        s.add(seconds(t0, t1));
        ok = ok && r;
        return seconds(t0, t1);
    };
    double lib_s = 0;
    std::vector<std::function<void()>> steps = {
        [&] {
            const uint64_t l0 = log_lines();
            lib_s = timed(lib, &lib_allocs, [&] {
                uint32_t out = 0;
                return (kWrite ? gpt_write(ctx_id, 0, sectors, buf.data, &out)
                               : gpt_read(ctx_id, 0, sectors, buf.data, &out)) == 0;
            });
            lines += log_lines() - l0;
        },
        [&] {
            timed(floor, &floor_allocs,
                  [&] { return floor_transfer(w, kWrite, buf.data, sectors); });
        },
        [&] { timed(pread, nullptr, [&] { return kept.transfer(buf.data, sectors); }); },
    };
    if (kMedia == Media::kUfs)
        steps.push_back([&] {
            timed(getdents, &getdents_allocs,
                  [&] { return floor_transfer(w, kWrite, buf.data, sectors, Listing::kGetdents); });
        });
    const uint64_t i = run_rotated(state, w, steps, ok, lib_s);
    if (!ok) {
        state.SkipWithError("a transfer failed");
        return;
    }
    const double n = static_cast<double>(i);
    const double l = lib.median(), f = floor.median(), p = pread.median();
    state.SetBytesProcessed(static_cast<int64_t>(i * sectors * w.sector_size));
    state.counters["lib_us"] = l * 1e6;
    state.counters["floor_us"] = f * 1e6;
    state.counters["pread_us"] = p * 1e6;
    state.counters["lib_per_floor"] = l / f;
    state.counters["lib_per_pread"] = l / p;
    state.counters["floor_per_pread"] = f / p;
    state.counters["lib_allocs"] = static_cast<double>(lib_allocs) / n;
    state.counters["floor_allocs"] = static_cast<double>(floor_allocs) / n;
    state.counters["log_lines"] = static_cast<double>(lines) / n;
    if (kMedia == Media::kUfs) {
        const double g = getdents.median();
        state.counters["floor_getdents_us"] = g * 1e6;
        state.counters["floor_per_getdents"] = f / g;
        state.counters["floor_getdents_allocs"] = static_cast<double>(getdents_allocs) / n;
    }
}

#define GPTL_TRANSFER(name, media, write) \
    BENCHMARK_TEMPLATE(BM_Transfer, media, write)->Name(name)->Apply(request_sizes)

GPTL_TRANSFER("emmc_read", Media::kEmmc, false);
GPTL_TRANSFER("emmc_write", Media::kEmmc, true);
GPTL_TRANSFER("ufs_read", Media::kUfs, false);
GPTL_TRANSFER("ufs_write", Media::kUfs, true);

}  // namespace

int main(int argc, char **argv) { return run_main(argc, argv); }
