// The library on a real kernel (the guests of scripts/device-vm.sh): qemu's
// SCSI disks behind virtio-scsi or behind Linux's UFS driver, the kernel's
// sd, bsg, MMC and /sys/block, and /dev laid out as Android's device manager
// does. The host's manifest says what sgdisk made and what the machine is;
// it picks the groups that run there (DeviceTest and Pages everywhere,
// VirtioScsi and KernelSgIo for the faults QEMU injects on virtio-scsi,
// UfsDriver and KernelSgIoUfs where ufshcd serves the LUNs, MmcStack where
// the SD card reads MMC, UfsFaults and UfsListenerUser of daemon_test.cpp
// on ufs). Every run written here is recorded so that the host can check
// each image byte for byte after the guest stops.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <android/log.h>

#include "device_env.h"
#include "gpt_listener.h"
#include "sg_io_rows.h"
#include "transfer/transfer.h"

namespace gptl::test::device {
namespace {

using test::LogLine;

constexpr int kDebug = ANDROID_LOG_DEBUG;
constexpr int kError = ANDROID_LOG_ERROR;
constexpr uint32_t kBlock = 4096;

// Counted lines of the library's fallback: none may appear while a LUN answers.
size_t fallbacks() {
    size_t n = 0;
    for (const auto &l : test::logs())
        n += l.text.find("fallback to try block device") != std::string::npos;
    return n;
}

// The captured lines, for a failure message.
std::string dump_logs() {
    std::string out;
    for (const auto &l : test::logs())
        out += "  " + l.tag + ": " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
    return out;
}

// Page-aligned memory of the test's own.
class AlignedBuffer {
  public:
    explicit AlignedBuffer(size_t len) {
        if (posix_memalign(&p_, static_cast<size_t>(sysconf(_SC_PAGESIZE)), len) != 0)
            throw std::bad_alloc();
    }
    ~AlignedBuffer() { free(p_); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    uint8_t *data() { return static_cast<uint8_t *>(p_); }

  private:
    void *p_ = nullptr;
};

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
using VirtioScsi = DeviceTest;
using UfsDriver = DeviceTest;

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
        EXPECT_TRUE(test::logs_contain(
            {{kDebug, "gpt_ufs_bsg", "Successfully read 512 bytes from dev " + bsg}}));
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
        {"persist", 0, 1},  {"persist", 100, 64}, {"persist", 8189, 3},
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
        ASSERT_EQ(gpt_write(ctx(p), r.start, r.count, data.data(), &out), 0)
            << r.part << " " << r.start;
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
        EXPECT_TRUE(test::logs_equal(
            {{kDebug, "gpt_ufs_bsg", "Successfully write " + n + " bytes to dev " + bsg},
             {kDebug, "gpt_ufs_bsg", "Successfully read " + n + " bytes from dev " + bsg}}));
    }
    // The first block of every partition, on every LUN, reads as the medium holds it.
    for (const Part &p : m().parts) {
        std::vector<uint8_t> back(kBlock);
        uint32_t out = 0;
        ASSERT_EQ(gpt_read(ctx(p), 0, 1, back.data(), &out), 0) << p.name;
        EXPECT_EQ(std::string(back.begin(), back.end()), direct_read(disk_of(p.lun), p.first, 1))
            << p.name;
    }
    EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(VirtioScsi, ReadOnlyLunRefusesTheWriteOnBothPaths) {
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

TEST_F(VirtioScsi, InjectedReadErrorIsLoggedFallsBackAndFails) {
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

// A request over the queue's limit: the kernel refuses the SG_IO and the
// block node serves it (virtio: 128 blocks, the most one listener request
// carries, over max_sectors; UFS: more than 256 blocks, a direct gpt_write
// or gpt_read). Its page cache must not hand back what the UFS path has since
// overwritten, also while someone else holds the disk open (as a mounted
// partition does), which keeps the kernel from dropping that cache at the
// library's close. The run starts one block into a 16 KiB page and the UFS
// path rewrites its first and last blocks, so only a drop that rounds out
// to whole pages of the kernel's size, whatever it is, reads them right.
TEST_F(DeviceTest, RequestOverTheQueueLimitIsServedByTheBlockNode) {
    const uint32_t over = m().over_blocks, sgio = m().sgio_blocks;
    ASSERT_GE(over, 2 * sgio) << "the manifest's queue_limit line";
    const Part &p = part("persist");
    const std::string disk = disk_of(p.lun);
    const gptl::UniqueFd holder(open(("/dev/block/" + disk).c_str(), O_RDONLY));
    ASSERT_TRUE(holder.ok());
    uint32_t start = 1000;
    while ((p.first + start) % 4 != 1) ++start;
    std::vector<uint8_t> big = pattern(200, size_t{over} * kBlock);
    const std::string bytes_text = std::to_string(big.size());
    uint32_t out = 0;
    ASSERT_EQ(gpt_write(ctx(p), start, over, big.data(), &out), 0);
    record_run(p.lun, (p.first + start) * kBlock, big);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg",
         "scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 22)\n"},
        {kError, "gpt", "write_lba: ufs_bsg_write failed -1, fallback to try block device"},
        {kDebug, "gpt", "Successfully write " + bytes_text + " bytes to dev /dev/block/" + disk},
    }));
    std::vector<uint8_t> back(big.size());
    test::clear_logs();
    ASSERT_EQ(gpt_read(ctx(p), start, over, back.data(), &out), 0);
    EXPECT_TRUE(back == big);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt", "read_lba: ufs_bsg_read failed -1, fallback to try block device"},
        {kDebug, "gpt", "Successfully read " + bytes_text + " bytes from dev /dev/block/" + disk},
    }));
    EXPECT_EQ(direct_read(disk, p.first + start, over), std::string(big.begin(), big.end()));

    // Up to the limit, the UFS path takes it: rewrite the run's head and tail
    // from a page-aligned buffer, as the shared buffer's data is.
    test::clear_logs();
    for (const uint32_t at : {0u, over - sgio}) {
        const std::vector<uint8_t> part_new = pattern(201 + at, size_t{sgio} * kBlock);
        AlignedBuffer aligned(part_new.size());
        memcpy(aligned.data(), part_new.data(), part_new.size());
        ASSERT_EQ(gpt_write(ctx(p), start + at, sgio, aligned.data(), &out), 0);
        record_run(p.lun, (p.first + start + at) * kBlock, part_new);
        std::copy(part_new.begin(), part_new.end(),
                  big.begin() + static_cast<ptrdiff_t>(at) * kBlock);
    }
    EXPECT_EQ(fallbacks(), 0u) << dump_logs();
    // Read whole again: the block node must show the new data, not its cache.
    ASSERT_EQ(gpt_read(ctx(p), start, over, back.data(), &out), 0);
    for (uint32_t b = 0; b < over; ++b) {
        if (memcmp(back.data() + size_t{b} * kBlock, big.data() + size_t{b} * kBlock, kBlock) !=
            0) {
            ADD_FAILURE() << "the fallback read returned stale data from block " << b
                          << " of the run on";
            break;
        }
    }
    EXPECT_EQ(direct_read(disk, p.first + start, over), std::string(big.begin(), big.end()));
}

