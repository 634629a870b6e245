// Whole-block READ(10)/WRITE(10) through the bsg node: command bytes, the
// bounce buffer of a partial sector, every failure row, splitting of long
// requests and data against the disk's block node.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "ufs_bsg/ufs_bsg.h"
#include "ufs_test_util.h"

// The bounce-buffer failure asks for more memory than the address space
// holds; under ASan that must be a null return, as with malloc.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace gptl::test::ufs_bsg;
using gptl::test::FdLeakGuard;

enum class Op { kRead, kWrite };

int32_t run(Op op, const char *bdev, uint32_t lba, size_t size, void *buf) {
    return op == Op::kRead ? ufs_bsg_read(bdev, lba, size, buf)
                           : ufs_bsg_write(bdev, lba, size, buf);
}

std::string op_name(Op op) { return op == Op::kRead ? "ufs_bsg_read" : "ufs_bsg_write"; }

// ---- Command bytes and data of successful calls ----

struct CdbCase {
    const char *name;
    Op op;
    uint32_t sector_size;
    uint32_t lba;
    size_t size;
    // The ten bytes of a READ(10) or WRITE(10): opcode, 0x08 for FUA, four bytes of LBA and, after
    // the group byte, two bytes of sector count, both numbers high byte first. A count of 0x1234
    // is thus 0x12, 0x34 in bytes 7 and 8.
    std::vector<uint8_t> cdb;
    // Bytes the command moves, a whole number of sectors: a read of 512 bytes from 4096-byte
    // sectors has 4096 here.
    uint32_t xfer_len;
    bool bounce;  // data goes through a buffer of the library's own
};

void PrintTo(const CdbCase &c, std::ostream *os) { *os << c.name; }

class UfsCdbTest : public UfsBsgTest, public ::testing::WithParamInterface<CdbCase> {};

