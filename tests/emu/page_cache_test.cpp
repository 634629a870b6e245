// SG_IO moves data past the block node's page cache. With the emulator
// backed by the image file instead of the loop device, its commands do the
// same, and the library's fallback through the block node meets what a
// kernel shows it: pages cached while someone (here the test, on a device a
// mounted partition) holds the disk open. The device tier saw a fallback
// read return data that the UFS path had overwritten.
#include <fcntl.h>
#include <unistd.h>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

constexpr uint32_t kBlock = 4096;

using gptl::test::pattern;

class PageCacheTest : public gptl::test::SandboxTest {};

TEST_F(PageCacheTest, FallbackReadSeesWhatTheUfsPathWrote) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    gptl::test::Disk &sda = sandbox().add_ufs_disk("sda", 8u << 20);
    gptl::test::GptBuilder table(kBlock, sda.sectors());
    table.add("EF32A33B-A409-486C-9141-9FFB711F6266", 256, 1023, "misc");
    sda.write_gpt(table);
    // Past the loop device's cache, with a queue limit below 128 blocks.
    ASSERT_TRUE(ufs_emu::add_node("/dev/0:0:0:0", sda.image_path().c_str(), kBlock));
    ASSERT_TRUE(ufs_emu::set_limits("/dev/0:0:0:0", {false, 64 * kBlock}));
    const gptl::UniqueFd holder(open("/dev/block/sda", O_RDONLY));
    ASSERT_TRUE(holder.ok());

    gpt_part_info info{};
    const gptl::test::Guid g = gptl::test::guid("EF32A33B-A409-486C-9141-9FFB711F6266");
    memcpy(info.guid, g.data(), sizeof info.guid);
    ASSERT_EQ(gpt_init(&info), 0);
    uint32_t out = 0;
    std::vector<uint8_t> big = pattern(128 * kBlock, 1);
    ASSERT_EQ(gpt_write(info.ctx_id, 0, 128, big.data(), &out), 0);  // block node
    std::vector<uint8_t> back(big.size());
    ASSERT_EQ(gpt_read(info.ctx_id, 0, 128, back.data(), &out), 0);  // block node, cached now
    ASSERT_TRUE(back == big);
    const std::vector<uint8_t> small = pattern(64 * kBlock, 2);
    const uint64_t before = ufs_emu::command_count();
    ASSERT_EQ(gpt_write(info.ctx_id, 32, 64, small.data(), &out), 0);  // UFS
    EXPECT_EQ(ufs_emu::command_count(), before + 1) << "the write went through SG_IO";
    std::copy(small.begin(), small.end(), big.begin() + 32 * kBlock);
    ASSERT_EQ(gpt_read(info.ctx_id, 0, 128, back.data(), &out), 0);  // block node again
    EXPECT_TRUE(back == big) << "the fallback read returned the cached, overwritten data";
}

}  // namespace