TEST_F(DeviceTest, ReadPastTheEndOfTheDisk) {
    const Disk &d = m().disks.at(0);
    const std::string disk = disk_of(d.lun);
    std::vector<uint8_t> buf(kBlock);
    EXPECT_EQ(ufs_bsg_read(disk.c_str(), static_cast<uint32_t>(d.sectors - 1), kBlock, buf.data()),
              0);
    EXPECT_EQ(fallbacks(), 0u);
    test::clear_logs();
    EXPECT_EQ(ufs_bsg_read(disk.c_str(), static_cast<uint32_t>(d.sectors), kBlock, buf.data()),
              -EIO);
    EXPECT_TRUE(test::logs_contain({{kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0x5)}}));
    test::clear_logs();
    const std::string path = "/dev/block/" + disk;
    EXPECT_EQ(gptl::read_lba(path.c_str(), disk.c_str(), buf.data(), d.sectors, kBlock, kBlock,
                             GPT_DEV_UFS),
              -EIO);
    EXPECT_TRUE(test::logs_contain({
        {kError, "gpt_ufs_bsg", sense_line(0x2, 0x0, 0x8, 0x5)},
        {kError, "gpt", "read_lba: ufs_bsg_read failed -5, fallback to try block device"},
    }));
    EXPECT_TRUE(logged_prefix("gpt", "error reading " + path + ", ret = 0, bytes = 4096 "));
}

