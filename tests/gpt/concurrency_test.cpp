// gpt_init from the host's thread and the dispatch thread at once: one
// discovery, and every caller sees the complete registry. Run under
// ThreadSanitizer, an unserialised registry write shows up as a race.
#include <string.h>

#include <latch>
#include <thread>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

constexpr auto D = gptl::test::gpt_debug;
using gptl::test::Disk;
using gptl::test::GptBuilder;

constexpr char kTypeA[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr char kTypeB[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

class ConcurrentInitTest : public gptl::test::SandboxTest {};

TEST_F(ConcurrentInitTest, DiscoveryRunsOnceForSimultaneousCallers) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    Disk &a = sandbox().add_ufs_disk("sda", 1u << 20);
    Disk &b = sandbox().add_ufs_disk("sdb", 1u << 20);
    GptBuilder ga(4096, a.sectors()), gb(4096, b.sectors());
    ga.add(kTypeA, 10, 19);
    gb.add(kTypeB, 20, 22).add(kTypeA, 30, 30);
    a.write_gpt(ga);
    b.write_gpt(gb);

    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        gptl::test::reset_registry();
        gptl::test::clear_logs();
        const uint64_t commands = ufs_emu::command_count();

        constexpr int kThreads = 4;
        std::latch start(kThreads);
        int32_t status[kThreads];
        gpt_part_info info[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            memset(&info[t], 0, sizeof info[t]);
            const auto g = gptl::test::guid(t % 2 ? kTypeA : kTypeB);
            memcpy(info[t].guid, g.data(), 16);
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Even threads stand for the host (discovery alone), odd ones
                // for the dispatch thread's lookup.
                status[t] = gpt_init(t % 2 ? &info[t] : nullptr);
            });
        }
        for (auto &th : threads) th.join();

        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(status[t], 0) << t;
        EXPECT_EQ(gptl::test::log_count(D("start to discover disks ...\n")), 1u);
        EXPECT_EQ(gptl::test::log_count(D("gpt_do_init() done!!!\n")), 1u);
        EXPECT_EQ(gptl::test::log_count(D("reading /dev/block/sda's GPT header\n")), 1u);
        EXPECT_EQ(gptl::test::log_count(D("reading /dev/block/sdb's GPT header\n")), 1u);
        EXPECT_EQ(ufs_emu::command_count() - commands, 4u);  // two headers, two arrays
        ASSERT_EQ(gpt.num_disks, 2u);
        // Type A is on both disks; the higher index wins.
        const uint32_t sdb = strcmp(disk_array[1].name, "sdb") == 0 ? 1 : 0;
        const uint32_t want_a = sdb == 1 ? (1u << 16) | 1 : 1u << 16;
        for (int t = 1; t < kThreads; t += 2) {
            EXPECT_EQ(info[t].ctx_id, want_a) << t;
            EXPECT_EQ(info[t].num_sectors, sdb == 1 ? 1u : 10u) << t;
            EXPECT_EQ(info[t].sector_size, 4096u) << t;
        }
    }
}

}  // namespace
