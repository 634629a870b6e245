// The library on a real kernel (the guest of scripts/device-vm.sh): qemu's
// SCSI disks behind virtio-scsi, the kernel's sd, bsg and /sys/block, and
// /dev laid out as Android's device manager does. The host's manifest says
// what sgdisk made; every run written here is recorded so that the host can
// check each image byte for byte after the guest stops.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <android/log.h>

#include "transfer/transfer.h"
#include "device_env.h"
#include "gpt_listener.h"

namespace gptl::device {
namespace {

using test::LogLine;

constexpr int kDebug = ANDROID_LOG_DEBUG;
constexpr int kError = ANDROID_LOG_ERROR;
constexpr uint32_t kBlock = 4096;

std::vector<uint8_t> pattern(uint32_t seed, size_t bytes) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// Counted lines of the library's fallback: none may appear while a LUN answers.
size_t fallbacks() {
    size_t n = 0;
    for (const auto &l : test::logs()) n += l.text.find("fallback to try block device") != std::string::npos;
    return n;
}

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(discover());
        test::clear_logs();
    }
    static const Manifest &m() { return manifest(); }
    // Handle of the partition, as the library's lookup gives it.
    static uint32_t ctx(const Part &p) { return handle(p); }
};

TEST_F(DeviceTest, DiscoveryFindsExactlyTheLunsInKernelOrder) {
    ASSERT_NO_FATAL_FAILURE(discover());
    const std::vector<std::string> order = kernel_disks();
    ASSERT_EQ(order.size(), m().disks.size()) << "every LUN is a disk in /sys/block";
    EXPECT_EQ(gpt.dev_type, GPT_DEV_UFS);
    EXPECT_EQ(gpt.sector_size, kBlock);
    ASSERT_EQ(gpt.num_disks, order.size());
    std::set<int> luns;
    for (uint32_t d = 0; d < gpt.num_disks; ++d) {
        EXPECT_STREQ(disk_array[d].name, order[d].c_str()) << "disk " << d;
        luns.insert(lun_of(order[d]));
        // Each GPT header came through the LUN's bsg node, and is the one on the medium.
        const std::string bsg = "/dev/" + bsg_entry(order[d]);
        EXPECT_TRUE(test::logs_contain({{kDebug, "gpt_ufs_bsg", "Successfully read 512 bytes from dev " + bsg}}));
        EXPECT_EQ(direct_read(order[d], 1, 1).substr(0, 512),
                  std::string(reinterpret_cast<const char *>(disk_array[d].header), 512));
    }
    EXPECT_EQ(luns.size(), m().disks.size()) << "each LUN once";
    EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(DeviceTest, EveryLookupAgreesWithSgdiskIncludingTheTieBreak) {
    // The layout must exercise the tie-break: a type on two LUNs and one
    // twice on a LUN.
    std::map<std::string, std::set<int>> luns_of;
    std::map<std::pair<std::string, int>, int> per_lun;
    for (const Part &p : m().parts) {
        luns_of[p.type].insert(p.lun);
        ++per_lun[{p.type, p.lun}];
    }
    bool across = false, within = false;
    for (auto &[t, s] : luns_of) across |= s.size() > 1;
    for (auto &[k, n] : per_lun) within |= n > 1;
    ASSERT_TRUE(across && within) << "the layout has no shared types";

    const std::vector<std::string> order = kernel_disks();
    for (auto &[type, luns] : luns_of) {
        // Expected: the highest disk index in kernel order, then the lowest entry.
        const Part *want = nullptr;
        int want_d = -1;
        for (const Part &p : m().parts) {
            if (p.type != type) continue;
            const int d = disk_index(order, p.lun);
            if (d > want_d || (d == want_d && p.index < want->index)) want = &p, want_d = d;
        }
        gpt_part_info info{};
        const test::Guid g = test::guid(type);
        memcpy(info.guid, g.data(), sizeof info.guid);
        ASSERT_EQ(gpt_init(&info), 0) << type;
        EXPECT_EQ(info.ctx_id, static_cast<uint32_t>(want_d) << 16 | (want->index - 1))
            << type << " (" << want->name << ")";
        EXPECT_EQ(info.num_sectors, want->last - want->first + 1) << type;
        EXPECT_EQ(info.sector_size, kBlock);
    }
    gpt_part_info absent{};
    const test::Guid g = test::guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    memcpy(absent.guid, g.data(), sizeof absent.guid);
    EXPECT_EQ(gpt_init(&absent), -EINVAL);
    EXPECT_EQ(absent.ctx_id, GPT_CTX_ID_NONE);
    EXPECT_EQ(fallbacks(), 0u);
}

// Writes and reads through the UFS path on two LUNs: what a read returns and
// what the medium holds (read past the page cache) are what was written.
TEST_F(DeviceTest, UfsReadsAndWritesAreByteExactAndNeverFallBack) {
    struct Row {
        const char *part;
        uint32_t start, count;
    } rows[] = {
        {"persist", 0, 1}, {"persist", 100, 64}, {"persist", 8189, 3},
        {"modemst1", 0, 2}, {"modemst1", 510, 2},
    };
    uint32_t seed = 1;
    for (const Row &r : rows) {
        const Part &p = part(r.part);
        const std::string disk = disk_of(p.lun);
        const std::string bsg = "/dev/" + bsg_entry(disk);
        const std::vector<uint8_t> data = pattern(seed++, size_t{r.count} * kBlock);
        test::clear_logs();
        uint32_t out = 1;
        ASSERT_EQ(gpt_write(ctx(p), r.start, r.count, data.data(), &out), 0) << r.part << " " << r.start;
        record_run(p.lun, (p.first + r.start) * kBlock, data);
        EXPECT_EQ(out, 0u);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(gpt_read(ctx(p), r.start, r.count, back.data(), &out), 0);
        EXPECT_EQ(out, data.size());
        EXPECT_TRUE(back == data) << r.part << " " << r.start << ": read differs from the write";
        EXPECT_EQ(direct_read(disk, p.first + r.start, r.count),
                  std::string(data.begin(), data.end()))
            << "the medium differs from the write";
        const std::string n = std::to_string(data.size());
        EXPECT_TRUE(test::logs_equal({{kDebug, "gpt_ufs_bsg", "Successfully write " + n + " bytes to dev " + bsg},
                                      {kDebug, "gpt_ufs_bsg", "Successfully read " + n + " bytes from dev " + bsg}}));
    }
    // The first block of every partition, on every LUN, reads as the medium holds it.
    for (const Part &p : m().parts) {
        std::vector<uint8_t> back(kBlock);
        uint32_t out = 0;
        ASSERT_EQ(gpt_read(ctx(p), 0, 1, back.data(), &out), 0) << p.name;
        EXPECT_EQ(std::string(back.begin(), back.end()), direct_read(disk_of(p.lun), p.first, 1)) << p.name;
    }
    EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(DeviceTest, ReadOnlyLunRefusesTheWriteOnBothPaths) {
    const Part &p = part_on(m().readonly_lun);
    const std::string disk = disk_of(p.lun);
    const std::vector<uint8_t> data = pattern(77, kBlock);
    const std::vector<uint8_t> before = bytes(direct_read(disk, p.first, 1));
    uint32_t out = 1;
    // The kernel marks the disk read-only (the LUN's write protect bit), so the
    // block node's open for writing fails with EROFS, returned as is.
    EXPECT_EQ(gpt_write(ctx(p), 0, 1, data.data(), &out), EROFS);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg", "SCSI error occurred!!\n"},
        {kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0x7)},
        {kError, "gpt", "write_lba: ufs_bsg_write failed -5, fallback to try block device"},
        {kError, "gpt", "failed to open dev /dev/block/" + disk + " (error no: 30)"},
        {kError, "gpt", "error writing dev /dev/block/" + disk + " (error no: 30)"},
    }));
    EXPECT_EQ(bytes(direct_read(disk, p.first, 1)), before);
    // Reading it is fine, through the UFS path.
    test::clear_logs();
    std::vector<uint8_t> back(kBlock);
    ASSERT_EQ(gpt_read(ctx(p), 0, 1, back.data(), &out), 0);
    EXPECT_EQ(back, before);
    EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(DeviceTest, InjectedReadErrorIsLoggedFallsBackAndFails) {
    const Part &p = part_on(m().bad_lun);
    const uint32_t bad = static_cast<uint32_t>(m().bad_lba - p.first);
    const std::string disk = disk_of(p.lun);
    std::vector<uint8_t> buf(8 * kBlock);
    uint32_t out = 1;
    // Next to it, the UFS path serves.
    ASSERT_EQ(gpt_read(ctx(p), bad - 8, 8, buf.data(), &out), 0);
    ASSERT_EQ(gpt_read(ctx(p), bad + 1, 8, buf.data(), &out), 0);
    EXPECT_EQ(fallbacks(), 0u);
    EXPECT_EQ(gpt_read(ctx(p), bad - 3, 8, buf.data(), &out), -EIO);
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg", "SCSI error occurred!!\n"},
        {kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0xb)},
        {kError, "gpt", "read_lba: ufs_bsg_read failed -5, fallback to try block device"},
        {kError, "gpt", "error reading dev /dev/block/" + disk + " (error no: -5)"},
    }));
}