// The boot device is the SD host controller and its one mmc disk is an SD
// card: discovery passes over it, and no lookup finds its partition.
TEST_F(VirtioScsi, SdCardIsNoBootDisk) {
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

// ---------------------------------------------------------------------------
// Linux's UFS driver.

// The machine is what it claims: the SCSI host is ufshcd's, with the queue a
// UFS host gives its LUs. The well-known LUs (boot, RPMB, device) are SCSI
// devices with bsg nodes but no disks: discovery takes none of them, and
// they refuse a READ(10) as an invalid opcode.
TEST_F(UfsDriver, WellKnownLusHaveBsgNodesButAreNoDisks) {
    const std::string disk0 = disk_of(0);
    EXPECT_EQ(sysfs_line("/sys/class/scsi_host/host0/proc_name"), "ufshcd");
    EXPECT_EQ(sysfs_line("/sys/class/scsi_host/host0/can_queue"), "31");
    EXPECT_EQ(sysfs_line("/sys/block/" + disk0 + "/queue/scheduler"), "none [mq-deadline]");
    EXPECT_EQ(sysfs_line("/sys/block/" + disk0 + "/queue/max_hw_sectors_kb"), "1024");
    EXPECT_EQ(sysfs_line("/sys/block/" + disk0 + "/queue/max_segments"), "128");
    EXPECT_EQ(sysfs_line("/sys/block/" + disk0 + "/queue/max_segment_size"), "262144");
    EXPECT_EQ(sysfs_line("/sys/block/" + disk0 + "/queue/logical_block_size"), "4096");

    const std::set<std::string> well_known = {"0:0:0:49456", "0:0:0:49476", "0:0:0:49488"};
    std::set<std::string> bsg;
    for (auto &e : dir_entries("/sys/class/bsg")) bsg.insert(e);
    for (const std::string &w : well_known) {
        EXPECT_TRUE(bsg.count(w)) << w << " has no bsg node";
        EXPECT_EQ(sysfs_line("/sys/class/scsi_device/" + w + "/device/type"), "30") << w;
        struct stat st;
        EXPECT_NE(stat(("/sys/class/scsi_device/" + w + "/device/block").c_str(), &st), 0)
            << w << " has a block device";
    }
    // Each disk's device holds its own bsg entry alone.
    for (const std::string &d : kernel_disks()) {
        const auto e = dir_entries("/sys/block/" + d + "/device/bsg");
        ASSERT_EQ(e.size(), 1u) << d;
        EXPECT_EQ(well_known.count(e[0]), 0u) << d;
    }
    ASSERT_EQ(gpt.num_disks, m().disks.size());
    for (uint32_t d = 0; d < gpt.num_disks; ++d) {
        EXPECT_EQ(std::string(disk_array[d].name).compare(0, 2, "sd"), 0) << disk_array[d].name;
        EXPECT_EQ(well_known.count(bsg_entry(disk_array[d].name)), 0u);
    }
    for (const auto &l : test::logs())
        for (const std::string &w : well_known)
            EXPECT_EQ(l.text.find(w), std::string::npos)
                << "discovery touched " << w << ": " << l.text;

    const sg_io_rows::Row read10{"READ(10) on the device well-known LU",
                                 sg_io_rows::Target::kReadWrite,
                                 0x28,
                                 sg_io_rows::Lba::kEarly,
                                 1,
                                 kBlock,
                                 0,
                                 'Q',
                                 BSG_PROTOCOL_SCSI,
                                 10,
                                 {}};
    const gptl::UniqueFd fd(open("/dev/0:0:0:49488", O_RDWR));
    ASSERT_TRUE(fd.ok());
    std::vector<uint8_t> buf(kBlock);
    const sg_io_rows::Outcome a = sg_io_rows::run(read10, fd.get(), 1, buf);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.device_status, 2u) << "CHECK CONDITION";
    EXPECT_EQ(a.sense_key, 5u) << "ILLEGAL REQUEST";
    EXPECT_EQ(a.asc, 0x20u) << "invalid command operation code";
}

