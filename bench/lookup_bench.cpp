// Lookup worst case against a plain scan of the same bytes, and discovery
// of a UFS device of 8 LUNs with 128 partitions each.
//
// Worst case: 32 disks of 256 entries, the one match at the last place the
// search reaches (disk 0 -- disks are searched from the highest index down
// -- entry 255). The plain scan compares the same type GUIDs in the same
// order and nothing else; lookup and scan alternate in rotated order.
#include <string.h>

#include "bench_common.h"
#include "gpt_listener.h"
#include "ufs_emu.h"

namespace {

using namespace gptl::bench;

constexpr char kOtherType[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

void store_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void store_le64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// A complete registry of 32 disks x 256 used entries, as discovery leaves it.
void fill_worst_case_registry(const gptl::test::Guid &target) {
    gptl::test::reset_registry();
    const gptl::test::Guid other = gptl::test::guid(kOtherType);
    gpt.dev_type = GPT_DEV_UFS;
    gpt.sector_size = 4096;
    gpt.num_disks = GPT_MAX_DISKS;
    for (uint32_t d = 0; d < GPT_MAX_DISKS; ++d) {
        gpt_disk &disk = disk_array[d];
        snprintf(disk.name, sizeof disk.name, "sd%c%c", 'a' + d / 26, 'a' + d % 26);
        memcpy(disk.header, "EFI PART", 8);
        store_le32(disk.header + 80, GPT_MAX_ENTRIES);
        for (uint32_t k = 0; k < GPT_MAX_ENTRIES; ++k) {
            uint8_t *e = disk.entries[k];
            const bool match = d == 0 && k == GPT_MAX_ENTRIES - 1;
            memcpy(e, (match ? target : other).data(), 16);
            memset(e + 16, 0x11, 16);  // unique GUID: not zero
            e[16] = static_cast<uint8_t>(d);
            e[17] = static_cast<uint8_t>(k);
            store_le64(e + 32, 64 + k);
            store_le64(e + 40, 64 + k);
        }
    }
    gpt.initialized = 1;
}

// The same entries in the same order, comparing the type GUID only.
__attribute__((noinline)) uint32_t plain_scan(const uint8_t *guid) {
    for (uint32_t d = gpt.num_disks; d-- > 0;)
        for (uint32_t k = 0; k < GPT_MAX_ENTRIES; ++k)
            if (memcmp(disk_array[d].entries[k], guid, 16) == 0) return (d << 16) | k;
    return GPT_CTX_ID_NONE;
}

template <LogMode kLog>
void BM_LookupWorstCase(benchmark::State &state) {
    set_log_mode(kLog);
    const gptl::test::Guid target = gptl::test::guid(kPartitionType);
    fill_worst_case_registry(target);
    constexpr uint32_t kExpected = GPT_MAX_ENTRIES - 1;  // disk 0, entry 255
    Samples lookup, scan;
    uint64_t allocs = 0, lines = 0;
    bool ok = true;
    double lookup_s = 0;
    const std::vector<std::function<void()>> steps = {
        [&] {
            gpt_part_info info{};
            memcpy(info.guid, target.data(), 16);
            const uint64_t a0 = allocations(), l0 = log_lines();
            const auto t0 = Clock::now();
            const int32_t ret = gpt_init(&info);
            const auto t1 = Clock::now();
            allocs += allocations() - a0;
            lines += log_lines() - l0;
            ok = ok && ret == 0 && info.ctx_id == kExpected;
            lookup_s = seconds(t0, t1);
            lookup.add(lookup_s);
        },
        [&] {
            const uint8_t *g = target.data();
            benchmark::DoNotOptimize(g);
            const auto t0 = Clock::now();
            uint32_t ctx = plain_scan(g);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(ctx);
            ok = ok && ctx == kExpected;
            scan.add(seconds(t0, t1));
        },
    };
    uint64_t i = 0;
    for (auto _ : state) {
        rotate(i++, steps);
        if (!ok) {
            state.SkipWithError("the lookup or the scan found the wrong entry");
            return;
        }
        state.SetIterationTime(lookup_s);
    }
    state.counters["lookup_us"] = lookup.median() * 1e6;
    state.counters["scan_us"] = scan.median() * 1e6;
    state.counters["lookup_per_scan"] = lookup.median() / scan.median();
    state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(i);
    state.counters["log_lines"] = static_cast<double>(lines) / static_cast<double>(i);
}
// The goal is the first; the second shows what formatting the lookup's 34
// lines (one per disk searched) adds to it.
BENCHMARK_TEMPLATE(BM_LookupWorstCase, LogMode::kDrop)
    ->Name("lookup_worst_case/drop")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_LookupWorstCase, LogMode::kFormat)
    ->Name("lookup_worst_case/format")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Discovery(benchmark::State &state) {
    constexpr int kLuns = 8;
    constexpr uint32_t kParts = 128;
    set_log_mode(LogMode::kDrop);
    gptl::test::reset_registry();
    ufs_emu::reset();
    std::unique_ptr<gptl::test::Sandbox> sandbox;
    std::vector<gptl::test::Disk *> disks;
    try {
        sandbox = std::make_unique<gptl::test::Sandbox>();
        for (int l = 0; l < kLuns; ++l) {
            auto &disk =
                sandbox->add_ufs_disk(std::string("sd") + static_cast<char>('a' + l), 2u << 20);
            gptl::test::GptBuilder b(4096, disk.sectors());
            for (uint32_t k = 0; k < kParts; ++k) b.add(kOtherType, 16 + k, 16 + k);
            disk.write_gpt(b);
            disks.push_back(&disk);
        }
        sandbox->boot_ufs();
    } catch (const std::exception &e) {
        state.SkipWithError((std::string("no sandboxed disks: ") + e.what()).c_str());
        return;
    }
    Samples took;
    uint64_t allocs = 0, lines = 0, i = 0;
    for (auto _ : state) {
        gptl::test::reset_registry();
        const uint64_t a0 = allocations(), l0 = log_lines();
        const auto t0 = Clock::now();
        const int32_t ret = gpt_init(nullptr);
        const auto t1 = Clock::now();
        allocs += allocations() - a0;
        lines += log_lines() - l0;
        if (ret != 0 || gpt.num_disks != kLuns) {
            state.SkipWithError("discovery failed");
            return;
        }
        took.add(seconds(t0, t1));
        state.SetIterationTime(seconds(t0, t1));
        if (++i % 64 == 0) {
            // The emulator's records of 16 commands per discovery; see
            // trim_emulator_records.
            ufs_emu::reset();
            const auto &nodes = sandbox->emulated_nodes();
            for (size_t n = 0; n < nodes.size(); ++n)
                ufs_emu::add_node(nodes[n].c_str(), disks[n]->fd(), 4096);
        }
    }
    const double n = static_cast<double>(i);
    state.counters["discovery_us"] = took.median() * 1e6;
    state.counters["allocs"] = static_cast<double>(allocs) / n;
    state.counters["log_lines"] = static_cast<double>(lines) / n;
}
BENCHMARK(BM_Discovery)->Name("discovery_8x128")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return run_main(argc, argv); }
