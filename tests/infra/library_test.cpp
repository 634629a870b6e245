// The infrastructure around the real library: registry reset, and the
// library's logging and SG_IO reaching the capture and the emulator, both
// statically linked and as the dlopen'ed shared library.
#include <dlfcn.h>
#include <string.h>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

// The reset must clear records that num_disks does not count, so the case dirties both ends of the
// table: the name in record 0 and the last slot of record 31, while num_disks says 2.
TEST(Registry, ResetZeroesStateAndDisks) {
    gpt.initialized = 1;
    gpt.dev_type = GPT_DEV_UFS;
    gpt.sector_size = 4096;
    gpt.num_disks = 2;
    memset(disk_array[31].entries[255], 0xab, 128);
    strcpy(disk_array[0].name, "sda");
    gptl::test::reset_registry();
    const gpt_state zero_state{};
    EXPECT_EQ(memcmp(&gpt, &zero_state, sizeof gpt), 0);
    // Slot 255 at 128 bytes an entry puts a record at 32 KiB or more, so the zero copy is static
    // and stays off the stack.
    static const gpt_disk zero_disk{};
    for (int i = 0; i < GPT_MAX_DISKS; ++i)
        ASSERT_EQ(memcmp(&disk_array[i], &zero_disk, sizeof zero_disk), 0) << i;
}

// Byte i is seed ^ (i * 13) cut to 8 bits: seed 7 gives 7, 10, 29. Different seeds give different
// runs.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return v;
}

class LibraryTest : public gptl::test::SandboxTest {};

TEST_F(LibraryTest, StaticCoreReachesEmulatorAndCapture) {
    auto &d = sandbox().add_ufs_disk("sda", 1 << 20);
    auto data = pattern(4096, 7);
    d.write_sectors(2, data);
    // gpt_init does not run here, so the sector size that discovery would store is set by hand.
    gpt.sector_size = 4096;
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(ufs_bsg_read("sda", 2, buf.size(), buf.data()), 0);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_FALSE(gptl::test::logs_with_tag("gpt_ufs_bsg").empty());
}

TEST_F(LibraryTest, SharedLibraryReachesEmulatorAndCapture) {
    void *h = dlopen(GPTL_LISTENER_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    ASSERT_TRUE(gptl::test::reset_registry(h));
    auto *state = static_cast<gpt_state *>(dlsym(h, "gpt"));
    // dlsym returns an untyped pointer; taking the type from the header's declaration keeps the
    // cast in step with the signature.
    auto write = reinterpret_cast<decltype(&ufs_bsg_write)>(dlsym(h, "ufs_bsg_write"));
    ASSERT_NE(state, nullptr);
    ASSERT_NE(write, nullptr);
    EXPECT_NE(state, &gpt) << "the shared library must keep its own registry";

    auto &d = sandbox().add_ufs_disk("sda", 1 << 20);
    auto data = pattern(8192, 3);
    // This must go through the library's own registry; setting gpt.sector_size would change the
    // executable's copy only.
    state->sector_size = 4096;
    EXPECT_EQ(write("sda", 5, data.size(), data.data()), 0);
    // 8192 bytes are two sectors, 5 and 6. Sector 7 must still hold the fill byte.
    EXPECT_EQ(d.read_sectors(5, 2), data);
    EXPECT_EQ(d.read_sectors(7, 1), std::vector<uint8_t>(4096, 0xcc));
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_FALSE(gptl::test::logs_with_tag("gpt_ufs_bsg").empty());
    gptl::test::reset_registry(h);
    dlclose(h);
}

// The worlds the sandbox builds are ones the real discovery accepts.
class DiscoveryWorldTest : public gptl::test::SandboxTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(DiscoveryWorldTest, DiscoveryFindsTheSandboxDisks) {
    const bool ufs = GetParam();
    if (ufs) {
        sandbox().boot_ufs();
    } else {
        sandbox().boot_emmc();
    }
    gptl::test::Disk &d =
        ufs ? sandbox().add_ufs_disk("sda", 8 << 20) : sandbox().add_emmc_disk("mmcblk0", 8 << 20);
    if (!ufs) sandbox().add_emmc_disk("mmcblk1", 1 << 20, "SD");
    gptl::test::GptBuilder table(d.sector_size(), d.sectors());
    table.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", table.first_usable_lba,
              table.first_usable_lba + 9, "esp");
    d.write_gpt(table);
    gptl::test::FdLeakGuard fds;
    ASSERT_EQ(gpt_init(nullptr), 0);
    EXPECT_EQ(gpt.initialized, 1u);
    EXPECT_EQ(gpt.dev_type, ufs ? GPT_DEV_UFS : GPT_DEV_EMMC);
    EXPECT_EQ(gpt.sector_size, d.sector_size());
    EXPECT_EQ(gpt.num_disks, 1u);
    EXPECT_STREQ(disk_array[0].name, d.name().c_str());
    EXPECT_EQ(memcmp(disk_array[0].header, table.header_sector().data(), 512), 0);
    EXPECT_EQ(memcmp(disk_array[0].entries[0], table.entry_array().data(), 128), 0);
    // On UFS the GPT came through the emulated bsg node.
    EXPECT_EQ(ufs_emu::command_count() > 0, ufs);
}

INSTANTIATE_TEST_SUITE_P(Storage, DiscoveryWorldTest, ::testing::Values(true, false),
                         [](const auto &i) { return std::string(i.param ? "Ufs" : "Emmc"); });

}  // namespace