// The LUs' disks are sda to sdd, one per LUN, each the size of its LU;
// which name a LUN gets follows the order the driver's probes finish (LUN
// order mostly, not always), and discovery takes them in /sys/block's order
// (its directory's, not the names'), its handles following that.
TEST_F(UfsDriver, LusAreOneDiskEachDiscoveredInSysBlockOrder) {
    const std::vector<std::string> listed = kernel_disks();
    ASSERT_EQ(listed.size(), m().disks.size());
    ASSERT_EQ(gpt.num_disks, listed.size());
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_STREQ(disk_array[i].name, listed[i].c_str());
    std::vector<std::string> names = listed;
    std::sort(names.begin(), names.end());
    std::set<int> luns;
    std::string mapping;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], std::string("sd") + static_cast<char>('a' + i));
        const int lun = lun_of(names[i]);
        ASSERT_GE(lun, 0) << names[i];
        ASSERT_LT(static_cast<size_t>(lun), m().disks.size()) << names[i];
        luns.insert(lun);
        EXPECT_EQ(sysfs_line("/sys/block/" + names[i] + "/size"),
                  std::to_string(m().disks[static_cast<size_t>(lun)].sectors * (kBlock / 512)))
            << names[i];
        mapping += names[i] + "=LUN" + std::to_string(lun) + " ";
    }
    EXPECT_EQ(luns.size(), m().disks.size());
    std::string order;
    for (const auto &n : listed) order += n + " ";
    printf("  names: %s; /sys/block lists: %s\n", mapping.c_str(), order.c_str());
}

// Physical frame of each page of [p, p + len) (root reads them from pagemap).
std::vector<uint64_t> frames(const void *p, size_t len) {
    const long page = sysconf(_SC_PAGESIZE);
    const gptl::UniqueFd fd(open("/proc/self/pagemap", O_RDONLY));
    std::vector<uint64_t> out;
    for (size_t off = 0; off < len; off += static_cast<size_t>(page)) {
        uint64_t e = 0;
        const auto vpn = (reinterpret_cast<uintptr_t>(p) + off) / static_cast<uintptr_t>(page);
        if (pread(fd.get(), &e, sizeof e, static_cast<off_t>(vpn * sizeof e)) != sizeof e)
            return {};
        out.push_back(e & ((uint64_t{1} << 55) - 1));
    }
    return out;
}

// A buffer of len bytes none of whose neighbouring pages are neighbours in
// memory: pages taken from a larger pool and moved into place one by one,
// each skipping the frame after its predecessor's.
class ScatteredBuffer {
  public:
    explicit ScatteredBuffer(size_t len) : len_(len) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t n = len / page_;
        void *pool =
            mmap(nullptr, 2 * len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pool == MAP_FAILED || base_ == MAP_FAILED) throw std::bad_alloc();
        // A huge page would make the frames contiguous behind the test's back.
        madvise(pool, 2 * len, MADV_NOHUGEPAGE);
        madvise(base_, len, MADV_NOHUGEPAGE);
        auto *pc = static_cast<uint8_t *>(pool);
        for (size_t i = 0; i < 2 * n; ++i) pc[i * page_] = 1;
        const std::vector<uint64_t> f = frames(pool, 2 * len);
        std::vector<bool> used(2 * n);
        uint64_t prev = UINT64_MAX - 1;
        for (size_t i = 0; i < n; ++i) {
            size_t k = 0;
            while (k < 2 * n && (used[k] || f[k] == prev + 1 || f[k] + 1 == prev)) ++k;
            if (k == 2 * n) break;
            used[k] = true;
            prev = f[k];
            if (mremap(pc + k * page_, page_, page_, MREMAP_MAYMOVE | MREMAP_FIXED,
                       static_cast<uint8_t *>(base_) + i * page_) == MAP_FAILED)
                throw std::bad_alloc();
            ++placed_;
        }
        for (size_t k = 0; k < 2 * n; ++k)
            if (!used[k]) munmap(pc + k * page_, page_);
    }
    ~ScatteredBuffer() { munmap(base_, len_); }
    ScatteredBuffer(const ScatteredBuffer &) = delete;
    ScatteredBuffer &operator=(const ScatteredBuffer &) = delete;
    uint8_t *data() { return static_cast<uint8_t *>(base_); }
    // Neighbouring pages that are neighbours in memory too.
    size_t contiguous_pairs() const {
        if (placed_ * page_ != len_) return SIZE_MAX;
        const std::vector<uint64_t> f = frames(base_, len_);
        size_t n = 0;
        for (size_t i = 1; i < f.size(); ++i) n += f[i] == f[i - 1] + 1 || f[i] == 0;
        return n;
    }

  private:
    size_t len_, page_, placed_ = 0;
    void *base_;
};

