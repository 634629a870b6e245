// Realistic layouts made by the real partitioning tool (sgdisk), then every
// lookup checked against the tool's own report of the partition that the
// tie-break selects: highest disk index first, then lowest entry.
//
// sgdisk runs on the sandbox's block node of each loop device
// (/dev/block/<name>, a real block node made by mknod), so it sees the loop
// device's logical sector size (4096 for UFS, 512 for eMMC) through
// BLKSSZGET. On an image file it would assume 512-byte sectors.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "gpt_layout.h"
#include "gpt_listener.h"
#include "test_support.h"

namespace {

using gptl::test::Disk;

// One type GUID per letter.
std::string type_text(char c) {
    char t[37];
    snprintf(t, sizeof t, "C0DE0000-0000-4000-8000-0000000000%02X", static_cast<unsigned>(c));
    return t;
}

struct Part {
    uint32_t num;  // sgdisk's partition number: entry index + 1
    char type;
    uint32_t sectors;
};
struct DiskPlan {
    std::string name;
    uint64_t bytes;
    std::optional<std::string> mmc_type;  // eMMC only: the device/type attribute
    std::vector<Part> parts;
};

// What `sgdisk -i` reports for one partition.
struct Info {
    std::string type;
    uint64_t first = 0, last = 0, size = 0;
};

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The value after "<key>: " on its line of `text`.
std::string field(const std::string &text, const std::string &key) {
    size_t at = text.find(key + ": ");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find_first_of(" \n", at) - at);
}

class SgdiskLayoutTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
        for (const char *p : {"/usr/sbin/sgdisk", "/sbin/sgdisk", "/usr/bin/sgdisk"})
            if (access(p, X_OK) == 0) sgdisk_ = p;
        if (sgdisk_.empty()) GTEST_SKIP() << "sgdisk (Debian gdisk) not installed";
    }

    // Partitions the disk with sgdisk and reads back its report of each.
    void partition(const DiskPlan &plan) {
        const std::string node = "/dev/block/" + plan.name;
        std::string cmd = sgdisk_ + " -a 1";
        for (const Part &p : plan.parts) {
            const std::string n = std::to_string(p.num);
            cmd += " -n " + n + ":0:+" + std::to_string(p.sectors) + " -t " + n + ":" +
                   type_text(p.type) + " -c " + n + ":p" + n;
        }
        int st;
        std::string out = run(cmd + " " + node, &st);
        ASSERT_EQ(st, 0) << cmd << "\n" << out;
        for (const Part &p : plan.parts) {
            out = run(sgdisk_ + " -i " + std::to_string(p.num) + " " + node, &st);
            ASSERT_EQ(st, 0) << out;
            Info info;
            info.type = field(out, "Partition GUID code");
            info.first = std::stoull(field(out, "First sector"));
            info.last = std::stoull(field(out, "Last sector"));
            info.size = std::stoull(field(out, "Partition size"));
            ASSERT_EQ(info.type, type_text(p.type)) << out;
            ASSERT_EQ(info.size, info.last - info.first + 1) << out;
            reported_[plan.name][p.num] = info;
        }
    }

    // Discovery, then one lookup per type against the tool's report.
    void check_lookups(const std::vector<DiskPlan> &plans, uint32_t sector_size) {
        ASSERT_EQ(gpt_init(nullptr), 0);
        std::map<std::string, uint32_t> index;  // from the registry: scan order
        for (uint32_t d = 0; d < gpt.num_disks; ++d) index[disk_array[d].name] = d;

        std::set<char> types = {'Z'};  // 'Z' is on no disk
        for (const auto &plan : plans)
            for (const Part &p : plan.parts) types.insert(p.type);
        size_t found = 0;
        for (char t : types) {
            SCOPED_TRACE(std::string("type ") + t);
            // The expected winner: highest disk index, then lowest entry.
            std::optional<std::pair<uint32_t, uint32_t>> want;  // (disk, partition number)
            for (const auto &[name, parts] : reported_) {
                if (!index.count(name)) continue;
                const uint32_t d = index[name];
                for (const auto &[num, info] : parts) {
                    if (info.type != type_text(t)) continue;
                    if (!want || d > want->first || (d == want->first && num < want->second))
                        want = std::make_pair(d, num);
                }
            }
            gpt_part_info p;
            memset(&p, 0, sizeof p);
            const auto g = gptl::test::guid(type_text(t));
            memcpy(p.guid, g.data(), 16);
            if (!want) {
                EXPECT_EQ(gpt_init(&p), -EINVAL);
                EXPECT_EQ(p.ctx_id, GPT_CTX_ID_NONE);
                continue;
            }
            ++found;
            const Info &info = reported_[disk_array[want->first].name][want->second];
            EXPECT_EQ(gpt_init(&p), 0);
            EXPECT_EQ(p.ctx_id, (want->first << 16) | (want->second - 1));
            EXPECT_EQ(p.num_sectors, info.size);
            EXPECT_EQ(p.sector_size, sector_size);
            // The handle names the slot whose bounds the tool reported.
            const gpt_disk &rec = disk_array[p.ctx_id >> 16];
            EXPECT_EQ(gptl::test::gpt_layout::slot_first(rec, p.ctx_id & 0xff), info.first);
            EXPECT_EQ(gptl::test::gpt_layout::slot_last(rec, p.ctx_id & 0xff), info.last);
        }
        EXPECT_GT(found, 0u);
    }

    std::string sgdisk_;
    std::map<std::string, std::map<uint32_t, Info>> reported_;
};

