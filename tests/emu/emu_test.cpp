// The UFS emulator against the kernel-facing contract: what SG_IO moves must
// be what the disk's block node shows, and headers, statuses and sense data
// must look as the kernel's bsg makes them.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "built_file.h"
#include "test_support.h"
#include "ufs_emu.h"
#include "util/util.h"

namespace {

using gptl::test::Disk;

// 256 blocks of 4096 bytes make a 1 MiB disk whose last valid LBA is 255. The range cases and the
// block-number seeds below are built on these two values.
constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 256;
constexpr const char kBsg[] = "/dev/0:0:0:0";

using ufs_emu::rw10;

// A header the way the library builds one.
struct Request {
    // The header built below holds the addresses of this object's own cdb and sense arrays. A
    // copied Request would still point into the one it was copied from, so build it in place and
    // keep it alive until the ioctl returns.
    std::array<uint8_t, 10> cdb;
    uint8_t sense[96];
    sg_io_v4 h;

    // The length is in bytes while the CDB counts blocks, and the two are not compared here. That
    // lets the error cases build a header that contradicts its CDB.
    Request(std::array<uint8_t, 10> c, void *buf, uint32_t len, bool in) : cdb(c) {
        memset(sense, 0, sizeof sense);
        // Zeroing leaves the unused direction with length 0 and no pointer. A header with lengths
        // in both directions is refused with EOPNOTSUPP, as the Bidirectional case shows.
        memset(&h, 0, sizeof h);
        h.guard = 'Q';
        h.request_len = cdb.size();
        h.request = reinterpret_cast<uintptr_t>(cdb.data());
        h.max_response_len = sizeof sense;
        h.response = reinterpret_cast<uintptr_t>(sense);
        if (in) {
            h.din_xfer_len = len;
            h.din_xferp = reinterpret_cast<uintptr_t>(buf);
        } else {
            h.dout_xfer_len = len;
            h.dout_xferp = reinterpret_cast<uintptr_t>(buf);
        }
    }
};

// The i * 7 term repeats every 256 bytes, so i >> 12 adds one per 4096-byte block to keep
// neighbouring blocks apart. With seed 1, byte 0 is 1 and byte 4096 is 2, because 4096 * 7 is 0
// modulo 256. One-block patterns with different seeds differ in every byte.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
    return v;
}

// Gives each test a fresh disk "sda" and an open descriptor on its bsg node. Commands go in
// through submit(), and their effect is checked from outside through node_read() or the Disk
// object.
class EmuTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so without this check
        // the code below would go on to use the sandbox.
        if (IsSkipped()) return;
        disk_ = &sandbox().add_ufs_disk("sda", kBlocks * kBs);
        bsg_.reset(open(kBsg, O_RDWR | O_SYNC | O_CLOEXEC));
        ASSERT_TRUE(bsg_.ok()) << strerror(errno);
    }
    // The descriptor is closed first, while the sandbox that provides its node is still standing.
    void TearDown() override {
        bsg_.reset();
        SandboxTest::TearDown();
    }
    // A result of 0 means only that the header was accepted and completed. A command that failed
    // on the SCSI side also returns 0 and shows in h.info and the status fields.
    int submit(Request &r) { return ioctl(bsg_.get(), SG_IO, &r.h); }
    // Reads through the block node, a path independent of SG_IO. The checks are EXPECT because a
    // function that returns a value cannot use ASSERT; after a failed open or read the vector
    // holds zeros, and the caller's comparison fails as well.
    std::vector<uint8_t> node_read(uint64_t off, size_t len) {
        const gptl::UniqueFd fd(open("/dev/block/sda", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.ok()) << strerror(errno);
        std::vector<uint8_t> v(len);
        EXPECT_EQ(pread(fd.get(), v.data(), len, static_cast<off_t>(off)),
                  static_cast<ssize_t>(len));
        return v;
    }

    Disk *disk_ = nullptr;
    gptl::UniqueFd bsg_;
};