// The listener's largest request, 128 blocks, through a buffer whose pages
// are scattered in memory (as a caller's heap may be) still fits the UFS
// host's 128 segments: it goes through SG_IO, both ways, byte-exact.
TEST_F(UfsDriver, LargestRequestInScatteredPagesGoesThroughSgIo) {
    constexpr uint32_t kCount = 128;
    const size_t len = size_t{kCount} * kBlock;
    ScatteredBuffer buf(len);
    std::vector<uint8_t> data = pattern(300, len);
    memcpy(buf.data(), data.data(), len);
    ASSERT_EQ(buf.contiguous_pairs(), 0u) << "the buffer's pages are not scattered";
    const Part &p = part("persist");
    const std::string disk = disk_of(p.lun);
    const std::string bsg = "/dev/" + bsg_entry(disk);
    uint32_t out = 1;
    ASSERT_EQ(gpt_write(ctx(p), 3000, kCount, buf.data(), &out), 0);
    record_run(p.lun, (p.first + 3000) * kBlock, data);
    EXPECT_EQ(direct_read(disk, p.first + 3000, kCount), std::string(data.begin(), data.end()));
    memset(buf.data(), 0, len);
    ASSERT_EQ(gpt_read(ctx(p), 3000, kCount, buf.data(), &out), 0);
    EXPECT_EQ(memcmp(buf.data(), data.data(), len), 0);
    EXPECT_EQ(buf.contiguous_pairs(), 0u);
    EXPECT_TRUE(test::logs_equal(
        {{kDebug, "gpt_ufs_bsg", "Successfully write 524288 bytes to dev " + bsg},
         {kDebug, "gpt_ufs_bsg", "Successfully read 524288 bytes from dev " + bsg}}));

    // The same 128 blocks starting 512 bytes into a page span one page more:
    // with 4 KiB pages that is 129 segments, one over the host's 128, and
    // the kernel refuses the SG_IO; the block node serves it. With 16 KiB
    // pages it is 33, and SG_IO takes it.
    const long page = sysconf(_SC_PAGESIZE);
    ScatteredBuffer wide(len + static_cast<size_t>(page));
    ASSERT_EQ(wide.contiguous_pairs(), 0u);
    uint8_t *odd = wide.data() + 512;
    data = pattern(301, len);
    memcpy(odd, data.data(), len);
    test::clear_logs();
    ASSERT_EQ(gpt_write(ctx(p), 3000, kCount, odd, &out), 0);
    record_run(p.lun, (p.first + 3000) * kBlock, data);
    memset(odd, 0, len);
    ASSERT_EQ(gpt_read(ctx(p), 3000, kCount, odd, &out), 0);
    EXPECT_EQ(memcmp(odd, data.data(), len), 0);
    EXPECT_EQ(direct_read(disk, p.first + 3000, kCount), std::string(data.begin(), data.end()));
    printf("  128 blocks at 512 bytes into scattered pages:\n%s", dump_logs().c_str());
    if (len / static_cast<size_t>(page) + 1 > 128) {
        EXPECT_TRUE(test::logs_contain({
            {kError, "gpt_ufs_bsg",
             "scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 22)\n"},
            {kError, "gpt", "write_lba: ufs_bsg_write failed -1, fallback to try block device"},
            {kDebug, "gpt", "Successfully write 524288 bytes to dev /dev/block/" + disk},
            {kError, "gpt", "read_lba: ufs_bsg_read failed -1, fallback to try block device"},
            {kDebug, "gpt", "Successfully read 524288 bytes from dev /dev/block/" + disk},
        }));
    } else {
        EXPECT_EQ(fallbacks(), 0u);
    }
}

