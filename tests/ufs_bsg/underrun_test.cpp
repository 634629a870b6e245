// A command that completes GOOD but moved fewer bytes than asked (a residual
// in its direction) fails the call like a SCSI error; a split request stops
// at the command that underran.
#include <string>
#include <vector>

#include "ufs_bsg/ufs_bsg.h"
#include "ufs_test_util.h"

namespace {

using namespace gptl::test::ufs_bsg;
using gptl::test::FdLeakGuard;

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

struct UnderrunCase {
    const char *name;
    bool write;
    uint32_t sector_size;
    uint32_t lba;
    size_t size;
    uint32_t underrun;
    uint32_t after_n;  // commands of the request that complete before it
    uint64_t commands;
    uint32_t failed_len;  // data length of the command that underran
    bool bounce;          // a partial last sector: buf must stay untouched
};

void PrintTo(const UnderrunCase &c, std::ostream *os) { *os << c.name; }

constexpr uint32_t kSmall = 512;

const UnderrunCase kCases[] = {
    {"ReadWholeSectors", false, kBs, 5, 3 * kBs, kBs, 0, 1, 3 * kBs, false},
    {"ReadPartialLastSector", false, kBs, 1, kBs + 512, kBs, 0, 1, 2 * kBs, true},
    // The bytes asked for did arrive, but the command still fell short.
    {"ReadUnderrunOnlyInTheBounceTail", false, kBs, 1, 512, kBs - 512, 0, 1, kBs, true},
    {"WriteWholeSectors", true, kBs, 7, 3 * kBs, 2 * kBs + 100, 0, 1, 3 * kBs, false},
    // 65537 sectors go as 65535 + 2; the second command underruns.
    {"ReadSplitLaterCommand", false, kSmall, 10, 65537u * kSmall, kSmall, 1, 2, 2 * kSmall, false},
    {"ReadSplitLaterCommandPartial", false, kSmall, 10, 65537u * kSmall - 3, 1, 1, 2, 2 * kSmall,
     true},
    {"WriteSplitLaterCommand", true, kSmall, 10, 65537u * kSmall, kSmall, 1, 2, 2 * kSmall, false},
};

class UfsUnderrunTest : public UfsBsgTest, public ::testing::WithParamInterface<UnderrunCase> {};

TEST_P(UfsUnderrunTest, FailsWithTheLineAndStopsTheRequest) {
    const UnderrunCase &c = GetParam();
    gpt.sector_size = c.sector_size;
    const char *bdev = "sda";
    std::string bsg = "/dev/0:0:0:0";
    if (c.sector_size != kBs) {
        // Requests of more than 65535 sectors in a small image.
        gptl::test::Disk &d = sandbox().add_disk("sdc", c.sector_size, 140000u * c.sector_size);
        sandbox().sys_block("sdc");
        sandbox().sys_bsg_entry("sdc", "0:0:2:0");
        sandbox().block_node(d);
        sandbox().bsg_node("0:0:2:0", &d);
        bdev = "sdc";
        bsg = "/dev/0:0:2:0";
    }
    const uint8_t op = c.write ? kWrite10 : kRead10;
    ufs_emu::inject_underrun(c.underrun, op, c.after_n, 1);
    gptl::test::clear_logs();

    GuardedBuf buf(c.size);
    if (c.write) {
        const auto out = pattern(c.size, 61);
        std::copy(out.begin(), out.end(), buf.data());
    }
    const auto before = buf.bytes(0, c.size);
    FdLeakGuard fds;
    EXPECT_EQ(c.write ? ufs_bsg_write(bdev, c.lba, c.size, buf.data())
                      : ufs_bsg_read(bdev, c.lba, c.size, buf.data()),
              -5);
    EXPECT_TRUE(fds.check());

    // The fault fired on the command the case aims at, and nothing followed it.
    const auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), c.commands);
    const sg_io_v4 &last = cmds.back().out;
    EXPECT_EQ(cmds.back().result, 0);
    EXPECT_EQ(last.info, 0u);
    EXPECT_EQ(c.write ? last.dout_resid : last.din_resid, static_cast<int32_t>(c.underrun));
    for (size_t i = 0; i + 1 < cmds.size(); ++i)
        EXPECT_EQ(cmds[i].out.din_resid | cmds[i].out.dout_resid, 0) << "command " << i;

    const std::string cmd = c.write ? "WRITE" : "READ";
    const std::string fn = c.write ? "ufs_bsg_write" : "ufs_bsg_read";
    EXPECT_TRUE(logs_match(
        {err("scsi_bsg_ioctl: underrun on " + cmd + "(10): " + std::to_string(c.underrun) + " of " +
             std::to_string(c.failed_len) + " bytes not moved\n"),
         err(fn + ": Error sending " + cmd + "_10 through scsi_bsg_ioctl to bsg dev " + bsg +
             ", bdev " + bdev + " (return value: -5, error no: {n})\n")}));
    if (c.bounce) {
        EXPECT_EQ(buf.bytes(0, c.size), before);
        EXPECT_TRUE(buf.untouched_from(0));
    } else {
        EXPECT_TRUE(buf.untouched_from(c.size));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UfsUnderrunTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