// The same two blocks are looked up in three places, so a write that reached one view but not
// another is caught.
TEST_F(EmuTest, WriteIsSeenThroughBlockNodeDiskAndImage) {
    auto data = pattern(2 * kBs, 1);
    Request w(rw10(0x2A, 5, 2), data.data(), data.size(), false);
    ASSERT_EQ(submit(w), 0) << strerror(errno);
    EXPECT_EQ(w.h.info, 0u);
    EXPECT_EQ(w.h.device_status, 0u);
    EXPECT_EQ(w.h.driver_status, 0u);
    EXPECT_EQ(w.h.transport_status, 0u);
    EXPECT_EQ(w.h.response_len, 0u);
    EXPECT_EQ(w.h.dout_resid, 0);

    // LBA 5 is byte offset 5 * 4096 = 20480 on the block node; read_sectors() takes the LBA
    // itself.
    EXPECT_EQ(node_read(5 * kBs, data.size()), data);
    EXPECT_EQ(disk_->read_sectors(5, 2), data);
    // Neighbours untouched.
    EXPECT_EQ(disk_->read_sectors(4, 1), std::vector<uint8_t>(kBs, 0xcc));
    // Sectors that nothing has written read as 0xcc. Blocks 4 and 7 enclose the written 5 and 6,
    // so an offset or length wrong by one block shows here.
    EXPECT_EQ(disk_->read_sectors(7, 1), std::vector<uint8_t>(kBs, 0xcc));
    // The image is compared only after the flush, since data written to the disk need not have
    // reached the file behind it before then.
    disk_->flush();
    EXPECT_EQ(disk_->read_image(5 * kBs, data.size()), data);
}

// The opposite direction: data enters through the block node and must come out of SG_IO. The
// writing descriptor is opened O_SYNC and closed again before the read command is sent.
TEST_F(EmuTest, ReadReturnsWhatBlockNodeWrote) {
    auto data = pattern(3 * kBs, 9);
    {
        const gptl::UniqueFd fd(open("/dev/block/sda", O_RDWR | O_SYNC | O_CLOEXEC));
        ASSERT_TRUE(fd.ok()) << strerror(errno);
        ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), 9 * kBs),
                  static_cast<ssize_t>(data.size()));
    }
    std::vector<uint8_t> got(data.size());
    Request r(rw10(0x28, 9, 3), got.data(), got.size(), true);
    ASSERT_EQ(submit(r), 0);
    EXPECT_EQ(r.h.info, 0u);
    EXPECT_EQ(r.h.din_resid, 0);
    EXPECT_EQ(got, data);
}

TEST_F(EmuTest, ZeroLengthAndLastBlockSucceed) {
    // A transfer length of 0 moves nothing and is no error. The null buffer is accepted because
    // the byte length is 0 too; with a length of 4096 the DataNull case gets EFAULT.
    Request zero(rw10(0x28, 17, 0), nullptr, 0, true);
    EXPECT_EQ(submit(zero), 0);
    EXPECT_EQ(zero.h.info, 0u);
    Request zero_w(rw10(0x2A, 17, 0), nullptr, 0, false);
    EXPECT_EQ(submit(zero_w), 0);
    EXPECT_EQ(zero_w.h.info, 0u);
    auto data = pattern(kBs, 3);
    // LBA 255 plus one block ends exactly at 256, the highest end the range check may let through.
    Request last(rw10(0x2A, kBlocks - 1, 1), data.data(), kBs, false);
    EXPECT_EQ(submit(last), 0);
    EXPECT_EQ(last.h.info, 0u);
    EXPECT_EQ(disk_->read_sectors(kBlocks - 1, 1), data);
}