// 128 blocks, the most one request carries, exceed the queue's limit: the
// kernel refuses the SG_IO and the block node serves it. Its page cache
// must not hand back what the UFS path has since overwritten, also while
// someone else holds the disk open (as a mounted partition does), which
// keeps the kernel from dropping that cache at the library's close.
TEST_F(DeviceTest, RequestOverTheQueueLimitIsServedByTheBlockNode) {
    const uint32_t limit_blocks = m().max_sectors * 512 / kBlock;
    ASSERT_LT(limit_blocks, 128u);
    const Part &p = part("persist");
    const std::string disk = disk_of(p.lun);
    const gptl::UniqueFd holder(open(("/dev/block/" + disk).c_str(), O_RDONLY));
    ASSERT_TRUE(holder.ok());
    const uint32_t start = 1000;
    std::vector<uint8_t> big = pattern(200, 128 * kBlock);
    uint32_t out = 0;
    ASSERT_EQ(gpt_write(ctx(p), start, 128, big.data(), &out), 0);
    record_run(p.lun, (p.first + start) * kBlock, big);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg", "scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 22)\n"},
        {kError, "gpt", "write_lba: ufs_bsg_write failed -1, fallback to try block device"},
        {kDebug, "gpt", "Successfully write 524288 bytes to dev /dev/block/" + disk},
    }));
    std::vector<uint8_t> back(big.size());
    test::clear_logs();
    ASSERT_EQ(gpt_read(ctx(p), start, 128, back.data(), &out), 0);
    EXPECT_TRUE(back == big);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt", "read_lba: ufs_bsg_read failed -1, fallback to try block device"},
        {kDebug, "gpt", "Successfully read 524288 bytes from dev /dev/block/" + disk},
    }));
    EXPECT_EQ(direct_read(disk, p.first + start, 128), std::string(big.begin(), big.end()));

    // Up to the limit, the UFS path takes it: rewrite part of the run.
    test::clear_logs();
    const std::vector<uint8_t> part_new = pattern(201, size_t{limit_blocks} * kBlock);
    ASSERT_EQ(gpt_write(ctx(p), start + 32, limit_blocks, part_new.data(), &out), 0);
    record_run(p.lun, (p.first + start + 32) * kBlock, part_new);
    EXPECT_EQ(fallbacks(), 0u);
    std::copy(part_new.begin(), part_new.end(), big.begin() + 32 * kBlock);
    // Read whole again: the block node must show the new data, not its cache.
    ASSERT_EQ(gpt_read(ctx(p), start, 128, back.data(), &out), 0);
    EXPECT_TRUE(back == big) << "the fallback read returned stale data";
    EXPECT_EQ(direct_read(disk, p.first + start, 128), std::string(big.begin(), big.end()));
}