// On a sparse device large enough for every 32-bit LBA.
TEST_P(UfsCdbTest, CommandBytesHeaderAndData) {
    const CdbCase &c = GetParam();
    gpt.sector_size = c.sector_size;
    const uint64_t blocks = uint64_t{1} << 32;
    int dev = add_sparse_disk("sdb", "0:0:1:0", c.sector_size, blocks);
    const uint64_t off = uint64_t{c.lba} * c.sector_size;
    const size_t span = (c.size + c.sector_size - 1) / c.sector_size * c.sector_size;
    auto on_disk = pattern(span + c.sector_size, 17);
    ASSERT_EQ(pwrite(dev, on_disk.data(), on_disk.size(), static_cast<off_t>(off)),
              static_cast<ssize_t>(on_disk.size()));
    gptl::test::clear_logs();

    GuardedBuf buf(c.size + 512);
    auto out = pattern(c.size, 201);
    if (c.op == Op::kWrite && c.size != 0) memcpy(buf.data(), out.data(), c.size);
    FdLeakGuard fds;
    ASSERT_EQ(run(c.op, "sdb", c.lba, c.size, buf.data()), 0);
    EXPECT_TRUE(fds.check());

    ASSERT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_EQ(ufs_emu::last_cdb(), c.cdb);
    const sg_io_v4 h = ufs_emu::last_header();
    const bool in = c.op == Op::kRead;
    expect_header(h, in, c.xfer_len);
    const uintptr_t xferp = in ? h.din_xferp : h.dout_xferp;
    if (c.bounce)
        EXPECT_NE(xferp, reinterpret_cast<uintptr_t>(buf.data()));
    else
        EXPECT_EQ(xferp, reinterpret_cast<uintptr_t>(buf.data())) << "no copy for whole sectors";

    if (in) {
        EXPECT_EQ(buf.bytes(0, c.size),
                  std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + c.size));
        EXPECT_TRUE(buf.untouched_from(c.size)) << "only `size` bytes are handed back";
        EXPECT_TRUE(logs_match(
            {dbg("Successfully read " + std::to_string(c.size) + " bytes from dev /dev/0:0:1:0")}));
    } else {
        std::vector<uint8_t> got(on_disk.size());
        ASSERT_EQ(pread(dev, got.data(), got.size(), static_cast<off_t>(off)),
                  static_cast<ssize_t>(got.size()));
        auto want = on_disk;
        std::copy(out.begin(), out.end(), want.begin());
        EXPECT_EQ(got, want);
        EXPECT_TRUE(logs_match(
            {dbg("Successfully write " + std::to_string(c.size) + " bytes to dev /dev/0:0:1:0")}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UfsCdbTest,
    ::testing::Values(CdbCase{"ReadOneSectorLba01020304",
                              Op::kRead,
                              kBs,
                              0x01020304,
                              kBs,
                              {0x28, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01, 0x00},
                              kBs,
                              false},
                      CdbCase{"ReadGptHeader512AtLba1",
                              Op::kRead,
                              kBs,
                              1,
                              512,
                              {0x28, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00},
                              kBs,
                              true},
                      CdbCase{"ReadOneSectorAndOneByte",
                              Op::kRead,
                              kBs,
                              9,
                              kBs + 1,
                              {0x28, 0x08, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x00},
                              2 * kBs,
                              true},
                      CdbCase{"ReadOneByte",
                              Op::kRead,
                              kBs,
                              3,
                              1,
                              {0x28, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00},
                              kBs,
                              true},
                      CdbCase{"ReadZeroBytes",
                              Op::kRead,
                              kBs,
                              5,
                              0,
                              {0x28, 0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
                              0,
                              false},
                      CdbCase{"ReadLastLba",
                              Op::kRead,
                              kBs,
                              0xffffffff,
                              kBs,
                              {0x28, 0x08, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00},
                              kBs,
                              false},
                      CdbCase{"ReadMaxSectorsOneCommand",
                              Op::kRead,
                              512,
                              0x00a1b2c3,
                              65535u * 512,
                              {0x28, 0x08, 0x00, 0xa1, 0xb2, 0xc3, 0x00, 0xff, 0xff, 0x00},
                              65535u * 512,
                              false},
                      CdbCase{"ReadLengthHighByte",
                              Op::kRead,
                              512,
                              0x100,
                              0x1234u * 512 - 7,
                              {0x28, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34, 0x00},
                              0x1234u * 512,
                              true},
                      CdbCase{"WriteThreeSectorsAtLba7",
                              Op::kWrite,
                              kBs,
                              7,
                              3 * kBs,
                              {0x2a, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x03, 0x00},
                              3 * kBs,
                              false},
                      CdbCase{"WriteZeroBytes",
                              Op::kWrite,
                              kBs,
                              7,
                              0,
                              {0x2a, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00},
                              0,
                              false},
                      CdbCase{"WriteLastLba",
                              Op::kWrite,
                              kBs,
                              0xffffffff,
                              kBs,
                              {0x2a, 0x08, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00},
                              kBs,
                              false},
                      CdbCase{"WriteMaxSectorsOneCommand",
                              Op::kWrite,
                              512,
                              0xfedcba98,
                              65535u * 512,
                              {0x2a, 0x08, 0xfe, 0xdc, 0xba, 0x98, 0x00, 0xff, 0xff, 0x00},
                              65535u * 512,
                              false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Data against the disk's block node ----

class UfsRoundTripTest : public UfsBsgTest {};

TEST_F(UfsRoundTripTest, WrittenSectorsReadBackThroughBlockNode) {
    auto data = pattern(5 * kBs, 44);
    ASSERT_EQ(ufs_bsg_write("sda", 11, data.size(), data.data()), 0);
    EXPECT_EQ(node_read(11 * kBs, data.size()), data);
    // Sectors 11 to 15 were written, so 10 and 16 are the neighbours on either side and must keep
    // the fill.
    EXPECT_EQ(node_read(10 * kBs, kBs), std::vector<uint8_t>(kBs, 0xcc));
    EXPECT_EQ(node_read(16 * kBs, kBs), std::vector<uint8_t>(kBs, 0xcc));
    disk_->flush();
    EXPECT_EQ(disk_->read_image(11 * kBs, data.size()), data);

    // The last sector of the disk.
    auto last = pattern(kBs, 5);
    ASSERT_EQ(ufs_bsg_write("sda", kDiskBytes / kBs - 1, kBs, last.data()), 0);
    EXPECT_EQ(node_read(kDiskBytes - kBs, kBs), last);
}

// FUA in the CDB and O_SYNC on the node: neither a read nor a write may be
// satisfied from or left in a cache on the way.
TEST_F(UfsRoundTripTest, NodeIsOpenedReadWriteAndSynchronous) {
    std::vector<uint8_t> data(kBs, 0x3c);
    ASSERT_EQ(ufs_bsg_write("sda", 3, data.size(), data.data()), 0);
    ASSERT_EQ(ufs_bsg_read("sda", 3, data.size(), data.data()), 0);
    const auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), 2u);
    for (const auto &c : cmds) {
        EXPECT_EQ(c.open_flags & O_ACCMODE, O_RDWR);
        // O_SYNC is more than one bit on Linux, as it contains O_DSYNC, so the full value is
        // compared: a test for nonzero would accept O_DSYNC alone.
        EXPECT_EQ(c.open_flags & O_SYNC, O_SYNC);
        EXPECT_EQ(c.open_flags & (O_APPEND | O_NONBLOCK | O_DIRECT), 0);
    }
}

TEST_F(UfsRoundTripTest, BlockNodeDataIsReadByRead10) {
    auto data = pattern(4 * kBs, 71);
    node_write(20 * kBs, data);
    // Four whole sectors go directly into the buffer; 3 * 4096 + 100 bytes also need four sectors
    // but pass through the bounce buffer, and 512 bytes take one sector of it.
    for (size_t size : {size_t{4} * kBs, size_t{3} * kBs + 100, size_t{512}}) {
        SCOPED_TRACE(size);
        GuardedBuf buf(size);
        ASSERT_EQ(ufs_bsg_read("sda", 20, size, buf.data()), 0);
        EXPECT_EQ(buf.bytes(0, size), std::vector<uint8_t>(data.begin(), data.begin() + size));
        EXPECT_TRUE(buf.untouched_from(size));
    }
}

TEST_F(UfsRoundTripTest, PartialReadFailureLeavesBufferUntouched) {
    // Both sizes end inside a sector, one in the first and one in the second, so both go through
    // the bounce buffer, which must not be copied out when the command fails.
    for (size_t size : {size_t{512}, size_t{kBs + 1}}) {
        SCOPED_TRACE(size);
        ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError, 0x11, 0, 0, 1);
        GuardedBuf buf(size);
        FdLeakGuard fds;
        EXPECT_EQ(ufs_bsg_read("sda", 1, size, buf.data()), -5);
        EXPECT_TRUE(fds.check());
        EXPECT_TRUE(buf.untouched_from(0));
    }
}

TEST_F(UfsRoundTripTest, CallsOnSeveralThreadsKeepTheirOwnData) {
    // Each thread writes and reads back sectors of its own disk, partial
    // reads included; per-call state shared between threads would send
    // commands to another disk or mix up the data.
    constexpr int kThreads = 4, kRounds = 200;
    const std::string names[kThreads] = {"sda", "sdb", "sdc", "sdd"};
    // Starts at 1 because the fixture already provides "sda".
    for (int t = 1; t < kThreads; ++t) sandbox().add_ufs_disk(names[t], 1u << 20);
    std::vector<std::thread> threads;
    // One int for each thread, written by that thread alone and read after the joins, so no lock
    // is needed; a vector<bool> would pack the slots into shared bytes.
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad, name = names[t].c_str()] {
            const uint32_t lba = 100 + 10 * t;
            for (int r = 0; r < kRounds; ++r) {
                // With fewer than 256 rounds the seed does not repeat within a thread, so data
                // left from an earlier round is not taken for the current one. It wraps across
                // threads: t = 3, r = 199 gives 292, stored as 36.
                auto data = pattern(2 * kBs, static_cast<uint8_t>(t * 31 + r));
                // Nine bytes short of two sectors, so each read needs a bounce buffer while the
                // other threads use theirs.
                std::vector<uint8_t> got(2 * kBs - 9, 0);
                if (ufs_bsg_write(name, lba, data.size(), data.data()) != 0 ||
                    ufs_bsg_read(name, lba, got.size(), got.data()) != 0 ||
                    !std::equal(got.begin(), got.end(), data.begin()))
                    ++bad[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
    auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), size_t{2} * kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        auto d = sandbox().disk(names[t]).read_sectors(100 + 10 * t, 2);
        EXPECT_TRUE(d == pattern(2 * kBs, static_cast<uint8_t>(t * 31 + kRounds - 1))) << t;
    }
}

// ---- Failure rows ----

struct FailureRow {
    // One failing call. The defaults describe a one-sector read of "sda" at LBA 3, so a row names
    // just what differs. Designated initializers must follow the order of declaration, so a new
    // field has to be placed with the rows in mind.
    std::string name;
    Op op = Op::kRead;
    std::string bdev = "sda";
    uint32_t lba = 3;
    size_t size = kBs;
    uint32_t sector_size = kBs;
    std::function<void(gptl::test::Sandbox &)> arrange = [](gptl::test::Sandbox &) {};
    bool needs_root = false;
    // Negative for the library's own refusals and for failed commands, but a failed open gives the
    // positive errno, such as ENOENT.
    int32_t result = 0;
    // {op} is the operation's name, {CMD} READ_10 or WRITE_10, {n} any integer.
    std::vector<LogLine> lines;
    // Commands that must have reached the device; the default 0 states that the request is refused
    // before anything is sent.
    uint64_t commands = 0;
};

void PrintTo(const FailureRow &r, std::ostream *os) { *os << r.name; }

// Names node 0:0:0:0 and disk sda, so it fits rows that keep the default bdev. It ends in a space
// to which each row adds its return value and errno.
const std::string kSendErr =
    "{op}: Error sending {CMD} through scsi_bsg_ioctl to bsg dev /dev/0:0:0:0, bdev sda ";

std::vector<LogLine> scsi_info_lines(const std::string &statuses) {
    return {err("SCSI error occurred!!\n"), err(kSep),
            err("scsi_bsg_ioctl: Error from sg_io info (check sg info: " + statuses + ")\n"),
            err(kSep)};
}

std::vector<LogLine> concat(std::vector<LogLine> a, const std::vector<LogLine> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows that hold for both operations, with the operation's name filled in.
std::vector<FailureRow> both_ops() {
    std::vector<FailureRow> base;
    auto add = [&](FailureRow r) { base.push_back(std::move(r)); };

    add({.name = "NoBsgDirectory",
         .bdev = "sdb",
         .arrange = [](auto &s) { s.sys_block("sdb"); },
         .result = -19,
         .lines = {err("could not open /sys/block/sdb/device/bsg (error no: 2)\n"),
                   err("{op}: No bsg dev found\n")}});
    add({.name = "EmptyBsgDirectory",
         .bdev = "sdb",
         .arrange = [](auto &s) { s.mkdir("/sys/block/sdb/device/bsg"); },
         .result = -19,
         .lines = {err("could not find the bsg dev\n"), err("{op}: No bsg dev found\n")}});
    // sysfs names a node that /dev does not have, so the lookup succeeds and the open fails. The
    // result is the positive errno here, and the line has no newline at its end.
    add({.name = "NodeMissing",
         .bdev = "sdb",
         .arrange = [](auto &s) { s.sys_bsg_entry("sdb", "0:0:0:9"); },
         .result = ENOENT,
         .lines = {err("failed to open dev /dev/0:0:0:9 (error no: 2)")}});
    add({.name = "NodeIsDirectory",
         .bdev = "sdb",
         .arrange =
             [](auto &s) {
                 s.sys_bsg_entry("sdb", "0:0:0:9");
                 s.mkdir("/dev/0:0:0:9");
             },
         .result = EISDIR,
         .lines = {err("failed to open dev /dev/0:0:0:9 (error no: 21)")}});
    // On a mount with nodev the kernel refuses to open a device node with EACCES, 13, whatever its
    // permissions; such a mount takes root to make.
    add({.name = "NodeOnNodevMount",
         .arrange = [](auto &s) { s.make_nodev("/dev/0:0:0:0"); },
         .needs_root = true,
         .result = EACCES,
         .lines = {err("failed to open dev /dev/0:0:0:0 (error no: 13)")}});
    // The errno, 5, appears in both lines, so what runs between the ioctl and the second message
    // must not change it.
    add({.name = "IoctlFailsEIO",
         .arrange = [](auto &) { ufs_emu::inject_ioctl_errno(EIO); },
         .result = -1,
         .lines = {err("scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 5)\n"),
                   err(kSendErr + "(return value: -1, error no: 5)\n")},
         .commands = 1});
    add({.name = "IoctlFailsEBUSY",
         .arrange = [](auto &) { ufs_emu::inject_ioctl_errno(EBUSY); },
         .result = -1,
         .lines = {err("scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 16)\n"),
                   err(kSendErr + "(return value: -1, error no: 16)\n")},
         .commands = 1});
    // Here the ioctl itself succeeds and the error is in the header, so errno has no defined value
    // and {n} accepts any integer.
    add({.name = "CheckConditionHardwareError",
         .arrange = [](auto &) { ufs_emu::inject_check_condition(ufs_emu::kSenseHardwareError); },
         .result = -5,
         .lines = concat(scsi_info_lines("device_status: 0x2, transport_status: 0x0, "
                                         "driver_status: 0x8, Sense Key code: 0x4"),
                         {err(kSendErr + "(return value: -5, error no: {n})\n")}),
         .commands = 1});
    // Starts on the last sector and asks for two. The request is sent all the same, and the device
    // refuses it with key 0x5: the disk's size is not checked before sending.
    add({.name = "LbaBeyondDisk",
         .lba = kDiskBytes / kBs - 1,
         .size = 2 * kBs,
         .result = -5,
         .lines = concat(scsi_info_lines("device_status: 0x2, transport_status: 0x0, "
                                         "driver_status: 0x8, Sense Key code: 0x5"),
                         {err(kSendErr + "(return value: -5, error no: {n})\n")}),
         .commands = 1});
    // Both reports fail and the one from info decides, -5 over -1. The errno can be named here,
    // unlike in the rows above with {n}, because the ioctl did fail and set it.
    add({.name = "IoctlFailsAndInfoSet",
         .arrange =
             [](auto &) {
                 ufs_emu::Fault f;
                 f.device_status = 2;
                 f.driver_status = 8;
                 f.sense_key = 0xb;
                 f.ioctl_result_too = true;
                 f.errno_after = EIO;
                 ufs_emu::inject(f);
             },
         .result = -5,
         .lines = concat(
             {err("scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 5)\n")},
             concat(scsi_info_lines("device_status: 0x2, transport_status: 0x0, "
                                    "driver_status: 0x8, Sense Key code: 0xb"),
                    {err(kSendErr + "(return value: -5, error no: 5)\n")})),
         .commands = 1});
    // The lookup and the open come before any look at the sector size.
    add({.name = "SectorSizeZeroNoBsgDirectory",
         .bdev = "sdb",
         .sector_size = 0,
         .arrange = [](auto &s) { s.sys_block("sdb"); },
         .result = -19,
         .lines = {err("could not open /sys/block/sdb/device/bsg (error no: 2)\n"),
                   err("{op}: No bsg dev found\n")}});
    add({.name = "SectorSizeZeroNodeMissing",
         .bdev = "sdb",
         .sector_size = 0,
         .arrange = [](auto &s) { s.sys_bsg_entry("sdb", "0:0:0:9"); },
         .result = ENOENT,
         .lines = {err("failed to open dev /dev/0:0:0:9 (error no: 2)")}});
    // A split request must not wrap past the last 32-bit LBA.
    add({.name = "SplitRunsPastLastLba",
         .lba = 0xffff0001,
         .size = 65536u * kBs,
         .result = -22,
         .lines = {err("{op}: 268435456 bytes at lba 4294901761 run past the last 32-bit lba\n")}});
    // 2^32 sectors of 4096 bytes are 2^44 = 17592186044416 bytes. Cut to 32 bits the sector count
    // would be 0 and the request would pass for an empty one.
    add({.name = "MoreThan32BitSectorCount",
         .lba = 0,
         .size = (uint64_t{1} << 32) * kBs,
         .result = -22,
         .lines = {err("{op}: 17592186044416 bytes at lba 0 run past the last 32-bit lba\n")}});

    std::vector<FailureRow> rows;
    for (Op op : {Op::kRead, Op::kWrite}) {
        // A copy for each operation, because the name and the lines are filled in place and `base`
        // is needed again for the second one.
        for (FailureRow r : base) {
            r.op = op;
            r.name = (op == Op::kRead ? "Read" : "Write") + r.name;
            // Placeholders {op} and {CMD} are replaced here; {n} stays in the text for logs_match
            // to interpret.
            for (auto &l : r.lines) {
                l.text = subst(l.text, "op", op_name(op));
                l.text = subst(l.text, "CMD", op == Op::kRead ? "READ_10" : "WRITE_10");
            }
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

std::vector<FailureRow> one_op() {
    std::vector<FailureRow> rows;
    auto add = [&](FailureRow r) { rows.push_back(std::move(r)); };
    add({.name = "WriteUnaligned4095",
         .op = Op::kWrite,
         .size = 4095,
         .result = -22,
         .lines = {
             err("ufs_bsg_write: write chunk size 4095 is not aligned to sector size 4096\n")}});
    add({.name = "WriteUnalignedSectorAndOneByte",
         .op = Op::kWrite,
         .size = kBs + 1,
         .result = -22,
         .lines = {
             err("ufs_bsg_write: write chunk size 4097 is not aligned to sector size 4096\n")}});
    add({.name = "WriteUnalignedNoBsgNode",
         .op = Op::kWrite,
         .bdev = "sdb",
         .size = 4095,
         .arrange = [](auto &s) { s.sys_block("sdb"); },
         .result = -19,
         .lines = {err("could not open /sys/block/sdb/device/bsg (error no: 2)\n"),
                   err("ufs_bsg_write: No bsg dev found\n")}});
    add({.name = "WriteUnalignedOpenFails",
         .op = Op::kWrite,
         .bdev = "sdb",
         .size = 4095,
         .arrange = [](auto &s) { s.sys_bsg_entry("sdb", "0:0:0:9"); },
         .result = ENOENT,
         .lines = {err("failed to open dev /dev/0:0:0:9 (error no: 2)")}});
    add({.name = "WriteSectorSizeZero",
         .op = Op::kWrite,
         .size = kBs,
         .sector_size = 0,
         .result = -22,
         .lines = {err("ufs_bsg_write: write chunk size 4096 is not aligned to sector size 0\n")}});
    add({.name = "WriteSectorSizeZeroOneByte",
         .op = Op::kWrite,
         .size = 1,
         .sector_size = 0,
         .result = -22,
         .lines = {err("ufs_bsg_write: write chunk size 1 is not aligned to sector size 0\n")}});
    add({.name = "ReadSectorSizeZero",
         .op = Op::kRead,
         .size = kBs,
         .sector_size = 0,
         .result = -22,
         .lines = {err("ufs_bsg_read: sector size is 0, no read sent\n")}});
    add({.name = "ReadSectorSizeZeroZeroBytes",
         .op = Op::kRead,
         .size = 0,
         .sector_size = 0,
         .result = -22,
         .lines = {err("ufs_bsg_read: sector size is 0, no read sent\n")}});
    // n x s is more than any address space holds: the allocation must fail.
    add({.name = "ReadBounceBufferNotAllocated",
         .op = Op::kRead,
         .lba = 0,
         .size = (size_t{1} << 51) + 1,
         .sector_size = 0x80000000u,
         .result = -12,
         .lines = {err("ufs_bsg_read: failed to alloc tmp buffer\n")}});
    return rows;
}

class UfsFailureTest : public UfsBsgTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(UfsFailureTest, ResultLinesAndNothingLeftBehind) {
    const FailureRow &r = GetParam();
    if (r.needs_root && !gptl::test::have_real_root()) GTEST_SKIP() << "nodev mounts need root";
    gpt.sector_size = r.sector_size;
    r.arrange(sandbox());
    gptl::test::clear_logs();

    // Sizes beyond a real buffer go with an address range that faults on
    // any access: these requests must be refused before data moves.
    const bool huge = r.size > (64u << 20);
    std::optional<GuardedBuf> buf;
    std::optional<NoAccessRegion> region;
    void *data;
    if (huge) {
        // Far smaller than the larger sizes claim, which is enough: nothing may be accessed at
        // all, and a transfer would start at the first byte and fault.
        region.emplace(size_t{1} << 30);
        ASSERT_NE(region->get(), nullptr);
        data = region->get();
    } else {
        buf.emplace(r.size);
        auto out = pattern(r.size, 9);
        if (r.op == Op::kWrite && r.size != 0) memcpy(buf->data(), out.data(), r.size);
        data = buf->data();
    }
    const auto before = buf ? buf->bytes(0, r.size) : std::vector<uint8_t>{};
    const auto disk_before = disk_->read(0, kDiskBytes);

    FdLeakGuard fds;
    EXPECT_EQ(run(r.op, r.bdev.c_str(), r.lba, r.size, data), r.result);
    EXPECT_TRUE(fds.check());
    EXPECT_EQ(ufs_emu::command_count(), r.commands);
    EXPECT_TRUE(logs_match(r.lines));
    if (buf) {
        EXPECT_EQ(buf->bytes(0, r.size), before);
        EXPECT_TRUE(buf->untouched_from(r.size));
    }
    EXPECT_TRUE(disk_->read(0, kDiskBytes) == disk_before) << "the disk changed";
}

INSTANTIATE_TEST_SUITE_P(BothOps, UfsFailureTest, ::testing::ValuesIn(both_ops()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(OneOp, UfsFailureTest, ::testing::ValuesIn(one_op()),
                         [](const auto &info) { return info.param.name; });

// ---- Zero sizes and a sector size of 0 that still send ----

TEST_F(UfsBsgTest, WriteOfZeroBytesWithSectorSizeZeroSendsEmptyCommand) {
    // 0 bytes is a multiple of any sector size, so the write passes the alignment check that
    // refuses other sizes, and the sector count must come out as 0 with no division by the sector
    // size.
    gpt.sector_size = 0;
    GuardedBuf buf(16);
    EXPECT_EQ(ufs_bsg_write("sda", 4, 0, buf.data()), 0);
    ASSERT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_EQ(ufs_emu::last_cdb(), rw10(0x2A, 4, 0));
    expect_header(ufs_emu::last_header(), false, 0);
    EXPECT_TRUE(logs_match({dbg("Successfully write 0 bytes to dev /dev/0:0:0:0")}));
}

// ---- Splitting ----

// A UFS-style disk of 512-byte blocks, so that requests of more than 65535
// sectors fit in a small image.
class UfsSplitTest : public UfsBsgTest {
  protected:
    static constexpr uint32_t kSs = 512;
    static constexpr uint64_t kSectors = 140000;
    void SetUp() override {
        UfsBsgTest::SetUp();
        if (IsSkipped()) return;
        gpt.sector_size = kSs;
        big_ = &sandbox().add_disk("sdc", kSs, kSectors * kSs);
        sandbox().sys_block("sdc");
        sandbox().sys_bsg_entry("sdc", "0:0:2:0");
        sandbox().block_node(*big_);
        sandbox().bsg_node("0:0:2:0", big_);
    }
    // (LBA, sector count) of each command sent since the first `from`
    // recorded ones; checks opcode, FUA and the header on the way.
    static std::vector<std::pair<uint32_t, uint32_t>> sent(bool in, size_t from) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const auto all = ufs_emu::commands();
        for (size_t i = from; i < all.size(); ++i) {
            const auto &c = all[i];
            const auto &d = c.cdb;
            uint32_t lba =
                (uint32_t{d[2]} << 24) | (uint32_t{d[3]} << 16) | (uint32_t{d[4]} << 8) | d[5];
            uint32_t n = (uint32_t{d[7]} << 8) | d[8];
            EXPECT_EQ(d[0], in ? 0x28 : 0x2A);
            EXPECT_EQ(d[1], 0x08);
            expect_header(c.header, in, n * kSs);
            out.emplace_back(lba, n);
        }
        return out;
    }
    gptl::test::Disk *big_ = nullptr;
};

TEST_F(UfsSplitTest, LongWriteAndReadGoAsCommandsOfAtMost65535Sectors) {
    using Cmds = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t lba;
        uint64_t sectors;
        size_t read_trim;  // bytes short of whole sectors for the read
        Cmds cmds;
    };
    const Case cases[] = {
        {0, 65536, 0, {{0, 65535}, {65535, 1}}},
        {3, 131075, 100, {{3, 65535}, {65538, 65535}, {131073, 5}}},
        {kSectors - 65537, 65537, 511, {{kSectors - 65537, 65535}, {kSectors - 2, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lba);
        const size_t bytes = c.sectors * kSs;
        auto data = pattern(bytes, static_cast<uint8_t>(c.lba));
        gptl::test::clear_logs();
        size_t from = ufs_emu::commands().size();
        ASSERT_EQ(ufs_bsg_write("sdc", c.lba, bytes, data.data()), 0);
        EXPECT_EQ(sent(false, from), c.cmds);
        EXPECT_TRUE(logs_match(
            {dbg("Successfully write " + std::to_string(bytes) + " bytes to dev /dev/0:0:2:0")}));
        EXPECT_TRUE(big_->read(uint64_t{c.lba} * kSs, bytes) == data);

        from = ufs_emu::commands().size();
        const size_t want = bytes - c.read_trim;
        GuardedBuf buf(want);
        ASSERT_EQ(ufs_bsg_read("sdc", c.lba, want, buf.data()), 0);
        EXPECT_EQ(sent(true, from), c.cmds);
        EXPECT_TRUE(buf.bytes(0, want) == std::vector<uint8_t>(data.begin(), data.begin() + want));
        EXPECT_TRUE(buf.untouched_from(want));
        big_->fill(0xcc);
    }
}

TEST_F(UfsSplitTest, FailedLaterCommandStopsTheRequest) {
    const size_t bytes = 131075u * kSs;
    auto data = pattern(bytes, 1);
    for (Op op : {Op::kWrite, Op::kRead}) {
        SCOPED_TRACE(op_name(op));
        // The first command passes and the second fails, as the count of 2 below confirms;
        // injected anew for each operation.
        ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError, 0, 0, 1, 1);
        const uint64_t before = ufs_emu::command_count();
        GuardedBuf buf(bytes - 1);  // partial: a bounce buffer holds all
        if (op == Op::kWrite) memcpy(buf.data(), data.data(), bytes - 1);
        FdLeakGuard fds;
        // A write needs whole sectors, hence one sector less: 131074 = 65535 + 65535 + 4. The read
        // rounds up to 131075, ending in 5. Both would take three commands, so stopping after the
        // second can be seen.
        EXPECT_EQ(run(op, "sdc", 0, op == Op::kWrite ? bytes - kSs : bytes - 1, buf.data()), -5);
        EXPECT_TRUE(fds.check());
        EXPECT_EQ(ufs_emu::command_count() - before, 2u) << "no command after the failed one";
        // The first 65535 sectors did arrive, but in the bounce buffer, and that is copied out
        // only when the whole request has succeeded.
        if (op == Op::kRead) {
            EXPECT_TRUE(buf.untouched_from(0));
        }
        ufs_emu::clear_faults();
    }
}

TEST_F(UfsBsgTest, SplitReachingExactlyTheLastLbaIsSent) {
    constexpr uint32_t kSs = 512;
    gpt.sector_size = kSs;
    int dev = add_sparse_disk("sdb", "0:0:1:0", kSs, uint64_t{1} << 32);
    const uint32_t lba = 0xffff0000;  // 65536 sectors end at 2^32 - 1
    const size_t bytes = 65536u * kSs;
    auto data = pattern(bytes, 77);
    ASSERT_EQ(ufs_bsg_write("sdb", lba, bytes, data.data()), 0);
    auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].cdb, rw10(0x2A, 0xffff0000, 65535));
    EXPECT_EQ(cmds[1].cdb, rw10(0x2A, 0xffffffff, 1));
    std::vector<uint8_t> got(bytes);
    ASSERT_EQ(pread(dev, got.data(), bytes, static_cast<off_t>(uint64_t{lba} * kSs)),
              static_cast<ssize_t>(bytes));
    EXPECT_TRUE(got == data);

    // One sector further is refused whole, before any command.
    ufs_emu::reset();
    gptl::test::clear_logs();
    EXPECT_EQ(ufs_bsg_read("sdb", lba + 1, bytes, got.data()), -22);
    EXPECT_EQ(ufs_emu::command_count(), 0u);
    EXPECT_TRUE(
        logs_match({err("ufs_bsg_read: 33554432 bytes at lba 4294901761 run past the "
                        "last 32-bit lba\n")}));
}

TEST_F(UfsBsgTest, CommandDataLengthStaysWithin32Bits) {
    // With 128 KiB sectors 65535 sectors would be more than 2^32 bytes, so a
    // command carries at most 32767 of them.
    constexpr uint32_t kSs = 128u << 10;
    gpt.sector_size = kSs;
    add_sparse_disk("sdb", "0:0:1:0", kSs, 1u << 20);
    // The first command fails, so the request ends before data is moved and the inaccessible
    // region is not touched.
    ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError);
    NoAccessRegion region(size_t{8} << 30);
    ASSERT_NE(region.get(), nullptr);
    EXPECT_EQ(ufs_bsg_write("sdb", 0, size_t{65535} * kSs, region.get()), -5);
    ASSERT_EQ(ufs_emu::command_count(), 1u);
    // 32767 * 131072 = 4294836224 fits in 32 bits; one sector more gives exactly 2^32, which does
    // not.
    EXPECT_EQ(ufs_emu::last_cdb(), rw10(0x2A, 0, 32767));
    expect_header(ufs_emu::last_header(), false, 32767u * kSs);
}

// ---- Names that do not fit the path buffers ----

TEST_F(UfsBsgTest, LongBsgEntryNameIsCutAndStillUsed) {
    const std::string entry(200, 'n');
    const std::string cut = entry.substr(0, 122);  // "/dev/" + 122 = 127
    auto data = pattern(kBs, 31);
    disk_->write_sectors(2, data);
    sandbox().sys_block("sdb");
    // sysfs has the full 200-character name while the node exists under the cut one, so the read
    // succeeds only if the cut path is what gets opened.
    sandbox().sys_bsg_entry("sdb", entry);
    sandbox().bsg_node(cut, disk_);
    GuardedBuf buf(kBs);
    ASSERT_EQ(ufs_bsg_read("sdb", 2, kBs, buf.data()), 0);
    EXPECT_EQ(buf.bytes(0, kBs), data);
    EXPECT_TRUE(logs_match({dbg("Successfully read 4096 bytes from dev /dev/" + cut)}));
}

TEST_F(UfsBsgTest, LongDiskNameIsCutInLookupAndPrintedWhole) {
    const std::string name(300, 'q');
    ufs_emu::inject_ioctl_errno(EIO);
    // The cut sysfs path names no directory: the lookup fails cleanly.
    GuardedBuf buf(kBs);
    FdLeakGuard fds;
    EXPECT_EQ(ufs_bsg_read(name.c_str(), 0, kBs, buf.data()), -19);
    EXPECT_TRUE(fds.check());
    EXPECT_TRUE(logs_match(
        {err("could not open " + ("/sys/block/" + name).substr(0, 127) + " (error no: 2)\n"),
         err("ufs_bsg_read: No bsg dev found\n")}));
    EXPECT_TRUE(buf.untouched_from(0));

    // A name whose cut path exists: the error line of the command prints
    // the disk's name in full.
    const std::string mid(110, 'm');
    sandbox().mkdir("/sys/block/" + mid + "/devic/0:0:0:0");
    gptl::test::clear_logs();
    EXPECT_EQ(ufs_bsg_write(mid.c_str(), 0, kBs, buf.data()), -1);
    EXPECT_TRUE(
        logs_match({err("scsi_bsg_ioctl: Error from sg_io ioctl (return value: -1, error no: 5)\n"),
                    err("ufs_bsg_write: Error sending WRITE_10 through scsi_bsg_ioctl to bsg dev "
                        "/dev/0:0:0:0, bdev " +
                        mid + " (return value: -1, error no: 5)\n")}));
}

}  // namespace