// One failing command and the header it must produce. Statuses 2 and 8 go together for errors that
// carry sense data; 7 in transport_status stands alone, with a response_len of 0.
struct ErrorCase {
    const char *name;
    std::array<uint8_t, 10> cdb;
    uint32_t len;
    bool in;
    uint32_t max_response_len;
    uint8_t device_status, transport_status, driver_status;
    // Compared only when response_len is at least 14, so rows with shorter sense leave asc, or
    // both, at a value that is not checked.
    uint8_t key, asc;
    uint32_t response_len;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class EmuErrorTest : public EmuTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(EmuErrorTest, StatusAndSenseAsTheKernelReports) {
    const ErrorCase &c = GetParam();
    std::vector<uint8_t> buf(c.len, 0x5a);
    Request r(c.cdb, buf.data(), c.len, c.in);
    r.h.max_response_len = c.max_response_len;
    // The constructor left zeros, which could pass for sense bytes. Refilling with 0xee after it
    // makes every byte the emulator writes or leaves alone visible.
    memset(r.sense, 0xee, sizeof r.sense);
    ASSERT_EQ(submit(r), 0) << "a SCSI error is not an ioctl failure";
    EXPECT_EQ(r.h.info, ufs_emu::kInfoCheck);
    EXPECT_EQ(r.h.device_status, c.device_status);
    EXPECT_EQ(r.h.transport_status, c.transport_status);
    EXPECT_EQ(r.h.driver_status, c.driver_status);
    EXPECT_EQ(r.h.response_len, c.response_len);
    // Byte 13 is the last one examined, hence 14. Byte 7 counts the bytes that follow the first 8,
    // so 10 there agrees with the full response_len of 18.
    if (c.response_len >= 14) {
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2] & 0x0f, c.key);
        EXPECT_EQ(r.sense[7], 10);
        EXPECT_EQ(r.sense[12], c.asc);
        EXPECT_EQ(r.sense[13], 0);
    } else if (c.response_len > 0) {
        EXPECT_EQ(r.sense[0], 0x70);
    }
    // Nothing beyond response_len is written.
    for (size_t i = c.response_len; i < sizeof r.sense; ++i) ASSERT_EQ(r.sense[i], 0xee) << i;
    // Nothing moved: a failed read leaves the buffer, a failed write the disk.
    EXPECT_EQ(buf, std::vector<uint8_t>(c.len, 0x5a));
    // These are blocks 254 and 255. WritePastEnd starts at 255 with two blocks, so an emulator
    // that stored the part that fits would change the last one.
    EXPECT_EQ(disk_->read_sectors(kBlocks - 2, 2), std::vector<uint8_t>(2 * kBs, 0xcc));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuErrorTest,
    ::testing::Values(
        ErrorCase{"ReadPastEnd", rw10(0x28, kBlocks - 1, 2), 2 * kBs, true, 96, 2, 0, 8, 5, 0x21,
                  18},
        ErrorCase{"WritePastEnd", rw10(0x2A, kBlocks - 1, 2), 2 * kBs, false, 96, 2, 0, 8, 5, 0x21,
                  18},
        ErrorCase{"ReadAtCapacity", rw10(0x28, kBlocks, 1), kBs, true, 96, 2, 0, 8, 5, 0x21, 18},
        ErrorCase{"ReadLbaMax", rw10(0x28, 0xffffffffu, 1), kBs, true, 96, 2, 0, 8, 5, 0x21, 18},
        ErrorCase{"UnknownOpcode",
                  {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0},
                  96,
                  true,
                  96,
                  2,
                  0,
                  8,
                  5,
                  0x20,
                  18},
        ErrorCase{"SenseCutToMaxResponseLen", rw10(0x28, kBlocks, 1), kBs, true, 8, 2, 0, 8, 5, 0,
                  8},
        ErrorCase{"NoSenseWithoutRoom", rw10(0x28, kBlocks, 1), kBs, true, 0, 2, 0, 8, 5, 0, 0},
        ErrorCase{"ReadBufferShorterThanTransfer", rw10(0x28, kBlocks - 2, 2), kBs, true, 96, 0, 7,
                  0, 0, 0, 0},
        ErrorCase{"ReadWithDataOut", rw10(0x28, kBlocks - 2, 1), kBs, false, 96, 0, 7, 0, 0, 0, 0},
        ErrorCase{"WriteLengthInBytesNotBlocks", rw10(0x2A, 0, kBs / 512), kBs, false, 96, 0, 7, 0,
                  0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct HeaderCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
    // spoils a header that would otherwise be a valid write.
    void (*mutate)(sg_io_v4 &);
    int err;
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class EmuHeaderTest : public EmuTest, public ::testing::WithParamInterface<HeaderCase> {};

// Here the ioctl itself fails, unlike in EmuErrorTest, so errno carries the reason and the header
// must stay as the caller left it.
TEST_P(EmuHeaderTest, RejectedLikeTheKernelsBsg) {
    auto data = pattern(kBs, 4);
    Request r(rw10(0x2A, 3, 1), data.data(), kBs, false);
    GetParam().mutate(r.h);
    r.h.info = 0xabcd;  // the kernel does not write the header back
    errno = 0;
    EXPECT_EQ(submit(r), -1);
    EXPECT_EQ(errno, GetParam().err);
    EXPECT_EQ(r.h.info, 0xabcdu);
    EXPECT_EQ(r.h.response_len, 0u);
    EXPECT_EQ(disk_->read_sectors(3, 1), std::vector<uint8_t>(kBs, 0xcc));
    // A refused command is counted too, so command_count() tells how many were sent, not how many
    // succeeded.
    EXPECT_EQ(ufs_emu::command_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuHeaderTest,
    ::testing::Values(
        HeaderCase{"GuardS", [](sg_io_v4 &h) { h.guard = 'S'; }, EINVAL},
        HeaderCase{"GuardZero", [](sg_io_v4 &h) { h.guard = 0; }, EINVAL},
        HeaderCase{"ProtocolOne", [](sg_io_v4 &h) { h.protocol = 1; }, EINVAL},
        HeaderCase{"SubprotocolTaskManagement", [](sg_io_v4 &h) { h.subprotocol = 1; }, EINVAL},
        HeaderCase{"RequestLenZero", [](sg_io_v4 &h) { h.request_len = 0; }, EINVAL},
        HeaderCase{"RequestLenTooLong", [](sg_io_v4 &h) { h.request_len = 33; }, EINVAL},
        HeaderCase{"RequestNull", [](sg_io_v4 &h) { h.request = 0; }, EFAULT},
        HeaderCase{"DataNull", [](sg_io_v4 &h) { h.dout_xferp = 0; }, EFAULT},
        HeaderCase{"Bidirectional",
                   [](sg_io_v4 &h) {
                       h.din_xfer_len = 16;
                       h.din_xferp = h.dout_xferp;
                   },
                   EOPNOTSUPP}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EmuTest, RecordsHeaderAndCdbOfEachCommand) {
    auto data = pattern(kBs, 2);
    // 0x01020304 % 256 is 4, so the write goes to LBA 4.
    Request w(rw10(0x2A, 0x01020304 % kBlocks, 1), data.data(), kBs, false);
    w.h.timeout = 1234;
    ASSERT_EQ(submit(w), 0);
    std::vector<uint8_t> buf(kBs);
    Request r(rw10(0x28, 7, 1), buf.data(), kBs, true);
    ASSERT_EQ(submit(r), 0);

    EXPECT_EQ(ufs_emu::command_count(), 2u);
    EXPECT_EQ(ufs_emu::last_cdb(), std::vector<uint8_t>(r.cdb.begin(), r.cdb.end()));
    // The recorded header still holds the caller's own pointer and lengths, which lets a test
    // check how a header was built.
    sg_io_v4 last = ufs_emu::last_header();
    EXPECT_EQ(last.din_xferp, reinterpret_cast<uintptr_t>(buf.data()));
    EXPECT_EQ(last.din_xfer_len, kBs);
    EXPECT_EQ(last.max_response_len, 96u);
    auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].node, kBsg);
    // Commands are kept in the order sent: index 0 is the write with its timeout, index 1 the
    // read. The header field holds what was passed in, out what was returned.
    EXPECT_EQ(cmds[0].header.timeout, 1234u);
    EXPECT_EQ(cmds[0].header.dout_xfer_len, kBs);
    EXPECT_EQ(cmds[0].cdb, std::vector<uint8_t>(w.cdb.begin(), w.cdb.end()));
    EXPECT_EQ(cmds[1].result, 0);
    EXPECT_EQ(cmds[1].out.info, 0u);

    ufs_emu::reset();
    EXPECT_EQ(ufs_emu::command_count(), 0u);
    EXPECT_TRUE(ufs_emu::last_cdb().empty());
    // After a reset the last header reads as zeroed, so its guard is 0 and not 'Q'.
    EXPECT_EQ(ufs_emu::last_header().guard, 0);
}

// The emulator steps in only for SG_IO on a node it emulates. A pipe, the block node and /dev/null
// each show a call that must pass it by.
TEST_F(EmuTest, OtherIoctlsReachTheKernel) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const gptl::UniqueFd rd(p[0]), wr(p[1]);
    ASSERT_EQ(write(wr.get(), "abc", 3), 3);
    int avail = -1;
    EXPECT_EQ(ioctl(rd.get(), FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 3);
    // BLKGETSIZE64 needs a real block device, which the disk here may not be.
    if (disk_->is_block_device()) {
        const gptl::UniqueFd fd(open("/dev/block/sda", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.ok());
        uint64_t size = 0;
        EXPECT_EQ(ioctl(fd.get(), BLKGETSIZE64, &size), 0);
        EXPECT_EQ(size, disk_->size_bytes());
    }
    // SG_IO on a node that is not emulated gets the kernel's answer.
    const gptl::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(null.ok());
    Request r(rw10(0x28, 0, 1), nullptr, 0, true);
    EXPECT_EQ(ioctl(null.get(), SG_IO, &r.h), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Nor is a request other than SG_IO on the emulated node taken.
    int n = -1;
    (void)ioctl(bsg_.get(), FIONREAD, &n);
    // Still 0 after an SG_IO on another node and another request on this one: neither was
    // recorded.
    EXPECT_EQ(ufs_emu::command_count(), 0u);
}

TEST_F(EmuTest, InjectedErrnoFailsTheIoctlAfterN) {
    // Two commands pass, the third fails and the fourth passes again, giving the results 0, 0, -1,
    // 0.
    ufs_emu::inject_ioctl_errno(EIO, /*after_n=*/2, /*times=*/1);
    std::vector<int> results, errnos;
    std::vector<uint8_t> buf(kBs);
    for (int i = 0; i < 4; ++i) {
        Request r(rw10(0x28, 0, 1), buf.data(), kBs, true);
        r.h.info = 0;
        errno = 0;
        results.push_back(submit(r));
        // Saved right after the ioctl, before the check below can run code that changes errno.
        errnos.push_back(errno);
        EXPECT_EQ(r.h.info, 0u) << i;
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0}));
    EXPECT_EQ(errnos[2], EIO);
    // The command that failed by injection is counted like the others.
    EXPECT_EQ(ufs_emu::command_count(), 4u);
}

TEST_F(EmuTest, InjectedCheckConditionLeavesDiskAlone) {
    // No count is given, so the fault stays armed; the loop sends two writes to show that it fires
    // again.
    ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError, 0x0c, 0x02);
    auto data = pattern(kBs, 5);
    for (int i = 0; i < 2; ++i) {  // until cleared
        Request w(rw10(0x2A, 1, 1), data.data(), kBs, false);
        ASSERT_EQ(submit(w), 0);
        EXPECT_EQ(w.h.info, ufs_emu::kInfoCheck);
        EXPECT_EQ(w.h.device_status, 2u);
        EXPECT_EQ(w.h.driver_status, 8u);
        EXPECT_EQ(w.h.response_len, 18u);
        EXPECT_EQ(w.sense[2] & 0x0f, 3);
        EXPECT_EQ(w.sense[12], 0x0c);
        EXPECT_EQ(w.sense[13], 0x02);
    }
    // Both writes reported an error, so the block must still hold its initial fill.
    EXPECT_EQ(disk_->read_sectors(1, 1), std::vector<uint8_t>(kBs, 0xcc));
    ufs_emu::clear_faults();
    Request w(rw10(0x2A, 1, 1), data.data(), kBs, false);
    ASSERT_EQ(submit(w), 0);
    EXPECT_EQ(w.h.info, 0u);
    EXPECT_EQ(disk_->read_sectors(1, 1), data);
}

// The fault names the second disk's node, so the same command succeeds on sda and fails on sdb.
TEST_F(EmuTest, FaultFiltersByNodeAndCanFailBothWays) {
    Disk &sdb = sandbox().add_ufs_disk("sdb", 64 * kBs);
    (void)sdb;
    ufs_emu::Fault f;
    f.node = "/dev/0:0:0:1";
    f.transport_status = ufs_emu::kDidError;
    // Makes the ioctl return -1 and still fills in the header. That differs from a rejected
    // header, which is not written back, so both signs can be checked on one command.
    f.ioctl_result_too = true;
    f.errno_after = EIO;
    ufs_emu::inject(f);
    std::vector<uint8_t> buf(kBs);
    Request a(rw10(0x28, 0, 1), buf.data(), kBs, true);
    EXPECT_EQ(submit(a), 0);
    EXPECT_EQ(a.h.info, 0u);
    const gptl::UniqueFd fd(open("/dev/0:0:0:1", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    Request b(rw10(0x28, 0, 1), buf.data(), kBs, true);
    EXPECT_EQ(ioctl(fd.get(), SG_IO, &b.h), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(b.h.info, ufs_emu::kInfoCheck);
    EXPECT_EQ(b.h.transport_status, ufs_emu::kDidError);
}

// An underrun completes GOOD with the bytes not moved as residual; a read
// keeps the tail of its buffer, a write stores only the moved head.
struct UnderrunCase {
    const char *name;
    bool in;
    uint16_t blocks;
    // In bytes, and it may exceed the transfer. The moved count is the length less this, but never
    // below 0: one block with an underrun of three blocks moves nothing.
    uint32_t underrun;
    uint32_t moved;
};

void PrintTo(const UnderrunCase &c, std::ostream *os) { *os << c.name; }

class EmuUnderrunTest : public EmuTest, public ::testing::WithParamInterface<UnderrunCase> {};

TEST_P(EmuUnderrunTest, GoodStatusResidualAndOnlyTheMovedBytes) {
    const UnderrunCase &c = GetParam();
    constexpr uint32_t kLba = 20;
    const uint32_t len = c.blocks * kBs;
    const auto on_disk = pattern(len, 0x31);
    // The disk gets a pattern with another seed than the data sent, so every byte of the result
    // shows which side it came from.
    disk_->write_sectors(kLba, on_disk);
    auto data = c.in ? std::vector<uint8_t>(len, 0x5a) : pattern(len, 0x77);
    // A read overwrites data, so the copy must be taken before the command is submitted.
    const auto sent = data;
    ufs_emu::inject_underrun(c.underrun);
    Request r(rw10(c.in ? 0x28 : 0x2A, kLba, c.blocks), data.data(), len, c.in);
    // Both residuals start as garbage, so the 0 expected in the unused direction has to be written
    // by the emulator.
    r.h.din_resid = r.h.dout_resid = 0x7eadbeef;
    ASSERT_EQ(submit(r), 0);
    EXPECT_EQ(r.h.info, 0u);
    EXPECT_EQ(r.h.device_status, 0u);
    EXPECT_EQ(r.h.transport_status, 0u);
    EXPECT_EQ(r.h.driver_status, 0u);
    EXPECT_EQ(r.h.response_len, 0u);
    EXPECT_EQ(c.in ? r.h.din_resid : r.h.dout_resid, static_cast<int32_t>(len - c.moved));
    EXPECT_EQ(c.in ? r.h.dout_resid : r.h.din_resid, 0);

    // Starts from what the destination held and lays the moved head over it. For
    // ReadShortWithinABlock that is 8192 - 100 = 8092 bytes from the disk, then 100 bytes of 0x5a.
    std::vector<uint8_t> want = c.in ? sent : on_disk;
    const auto &source = c.in ? on_disk : sent;
    std::copy(source.begin(), source.begin() + c.moved, want.begin());
    if (c.in) {
        EXPECT_EQ(data, want);
    } else {
        EXPECT_EQ(disk_->read_sectors(kLba, c.blocks), want);
        disk_->flush();
        EXPECT_EQ(disk_->read_image(uint64_t{kLba} * kBs, len), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuUnderrunTest,
    ::testing::Values(UnderrunCase{"ReadShortByABlock", true, 3, kBs, 2 * kBs},
                      UnderrunCase{"ReadShortWithinABlock", true, 2, 100, 2 * kBs - 100},
                      UnderrunCase{"ReadUnderrunBeyondTheTransfer", true, 1, 3 * kBs, 0},
                      UnderrunCase{"WriteShortByABlock", false, 3, kBs, 2 * kBs},
                      UnderrunCase{"WriteShortWithinABlock", false, 1, 1000, kBs - 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EmuTest, UnderrunSelectsByOpcodeAfterNAndTimes) {
    // Writes only, the second one and the third: reads neither fire nor count.
    ufs_emu::inject_underrun(512, 0x2A, /*after_n=*/1, /*times=*/2);
    auto data = pattern(kBs, 8);
    std::vector<int32_t> resid;
    // The writes are at indexes 1, 3, 5 and 6. The first passes under after_n, the next two report
    // 512, and the last finds the count of two used up.
    for (const uint8_t op : {0x28, 0x2A, 0x28, 0x2A, 0x28, 0x2A, 0x2A}) {
        const bool in = op == 0x28;
        Request r(rw10(op, 2, 1), data.data(), kBs, in);
        ASSERT_EQ(submit(r), 0);
        EXPECT_EQ(r.h.info, 0u);
        resid.push_back(in ? r.h.din_resid : r.h.dout_resid);
    }
    EXPECT_EQ(resid, (std::vector<int32_t>{0, 0, 0, 512, 0, 512, 0}));

    // A command that fails anyway reports its error, with no residual.
    ufs_emu::inject_underrun(512);
    Request past(rw10(0x28, kBlocks - 1, 2), data.data(), kBs, true);
    // The request was built for one block but its CDB asks for two. Buffer and length are widened
    // to match, so the command fails for its range and not for a length mismatch.
    std::vector<uint8_t> two(2 * kBs);
    past.h.din_xferp = reinterpret_cast<uintptr_t>(two.data());
    past.h.din_xfer_len = 2 * kBs;
    ASSERT_EQ(submit(past), 0);
    EXPECT_EQ(past.h.info, ufs_emu::kInfoCheck);
    EXPECT_EQ(past.sense[2] & 0x0f, ufs_emu::kSenseIllegalRequest);
    EXPECT_EQ(past.h.din_resid, 0);
}

// Eight threads write 16 blocks each, and t * 16 + i gives every write its own LBA from 0 to 127.
// The seed equals the LBA, so a block stored in the wrong place or mixed with another thread's
// data fails the comparison.
TEST_F(EmuTest, ConcurrentCommandsKeepTheirData) {
    constexpr int kThreads = 8, kPerThread = 16;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Each thread opens its own descriptor, so several are in use on the same node at
            // once.
            const gptl::UniqueFd fd(open(kBsg, O_RDWR | O_CLOEXEC));
            for (int i = 0; i < kPerThread; ++i) {
                auto data = pattern(kBs, static_cast<uint8_t>(t * kPerThread + i));
                Request w(rw10(0x2A, static_cast<uint32_t>(t * kPerThread + i), 1), data.data(),
                          kBs, false);
                EXPECT_EQ(ioctl(fd.get(), SG_IO, &w.h), 0);
                EXPECT_EQ(w.h.info, 0u);
                gptl::test::clear_logs();  // the capture is shared too
            }
        });
    }
    // The count and the disk are examined only once every writer has finished.
    for (auto &th : threads) th.join();
    EXPECT_EQ(ufs_emu::command_count(), static_cast<uint64_t>(kThreads * kPerThread));
    for (int b = 0; b < kThreads * kPerThread; ++b)
        ASSERT_EQ(disk_->read_sectors(b, 1), pattern(kBs, static_cast<uint8_t>(b))) << b;
}

// Returns what the command wrote to standard output; its exit status is not examined. A failed
// popen yields a text that matches none of the expected outputs.
std::string run(const std::string &cmd) {
    std::string out;
    const gptl::test::UniquePipe p(popen(cmd.c_str(), "r"));
    if (!p.ok()) return "popen failed";
    char buf[256];
    while (fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
    return out;
}

TEST_F(EmuTest, PreloadEmulatesInAnotherProcess) {
    auto data = pattern(kBs, 0x42);
    disk_->write_sectors(3, data);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", data[i]);
    // The sanitizer runtimes want to come first; the preload may precede.
    const std::string env = "ASAN_OPTIONS=verify_asan_link_order=0 ";
    const std::string probe = built_file(GPTL_EMU_PROBE) + " " + kBsg + " 3 4096";
    const std::string preload = "LD_PRELOAD=" + built_file(GPTL_EMU_PRELOAD) + " GPTL_UFS_EMU='" +
                                kBsg + "=/dev/block/sda:4096' ";
    std::string without = run(env + probe);
    EXPECT_EQ(without, "err -1 " + std::to_string(ENOTTY) + " 0 0\n");
    std::string with = run(env + preload + probe);
    EXPECT_EQ(with, std::string("ok ") + hex + "\n");
    std::string faulted = run(env + preload + "GPTL_UFS_EMU_FAULT=sense:3 " + probe);
    EXPECT_EQ(faulted, "err 0 0 1 2\n");
    // The block's first 16 bytes arrive; the last 1024 are the residual.
    EXPECT_EQ(run(env + preload + "GPTL_UFS_EMU_FAULT=underrun:1024:0x28 " + probe),
              std::string("ok ") + hex + " resid 1024\n");
    EXPECT_EQ(run(env + preload + "GPTL_UFS_EMU_FAULT=underrun:1024:0x2A " + probe),
              std::string("ok ") + hex + "\n");
    // Numbers as the tools read theirs: a leading zero never means octal.
    const std::string zeros = "LD_PRELOAD=" + built_file(GPTL_EMU_PRELOAD) + " GPTL_UFS_EMU='" +
                              kBsg + "=/dev/block/sda:04096' ";
    EXPECT_EQ(run(env + zeros + probe), std::string("ok ") + hex + "\n");
    EXPECT_EQ(run(env + preload + "GPTL_UFS_EMU_FAULT=errno:010 " + probe),
              "err -1 " + std::to_string(10) + " 0 0\n");
    EXPECT_EQ(run(env + preload + "GPTL_UFS_EMU_FAULT=underrun:01024:0x28 " + probe),
              std::string("ok ") + hex + " resid 1024\n");
}

}  // namespace