// ---------------------------------------------------------------------------
// The eMMC path on the kernel's MMC block stack: the SD card, made to read
// MMC, is the boot device's one disk, of 512-byte sectors.
TEST(MmcStack, EmmcDiscoveryLookupsAndTransfersOnTheBlockNode) {
    ASSERT_EQ(sysfs_line("/sys/block/mmcblk0/device/type"), "MMC");
    BootDeviceSwap swap(env_or_die("GPTL_DEVICE_SDHCI"));
    ASSERT_NO_FATAL_FAILURE(discover());
    EXPECT_EQ(gpt.dev_type, GPT_DEV_EMMC);
    ASSERT_EQ(gpt.num_disks, 1u);
    EXPECT_STREQ(disk_array[0].name, "mmcblk0");
    EXPECT_EQ(gpt.sector_size, 512u);
    const auto &parts = manifest().sd_parts;
    ASSERT_GE(parts.size(), 2u);
    uint32_t seed = 400;
    for (const Part &p : parts) {
        gpt_part_info info{};
        const test::Guid g = test::guid(p.type);
        memcpy(info.guid, g.data(), sizeof info.guid);
        ASSERT_EQ(gpt_init(&info), 0) << p.name;
        // A type twice on the disk: the lowest entry.
        const Part *want = &p;
        for (const Part &q : parts)
            if (q.type == p.type && q.index < want->index) want = &q;
        EXPECT_EQ(info.ctx_id, want->index - 1) << p.name;
        EXPECT_EQ(info.sector_size, 512u);
        EXPECT_EQ(info.num_sectors, want->last - want->first + 1) << p.name;
        if (want != &p) continue;
        struct Row {
            uint32_t start, count;
        } rows[] = {{0, 1}, {7, 9}, {static_cast<uint32_t>(p.last - p.first), 1}};
        for (const Row &r : rows) {
            const std::vector<uint8_t> data = pattern(seed++, size_t{r.count} * 512);
            test::clear_logs();
            uint32_t out = 1;
            ASSERT_EQ(gpt_write(info.ctx_id, r.start, r.count, data.data(), &out), 0) << p.name;
            record_run("sd", (p.first + r.start) * 512, data);
            std::vector<uint8_t> back(data.size());
            ASSERT_EQ(gpt_read(info.ctx_id, r.start, r.count, back.data(), &out), 0);
            EXPECT_EQ(back, data) << p.name << " " << r.start;
            EXPECT_EQ(direct_read("mmcblk0", p.first + r.start, r.count, 512),
                      std::string(data.begin(), data.end()));
            const std::string n = std::to_string(data.size());
            EXPECT_TRUE(test::logs_equal(
                {{kDebug, "gpt", "Successfully write " + n + " bytes to dev /dev/block/mmcblk0"},
                 {kDebug, "gpt",
                  "Successfully read " + n + " bytes from dev /dev/block/mmcblk0"}}));
        }
    }
}

// ---------------------------------------------------------------------------
// The machine's page size (16 KiB on the arm64-16k kernel) is the one the
// library runs under: it loaded (this test links its core; the daemon and
// the suite load the shared library), and mappings of the shared buffer's
// size, not a multiple of 16 KiB, work up to their last byte.
TEST(Pages, PageSizeIsTheMachinesAndOddSizedMappingsWork) {
    EXPECT_EQ(sysconf(_SC_PAGESIZE), manifest().page_size);
    constexpr size_t kShared = 0x81000;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t map_len = (kShared + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                           static_cast<size_t>(page);
    const int fd = memfd_create("device-shared", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const gptl::UniqueFd held(fd);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(map_len)), 0);
    void *a = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void *b = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    auto *pa = static_cast<uint8_t *>(a);
    auto *pb = static_cast<uint8_t *>(b);
    for (size_t i = kShared - 16; i < kShared; ++i) pa[i] = static_cast<uint8_t>(i);
    for (size_t i = kShared - 16; i < kShared; ++i) EXPECT_EQ(pb[i], static_cast<uint8_t>(i));
    munmap(a, map_len);
    munmap(b, map_len);
}

}  // namespace
}  // namespace gptl::test::device