TEST_F(DeviceTest, ReadPastTheEndOfTheDisk) {
    const Disk &d = m().disks.at(0);
    const std::string disk = disk_of(d.lun);
    std::vector<uint8_t> buf(kBlock);
    EXPECT_EQ(ufs_bsg_read(disk.c_str(), static_cast<uint32_t>(d.sectors - 1), kBlock, buf.data()), 0);
    EXPECT_EQ(fallbacks(), 0u);
    test::clear_logs();
    EXPECT_EQ(ufs_bsg_read(disk.c_str(), static_cast<uint32_t>(d.sectors), kBlock, buf.data()), -EIO);
    EXPECT_TRUE(test::logs_contain({{kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0x5)}}));
    test::clear_logs();
    const std::string path = "/dev/block/" + disk;
    EXPECT_EQ(gptl::read_lba(path.c_str(), disk.c_str(), buf.data(), d.sectors, kBlock, kBlock),
              -EIO);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0x5)},
        {kError, "gpt", "read_lba: ufs_bsg_read failed -5, fallback to try block device"},
    }));
    EXPECT_TRUE(logged_prefix("gpt", "error reading " + path + ", ret = 0, bytes = 4096 "));
}

// The boot device is the SD host controller and its one mmc disk is an SD
// card: discovery passes over it, and no lookup finds its partition.
TEST_F(DeviceTest, SdCardIsNoBootDisk) {
    const char *sdhci = getenv("GPTL_DEVICE_SDHCI");
    ASSERT_NE(sdhci, nullptr);
    std::ifstream type("/sys/block/mmcblk0/device/type");
    std::string t;
    type >> t;
    ASSERT_EQ(t, "SD");
    BootDeviceSwap swap(sdhci);
    ASSERT_NO_FATAL_FAILURE(discover());
    EXPECT_EQ(gpt.dev_type, GPT_DEV_EMMC);
    EXPECT_EQ(gpt.num_disks, 0u);
    gpt_part_info info{};
    const test::Guid g = test::guid("EF32A33B-A409-486C-9141-9FFB711F6266");
    memcpy(info.guid, g.data(), sizeof info.guid);
    EXPECT_EQ(gpt_init(&info), -EINVAL);
    EXPECT_EQ(info.ctx_id, GPT_CTX_ID_NONE);
}

}  // namespace
}  // namespace gptl::device