TEST_F(SgdiskLayoutTest, UfsLunsOf4096ByteBlocks) {
    sandbox().boot_ufs();
    const std::vector<DiskPlan> plans = {
        {"sda",
         16u << 20,
         {},
         {{1, 'A', 8},
          {2, 'B', 16},
          {3, 'C', 4},
          {4, 'A', 2},
          {5, 'D', 32},
          {6, 'E', 6},
          {7, 'F', 3},
          {8, 'B', 5},
          {9, 'G', 64},
          {10, 'H', 7},
          {12, 'A', 9},
          {20, 'I', 11}}},
        {"sdb",
         16u << 20,
         {},
         {{1, 'J', 8},
          {2, 'A', 4},
          {3, 'K', 12},
          {4, 'L', 2},
          {5, 'B', 20},
          {6, 'M', 9},
          {9, 'A', 3},
          {10, 'N', 1},
          {11, 'C', 13},
          {128, 'O', 4}}},
        {"sdc",
         8u << 20,
         {},
         {{1, 'P', 10},
          {2, 'Q', 5},
          {3, 'D', 7},
          {5, 'D', 8},
          {6, 'R', 3},
          {7, 'S', 40},
          {8, 'E', 2},
          {9, 'T', 6}}},
        {"sdd",
         8u << 20,
         {},
         {{2, 'U', 3}, {3, 'V', 2}, {4, 'C', 5}, {5, 'W', 17}, {6, 'A', 1}, {8, 'X', 2}}},
    };
    for (const auto &plan : plans) {
        Disk &d = sandbox().add_ufs_disk(plan.name, plan.bytes);
        ASSERT_EQ(d.sector_size(), 4096u);
        ASSERT_NO_FATAL_FAILURE(partition(plan));
    }
    check_lookups(plans, 4096);
    EXPECT_EQ(gpt.num_disks, 4u);
}

// eMMC: two MMC disks and an SD card whose partitions must never be found.
TEST_F(SgdiskLayoutTest, EmmcOf512ByteSectors) {
    sandbox().boot_emmc();
    const std::vector<DiskPlan> plans = {
        {"mmcblk0",
         32u << 20,
         "MMC",
         {{1, 'A', 64},   {2, 'B', 128}, {3, 'C', 8},   {4, 'D', 2048},  {5, 'A', 16},
          {6, 'E', 24},   {7, 'F', 512}, {8, 'G', 40},  {9, 'H', 8},     {10, 'I', 1},
          {11, 'J', 96},  {13, 'K', 32}, {14, 'B', 4},  {15, 'L', 1024}, {16, 'M', 2},
          {17, 'N', 256}, {18, 'O', 8},  {19, 'P', 72}, {24, 'Q', 16},   {30, 'C', 128}}},
        {"mmcblk1", 8u << 20, "SD", {{1, 'A', 100}, {2, 'Y', 50}}},
        {"mmcblk2", 8u << 20, "MMC", {{1, 'R', 33}, {2, 'D', 77}, {3, 'D', 5}, {4, 'S', 9}}},
    };
    for (const auto &plan : plans) {
        Disk &d = sandbox().add_emmc_disk(plan.name, plan.bytes, *plan.mmc_type);
        ASSERT_EQ(d.sector_size(), 512u);
        ASSERT_NO_FATAL_FAILURE(partition(plan));
    }
    sandbox().sys_block("mmcblk0boot0", "MMC\n");
    check_lookups(plans, 512);
    EXPECT_EQ(gpt.num_disks, 2u);
}

}  // namespace
