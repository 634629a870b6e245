// The bsg node lookup through sysfs and the single SG_IO submission.
#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include "ufs_bsg/ufs_bsg.h"
#include "ufs_test_util.h"

namespace {

using namespace gptl::test::ufs_bsg;
using gptl::test::FdLeakGuard;

// ---- bdev_to_bsg_dev ----

class UfsBsgLookupTest : public UfsBsgTest {
  protected:
    // Calls the lookup with a guarded 128-byte output buffer.
    int lookup(const std::string &bdev) {
        // A new buffer for each call keeps untouched_from tied to the latest lookup;
        // LongEntryNameIsCutTo127Characters calls this four times on one fixture.
        out_ = GuardedBuf(128);
        return gptl::bdev_to_bsg_dev(bdev.c_str(), reinterpret_cast<char *>(out_.data()));
    }
    // Reads up to the terminator the lookup wrote, so it has a meaning only after a return of 0; a
    // failed lookup writes nothing.
    std::string result() { return reinterpret_cast<const char *>(out_.data()); }
    GuardedBuf out_{128};
};

// One way the lookup can fail. `arrange` is a plain function pointer, so a row's lambda cannot
// capture, and `lines` is the whole log expected.
struct LookupFailure {
    const char *name;
    void (*arrange)(gptl::test::Sandbox &);
    std::vector<LogLine> lines;
};

void PrintTo(const LookupFailure &c, std::ostream *os) { *os << c.name; }

class UfsBsgLookupFailureTest : public UfsBsgLookupTest,
                                public ::testing::WithParamInterface<LookupFailure> {};

// Each row expects the same four things of a failure: -19 (ENODEV negated), no descriptor left
// from reading the directory, an untouched output buffer and exactly the row's log.
TEST_P(UfsBsgLookupFailureTest, ReturnsNoDeviceLeavesBufferAndClosesDirectory) {
    GetParam().arrange(sandbox());
    gptl::test::clear_logs();
    // Taken after the arrangement, so that whatever the sandbox opens while it builds the tree is
    // not counted against the lookup.
    FdLeakGuard fds;
    EXPECT_EQ(lookup("sdb"), -19);
    EXPECT_TRUE(fds.check());
    EXPECT_TRUE(out_.untouched_from(0)) << "bsg_dev is written only on success";
    EXPECT_TRUE(logs_match(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UfsBsgLookupFailureTest,
    ::testing::Values(
        LookupFailure{"NoBsgDirectory",
                      [](gptl::test::Sandbox &s) { s.sys_block("sdb"); },
                      {err("could not open /sys/block/sdb/device/bsg (error no: 2)\n")}},
        LookupFailure{"NoSysfsEntryAtAll",
                      [](gptl::test::Sandbox &) {},
                      {err("could not open /sys/block/sdb/device/bsg (error no: 2)\n")}},
        LookupFailure{"BsgIsAFile",
                      [](gptl::test::Sandbox &s) { s.write_file("/sys/block/sdb/device/bsg", ""); },
                      {err("could not open /sys/block/sdb/device/bsg (error no: 20)\n")}},
        LookupFailure{"EmptyBsgDirectory",
                      [](gptl::test::Sandbox &s) { s.mkdir("/sys/block/sdb/device/bsg"); },
                      {err("could not find the bsg dev\n")}},
        LookupFailure{"OnlyLeadingDotEntries",
                      [](gptl::test::Sandbox &s) {
                          s.sys_bsg_entry("sdb", ".0:0:0:0");
                          s.write_file("/sys/block/sdb/device/bsg/..x", "");
                      },
                      {err("could not find the bsg dev\n")}}),
    [](const auto &info) { return std::string(info.param.name); });

// Creates two entries so that the directory yields `first` before `second`
// (the creation order that achieves it depends on the file system).
void make_ordered(gptl::test::Sandbox &s, const std::string &dir, const std::string &first,
                  const std::string &second) {
    // Both entries are made and the real order is read back. Where the directory lists the newest
    // entry first, the two creations give `second`, `first`; making `first` again then moves it to
    // the front. The result is not verified here, so a caller that depends on it has to check.
    s.mkdir(dir + "/" + first);
    s.mkdir(dir + "/" + second);
    auto order = dir_entries(dir);
    if (order.size() == 2 && order[0] == second) {
        s.remove(dir + "/" + first);
        s.mkdir(dir + "/" + first);
    }
}

TEST_F(UfsBsgLookupTest, SkipsLeadingDotEntryYieldedFirst) {
    const std::string dir = "/sys/block/sdb/device/bsg";
    make_ordered(sandbox(), dir, ".0:0:0:7", "0:0:0:3");
    // Without the dot entry in front the lookup could succeed without having skipped anything, so
    // the order is a precondition and ends the test when it is not met.
    ASSERT_EQ(dir_entries(dir), (std::vector<std::string>{".0:0:0:7", "0:0:0:3"}));
    EXPECT_EQ(lookup("sdb"), 0);
    EXPECT_EQ(result(), "/dev/0:0:0:3");
    EXPECT_TRUE(gptl::test::logs().empty());
}

TEST_F(UfsBsgLookupTest, TakesFirstOrdinaryEntryInDirectoryOrder) {
    const std::string dir = "/sys/block/sdb/device/bsg";
    // "z" first and "a" second, so that neither name order nor creation
    // order alone could explain the choice.
    make_ordered(sandbox(), dir, "0:0:0:9", "0:0:0:1");
    auto order = dir_entries(dir);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(lookup("sdb"), 0);
    EXPECT_EQ(result(), "/dev/" + order[0]);
}

TEST_F(UfsBsgLookupTest, LongEntryNameIsCutTo127Characters) {
    // "/dev/" takes 5 of the 127 characters: 122 just fits, 123 is the first length to lose a
    // character, and 255 is the longest file name Linux allows.
    for (size_t len : {122u, 123u, 200u, 255u}) {
        SCOPED_TRACE(len);
        const std::string name(len, 'e');
        // A disk of its own for each length leaves one entry in each bsg directory, so no earlier
        // name can be the one found.
        const std::string disk = "sd" + std::to_string(len);
        sandbox().sys_bsg_entry(disk, name);
        EXPECT_EQ(lookup(disk), 0);
        const std::string want = ("/dev/" + name).substr(0, 127);
        EXPECT_EQ(result(), want);
        // Each of the four lengths yields 127 characters, so the terminator is byte 127 and this
        // checks from byte 128, the end of the buffer passed in.
        EXPECT_TRUE(out_.untouched_from(want.size() + 1)) << "written past the terminator";
    }
}

TEST_F(UfsBsgLookupTest, LongDiskNameCutsTheSysfsPath) {
    // 11 + 110 characters of "/sys/block/<name>", then "/devic" fills 127:
    // the cut path is a directory of its own, which the lookup must use.
    const std::string name(110, 'd');
    const std::string cut = "/sys/block/" + name + "/devic";
    ASSERT_EQ(cut.size(), 127u);
    sandbox().mkdir(cut + "/0:0:0:4");
    EXPECT_EQ(lookup(name), 0);
    EXPECT_EQ(result(), "/dev/0:0:0:4");

    // A name longer than the buffer: the cut path is logged as opened.
    gptl::test::clear_logs();
    // Cut to 127 the path keeps 116 of the 300 letters, a legal file name that does not exist,
    // hence ENOENT; the whole name would exceed the 255 limit and give ENAMETOOLONG.
    const std::string longer(300, 'x');
    EXPECT_EQ(lookup(longer), -19);
    EXPECT_TRUE(out_.untouched_from(0));
    EXPECT_TRUE(logs_match(
        {err("could not open " + ("/sys/block/" + longer).substr(0, 127) + " (error no: 2)\n")}));
}

// ---- scsi_bsg_ioctl ----

class UfsIoctlTest : public UfsBsgTest {
  protected:
    void SetUp() override {
        UfsBsgTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked for
        // here before the node is opened.
        if (IsSkipped()) return;
        fd_.reset(open("/dev/0:0:0:0", O_RDWR | O_SYNC | O_CLOEXEC));
        ASSERT_TRUE(fd_.ok()) << strerror(errno);
        gptl::test::clear_logs();
    }
    void TearDown() override {
        fd_.reset();
        UfsBsgTest::TearDown();
    }
    gptl::UniqueFd fd_;
};

struct DirectionCase {
    const char *name;
    // Passed on as it is: 1 means data from the device, and the rows with 0, 2 and -1 all mean
    // data to it.
    int dir;
    uint8_t op;
    uint16_t sectors;
};

void PrintTo(const DirectionCase &c, std::ostream *os) { *os << c.name; }

class UfsIoctlDirectionTest : public UfsIoctlTest,
                              public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(UfsIoctlDirectionTest, HeaderFieldsAndDataPair) {
    const DirectionCase &c = GetParam();
    const bool in = c.dir == 1;
    const uint32_t lba = 6;
    const uint32_t len = c.sectors * kBs;
    auto disk_before = pattern(2 * kBs, 3);
    disk_->write_sectors(lba, disk_before);
    auto cdb = rw10(c.op, lba, c.sectors);
    const auto cdb_copy = cdb;
    auto out = pattern(2 * kBs, 90);
    GuardedBuf in_buf(2 * kBs);
    void *data = in ? static_cast<void *>(in_buf.data()) : out.data();

    ASSERT_EQ(gptl::scsi_bsg_ioctl(fd_.get(), cdb.data(), data, len, c.dir), 0);
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    const sg_io_v4 h = ufs_emu::last_header();
    expect_header(h, in, len);
    EXPECT_EQ(h.request, reinterpret_cast<uintptr_t>(cdb.data())) << "the CDB is used in place";
    EXPECT_EQ(in ? h.din_xferp : h.dout_xferp, reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(ufs_emu::last_cdb(), cdb_copy);
    EXPECT_EQ(cdb, cdb_copy) << "the CDB is read only";
    EXPECT_TRUE(gptl::test::logs().empty());
    EXPECT_NE(fcntl(fd_.get(), F_GETFD), -1) << "the descriptor stays open";

    // The device moved the data the way the pair says.
    if (in) {
        EXPECT_EQ(in_buf.bytes(0, len),
                  std::vector<uint8_t>(disk_before.begin(), disk_before.begin() + len));
        EXPECT_TRUE(in_buf.untouched_from(len));
    } else {
        auto want = disk_before;
        std::copy(out.begin(), out.begin() + len, want.begin());
        EXPECT_EQ(disk_->read_sectors(lba, 2), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UfsIoctlDirectionTest,
                         ::testing::Values(DirectionCase{"In1", 1, 0x28, 2},
                                           DirectionCase{"Out0", 0, 0x2A, 2},
                                           DirectionCase{"Out2", 2, 0x2A, 1},
                                           DirectionCase{"OutMinus1", -1, 0x2A, 2},
                                           DirectionCase{"InZeroLength", 1, 0x28, 0},
                                           DirectionCase{"OutZeroLength", 0, 0x2A, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The outcome of a submitted command, by what the ioctl and info say.
struct IoctlFailure {
    const char *name;
    ufs_emu::Fault fault;
    // -1 when the ioctl fails and info stays zero, -5 whenever info is set, even if the ioctl
    // failed as well.
    int result;
    std::vector<LogLine> lines;
};

ufs_emu::Fault fault_errno(int e) {
    ufs_emu::Fault f;
    f.errno_value = e;
    return f;
}
// Builds a command that the ioctl reports on through its header. Just InfoAloneDecides passes
// `info`, with every status zero, and still expects -5, so a check of the statuses alone would not
// do.
ufs_emu::Fault fault_status(uint8_t dev, uint8_t transport, uint8_t driver, uint8_t key,
                            uint32_t info = 0) {
    ufs_emu::Fault f;
    f.device_status = dev;
    f.transport_status = transport;
    f.driver_status = driver;
    f.sense_key = key;
    f.info = info;
    return f;
}
ufs_emu::Fault both_failed(int e) {
    ufs_emu::Fault f = fault_status(2, 0, 8, 0xb);
    f.ioctl_result_too = true;
    f.errno_after = e;
    return f;
}

std::vector<LogLine> info_lines(const std::string &statuses) {
    return {err("SCSI error occurred!!\n"), err(kSep),
            err("scsi_bsg_ioctl: Error from sg_io info (check sg info: " + statuses + ")\n"),
            err(kSep)};
}
std::vector<LogLine> with_ioctl_line(int e, std::vector<LogLine> rest) {
    rest.insert(rest.begin(), err("scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, "
                                  "error no: " +
                                  std::to_string(e) + ")\n"));
    return rest;
}

void PrintTo(const IoctlFailure &c, std::ostream *os) { *os << c.name; }

class UfsIoctlFailureTest : public UfsIoctlTest,
                            public ::testing::WithParamInterface<IoctlFailure> {};

TEST_P(UfsIoctlFailureTest, ResultAndLines) {
    ufs_emu::inject(GetParam().fault);
    GuardedBuf buf(kBs);
    auto cdb = rw10(0x28, 2, 1);
    FdLeakGuard fds;
    EXPECT_EQ(gptl::scsi_bsg_ioctl(fd_.get(), cdb.data(), buf.data(), kBs, 1), GetParam().result);
    EXPECT_TRUE(fds.check());
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_TRUE(logs_match(GetParam().lines));
    EXPECT_TRUE(buf.untouched_from(0));
    EXPECT_NE(fcntl(fd_.get(), F_GETFD), -1);
}

// The key is the low four bits of the sense byte: 0xe3 & 0x0f is 0x3, as SenseFlagsAboveTheKey
// expects.
INSTANTIATE_TEST_SUITE_P(
    Rows, UfsIoctlFailureTest,
    ::testing::Values(
        IoctlFailure{"IoctlFailsInfoZeroEIO", fault_errno(EIO), -1, with_ioctl_line(EIO, {})},
        IoctlFailure{"IoctlFailsInfoZeroENOTTY", fault_errno(ENOTTY), -1,
                     with_ioctl_line(ENOTTY, {})},
        IoctlFailure{"CheckConditionMediumError", fault_status(2, 0, 8, 0x3), -5,
                     info_lines("device_status: 0x2, transport_status: 0x0, driver_status: 0x8, "
                                "Sense Key code: 0x3")},
        IoctlFailure{"CheckConditionUnitAttention", fault_status(2, 0, 8, 0x6), -5,
                     info_lines("device_status: 0x2, transport_status: 0x0, driver_status: 0x8, "
                                "Sense Key code: 0x6")},
        // Real devices set FILEMARK, EOM and ILI above the key: only the key
        // belongs in the line.
        IoctlFailure{"SenseFlagsAboveTheKey", fault_status(2, 0, 8, 0xe3), -5,
                     info_lines("device_status: 0x2, transport_status: 0x0, driver_status: 0x8, "
                                "Sense Key code: 0x3")},
        IoctlFailure{"TransportErrorNoSense", fault_status(0, 0x7, 0, 0), -5,
                     info_lines("device_status: 0x0, transport_status: 0x7, driver_status: 0x0, "
                                "Sense Key code: 0x0")},
        IoctlFailure{"InfoAloneDecides", fault_status(0, 0, 0, 0, 0x4), -5,
                     info_lines("device_status: 0x0, transport_status: 0x0, driver_status: 0x0, "
                                "Sense Key code: 0x0")},
        IoctlFailure{"IoctlFailsAndInfoSet", both_failed(EIO), -5,
                     with_ioctl_line(EIO, info_lines("device_status: 0x2, transport_status: 0x0, "
                                                     "driver_status: 0x8, Sense Key code: 0xb"))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UfsIoctlTest, OutOfRangeLbaGivesSenseKeyFromDevice) {
    // No injected fault: the device itself answers ILLEGAL REQUEST.
    GuardedBuf buf(kBs);
    // The first LBA past the end: with kDiskBytes / kBs sectors the last valid one is one lower.
    auto cdb = rw10(0x28, kDiskBytes / kBs, 1);
    EXPECT_EQ(gptl::scsi_bsg_ioctl(fd_.get(), cdb.data(), buf.data(), kBs, 1), -5);
    EXPECT_TRUE(logs_match(info_lines(
        "device_status: 0x2, transport_status: 0x0, driver_status: 0x8, Sense Key code: 0x5")));
    EXPECT_TRUE(buf.untouched_from(0));
}

TEST_F(UfsIoctlTest, SenseBufferIsClearedBeforeEachCall) {
    // A check condition leaves sense in the call's buffer; the next call's
    // transport error carries none, so a stale key would show up as 0x3.
    auto cdb = rw10(0x28, 2, 1);
    GuardedBuf buf(kBs);
    ufs_emu::inject_check_condition(0x3, 0, 0, 0, 1);
    EXPECT_EQ(gptl::scsi_bsg_ioctl(fd_.get(), cdb.data(), buf.data(), kBs, 1), -5);
    ufs_emu::inject(fault_status(0, 0x7, 0, 0));
    // Drops the first call's lines, which rightly show key 0x3, so that the match below sees the
    // second call alone.
    gptl::test::clear_logs();
    EXPECT_EQ(gptl::scsi_bsg_ioctl(fd_.get(), cdb.data(), buf.data(), kBs, 1), -5);
    EXPECT_TRUE(logs_match(info_lines(
        "device_status: 0x0, transport_status: 0x7, driver_status: 0x0, Sense Key code: 0x0")));
}

}  // namespace
