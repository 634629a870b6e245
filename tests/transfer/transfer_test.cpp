// read_lba / write_lba: the transport choice, the fallback to the block node
// and every status and line of the block-device path, on real loop devices
// and the UFS emulator.
#include "transfer/transfer.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"
#include "util/util.h"

namespace {

// The flags of every open of a block node, as the library passes them.
std::mutex g_opens_mu;
// Guarded by g_opens_mu. The open() below appends to it in call order and nothing trims it, so a
// test that compares it has to clear it first.
std::vector<std::pair<std::string, int>> g_block_opens;

}  // namespace

// Defined in the test program so that calls to open which bind to this symbol pass through here on
// their way to the C library. It changes neither the arguments nor the result.
extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // 11 is the length of the prefix, so any path below /dev/block/ matches, while a bsg node such
    // as /dev/0:0:0:0 does not. The entry is added before the real call, so an open that then
    // fails is recorded too.
    if (strncmp(path, "/dev/block/", 11) == 0) {
        std::lock_guard<std::mutex> g(g_opens_mu);
        g_block_opens.emplace_back(path, flags);
    }
    using Open = int (*)(const char *, int, ...);
    // RTLD_NEXT finds the definition of open that comes after this one in the search order;
    // calling open by name here would recurse without end. The static makes the lookup happen
    // once.
    static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    return next(path, flags, mode);
}

namespace {

constexpr auto D = gptl::test::gpt_debug;
constexpr auto E = gptl::test::gpt_error;
using gptl::test::Disk;
using gptl::test::FdLeakGuard;
using gptl::test::logs_equal;
using gptl::test::logs_with_tag;
using gptl::test::pattern;

constexpr char kSda[] = "/dev/block/sda";
constexpr char kMmc[] = "/dev/block/mmcblk0";

const char *dir_name(bool write) { return write ? "Write" : "Read"; }

class TransferTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
    }
    // The transfer takes its sector size and device type from the caller:
    // the registry holds other ones, so that a transfer reading gpt would
    // move the wrong bytes or take the other transport.
    void set_device(int32_t type, uint32_t sector_size) {
        gpt.dev_type = type == GPT_DEV_UFS ? GPT_DEV_EMMC : GPT_DEV_UFS;
        gpt.sector_size = sector_size == 512 ? 4096 : 512;
        type_ = type;
        ss_ = sector_size;
    }
    int32_t read_lba(const char *path, const char *name, void *buf, uint64_t lba, uint64_t size) {
        return gptl::read_lba(path, name, buf, lba, size, ss_, type_);
    }
    // The library writes only through partition access, which calls
    // transfer_lba itself: the write's counterpart of read_lba lives here.
    int32_t write_lba(const char *path, const char *name, const void *buf, uint64_t lba,
                      uint64_t size) {
        return gptl::transfer_lba(gptl::Direction::kWrite, path, name, const_cast<void *>(buf), lba,
                                  size, ss_, type_);
    }
    int32_t transfer(bool write, const char *path, const char *name, std::vector<uint8_t> &buf,
                     uint64_t lba, uint64_t size) {
        return write ? write_lba(path, name, buf.data(), lba, size)
                     : read_lba(path, name, buf.data(), lba, size);
    }
    int32_t type_ = 0;
    uint32_t ss_ = 0;
};

TEST_F(TransferTest, UfsSuccessNeverOpensTheBlockNode) {
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    const std::vector<uint8_t> want = pattern(2 * 4096, 1);
    d.write(5 * 4096, want);
    d.flush();
    set_device(GPT_DEV_UFS, 4096);
    gptl::test::OpenWatch watch(kSda);
    ASSERT_TRUE(watch.ok());
    FdLeakGuard fds;
    std::vector<uint8_t> buf(want.size());
    EXPECT_EQ(read_lba(kSda, "sda", buf.data(), 5, buf.size()), 0);
    EXPECT_EQ(buf, want);
    std::vector<uint8_t> out = pattern(4096, 9);
    EXPECT_EQ(write_lba(kSda, "sda", out.data(), 9, out.size()), 0);
    EXPECT_EQ(d.read(9 * 4096, 4096), out);
    EXPECT_EQ(watch.opens(), 0);
    EXPECT_EQ(ufs_emu::command_count(), 2u);

    // Not even its existence matters.
    sandbox().remove(kSda);
    EXPECT_EQ(read_lba(kSda, "sda", buf.data(), 9, 4096), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), buf.begin()));
    EXPECT_TRUE(logs_equal({}, "gpt"));
    EXPECT_TRUE(fds.check());
}

// How the UFS transport fails, and the result it hands to read_lba.
struct UfsFault {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char *what;
    // Appears as the number in the fallback line, which is how the tests tell that the intended
    // fault was the one that struck.
    int transport_result;
    // Must run after the sda disk has been added, because NoBsgNode removes an entry from that
    // disk's sysfs directory.
    void (*inject)(gptl::test::Sandbox &);
};
// googletest picks this up to show the case name in failure messages; without it the struct would
// be printed as raw bytes.
void PrintTo(const UfsFault &f, std::ostream *os) { *os << f.what; }
const UfsFault kUfsFaults[] = {
    {"IoctlFails", -1, [](gptl::test::Sandbox &) { ufs_emu::inject_ioctl_errno(EIO); }},
    {"CheckCondition", -5,
     [](gptl::test::Sandbox &) { ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError); }},
    {"NoBsgNode", -19,
     [](gptl::test::Sandbox &s) { s.remove("/sys/block/sda/device/bsg/0:0:0:0"); }},
};

// The parameter pairs a fault with a direction, true meaning write. Three faults and two
// directions give six instances of each test.
class UfsFallbackTest : public TransferTest,
                        public ::testing::WithParamInterface<std::tuple<UfsFault, bool>> {};

TEST_P(UfsFallbackTest, BlockNodeCarriesTheTransfer) {
    const auto &[fault, write] = GetParam();
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    const std::vector<uint8_t> on_disk = pattern(3 * 4096, 3);
    d.write(7 * 4096, on_disk);
    d.flush();
    set_device(GPT_DEV_UFS, 4096);
    fault.inject(sandbox());
    FdLeakGuard fds;

    std::vector<uint8_t> buf = write ? pattern(3 * 4096, 77) : std::vector<uint8_t>(3 * 4096);
    EXPECT_EQ(transfer(write, kSda, "sda", buf, 7, buf.size()), 0);
    if (write) {
        EXPECT_EQ(d.read(7 * 4096, buf.size()), buf);
        EXPECT_TRUE(logs_equal(
            {E("write_lba: ufs_bsg_write failed " + std::to_string(fault.transport_result) +
               ", fallback to try block device"),
             D("Successfully write 12288 bytes to dev /dev/block/sda")},
            "gpt"));
    } else {
        EXPECT_EQ(buf, on_disk);
        EXPECT_TRUE(logs_equal(
            {E("read_lba: ufs_bsg_read failed " + std::to_string(fault.transport_result) +
               ", fallback to try block device"),
             D("Successfully read 12288 bytes from dev /dev/block/sda")},
            "gpt"));
    }
    EXPECT_TRUE(fds.check());
}

// After a UFS failure the open's errno is the result, never the transport's.
TEST_P(UfsFallbackTest, FailedOpenReturnsItsErrno) {
    const auto &[fault, write] = GetParam();
    sandbox().add_ufs_disk("sda", 1u << 20);
    set_device(GPT_DEV_UFS, 4096);
    fault.inject(sandbox());
    const std::string prefix =
        write ? "write_lba: ufs_bsg_write failed " : "read_lba: ufs_bsg_read failed ";
    const std::string fallback =
        prefix + std::to_string(fault.transport_result) + ", fallback to try block device";
    std::vector<uint8_t> buf(4096, 0x11);
    FdLeakGuard fds;

    sandbox().make_nodev(kSda);
    EXPECT_EQ(transfer(write, kSda, "sda", buf, 1, buf.size()), EACCES);
    EXPECT_TRUE(
        logs_equal({E(fallback), E("failed to open dev /dev/block/sda (error no: 13)")}, "gpt"));
    gptl::test::clear_logs();
    const char kGone[] = "/dev/block/sdz";
    EXPECT_EQ(write ? write_lba(kGone, "sda", buf.data(), 1, 4096)
                    : read_lba(kGone, "sda", buf.data(), 1, 4096),
              ENOENT);
    EXPECT_TRUE(
        logs_equal({E(fallback), E("failed to open dev /dev/block/sdz (error no: 2)")}, "gpt"));
    EXPECT_TRUE(fds.check());
}

INSTANTIATE_TEST_SUITE_P(Faults, UfsFallbackTest,
                         ::testing::Combine(::testing::ValuesIn(kUfsFaults), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).what) +
                                    dir_name(std::get<1>(info.param));
                         });

// A UFS command that completes GOOD but moves fewer bytes than asked fails
// the transport; the block node then carries the whole transfer, rewriting
// a range the device took only part of.
struct UnderrunCase {
    const char *what;
    bool write;
    uint32_t ss;
    uint64_t lba;
    uint64_t size;
    // Bytes the failing command reports as not moved. It need not be a multiple of the sector
    // size: WriteWholeSectors uses 4096 + 100.
    uint32_t underrun;
    uint32_t after_n;     // commands of the request before the one that underruns
    // Counted in whole sectors, so it can exceed what the caller asked for: 4096 + 512 bytes at
    // 4096 per sector go out as 2 * 4096.
    uint32_t failed_len;  // that command's data length
};
void PrintTo(const UnderrunCase &c, std::ostream *os) { *os << c.what; }
const UnderrunCase kUnderrunCases[] = {
    {"ReadWholeSectors", false, 4096, 7, 3 * 4096, 4096, 0, 3 * 4096},
    {"ReadPartialLastSector", false, 4096, 1, 4096 + 512, 4096, 0, 2 * 4096},
    {"WriteWholeSectors", true, 4096, 9, 3 * 4096, 4096 + 100, 0, 3 * 4096},
    // 65537 sectors go as commands of 65535 and 2 sectors.
    {"ReadSplitLaterCommand", false, 512, 10, 65537u * 512, 512, 1, 2 * 512},
    {"WriteSplitLaterCommand", true, 512, 10, 65537u * 512, 512, 1, 2 * 512},
};

class UfsUnderrunTest : public TransferTest, public ::testing::WithParamInterface<UnderrunCase> {};

TEST_P(UfsUnderrunTest, BlockNodeServesTheWholeTransfer) {
    const UnderrunCase &c = GetParam();
    std::string bsg = "/dev/0:0:0:0";
    Disk *d;
    if (c.ss == 4096) {
        d = &sandbox().add_ufs_disk("sda", 1u << 20);
    } else {
        // A UFS disk of 512-byte blocks: a request of more than 65535 sectors
        // in a small image.
        d = &sandbox().add_disk("sda", 512, 140000u * 512);
        sandbox().sys_block("sda");
        sandbox().sys_bsg_entry("sda", "0:0:2:0");
        sandbox().block_node(*d);
        sandbox().bsg_node("0:0:2:0", d);
        bsg = "/dev/0:0:2:0";
    }
    const uint64_t off = c.lba * c.ss;
    const std::vector<uint8_t> on_disk = pattern(c.size, 21);
    d->write(off, on_disk);
    d->flush();
    set_device(GPT_DEV_UFS, c.ss);
    ufs_emu::inject_underrun(c.underrun, c.write ? 0x2A : 0x28, c.after_n, 1);
    FdLeakGuard fds;

    std::vector<uint8_t> buf = c.write ? pattern(c.size, 99) : std::vector<uint8_t>(c.size, 0x5a);
    EXPECT_EQ(transfer(c.write, kSda, "sda", buf, c.lba, c.size), 0);
    EXPECT_TRUE(fds.check());
    const auto cmds = ufs_emu::commands();
    ASSERT_EQ(cmds.size(), c.after_n + 1u) << "the UFS request ends at the underrun";
    EXPECT_EQ(c.write ? cmds.back().out.dout_resid : cmds.back().out.din_resid,
              static_cast<int32_t>(c.underrun));

    if (c.write) {
        EXPECT_TRUE(d->read(off, c.size) == buf) << "the disk lacks part of the write";
    } else {
        EXPECT_TRUE(buf == on_disk) << "the buffer holds bytes the device never sent";
    }
    const std::string cmd = c.write ? "WRITE" : "READ";
    const std::string fn = c.write ? "ufs_bsg_write" : "ufs_bsg_read";
    const std::string bytes = std::to_string(c.size);
    const auto ufs = [](std::string text) {
        return gptl::test::LogLine{ANDROID_LOG_ERROR, "gpt_ufs_bsg", std::move(text)};
    };
    EXPECT_TRUE(gptl::test::logs_match(
        {ufs("scsi_bsg_ioctl: underrun on " + cmd + "(10): " + std::to_string(c.underrun) + " of " +
             std::to_string(c.failed_len) + " bytes not moved\n"),
         ufs(fn + ": Error sending " + cmd + "_10 through scsi_bsg_ioctl to bsg dev " + bsg +
             ", bdev sda (return value: -5, error no: {n})\n"),
         E(std::string(c.write ? "write_lba" : "read_lba") + ": " + fn +
           " failed -5, fallback to try block device"),
         c.write ? D("Successfully write " + bytes + " bytes to dev /dev/block/sda")
                 : D("Successfully read " + bytes + " bytes from dev /dev/block/sda")}));
}

INSTANTIATE_TEST_SUITE_P(Underrun, UfsUnderrunTest, ::testing::ValuesIn(kUnderrunCases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(TransferTest, SizeZeroOnTheBlockPathSucceeds) {
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    set_device(GPT_DEV_EMMC, 512);
    const std::vector<uint8_t> before = d.read(0, 4096);
    std::vector<uint8_t> buf(16, 0x5a);
    EXPECT_EQ(read_lba(kMmc, "mmcblk0", buf.data(), 3, 0), 0);
    EXPECT_EQ(write_lba(kMmc, "mmcblk0", buf.data(), 3, 0), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0x5a));
    EXPECT_EQ(d.read(0, 4096), before);
    EXPECT_TRUE(logs_equal({D("Successfully read 0 bytes from dev /dev/block/mmcblk0"),
                            D("Successfully write 0 bytes to dev /dev/block/mmcblk0")},
                           "gpt"));
}

// Reads open the node read-only, so they work where nothing may be opened
// for writing (a file on a read-only mount); writes open it read-write.
// A read opens the node read-only and nothing else; a write read-write with
// O_SYNC, so that success means the data reached the device.
TEST_F(TransferTest, BlockNodeIsOpenedWithExactlyTheDirectionsFlags) {
    set_device(GPT_DEV_EMMC, 512);
    sandbox().add_emmc_disk("mmcblk0");
    std::vector<uint8_t> buf = pattern(1024, 0x2b);
    {
        std::lock_guard<std::mutex> g(g_opens_mu);
        g_block_opens.clear();
    }
    ASSERT_EQ(write_lba(kMmc, "mmcblk0", buf.data(), 4, buf.size()), 0);
    ASSERT_EQ(read_lba(kMmc, "mmcblk0", buf.data(), 4, buf.size()), 0);
    std::lock_guard<std::mutex> g(g_opens_mu);
    const std::vector<std::pair<std::string, int>> expected = {{kMmc, O_RDWR | O_SYNC},
                                                               {kMmc, O_RDONLY}};
    EXPECT_EQ(g_block_opens, expected);
}

TEST_F(TransferTest, ReadsOpenReadOnly) {
    set_device(GPT_DEV_EMMC, 512);
    constexpr char kRo[] = "/dev/block/ro/image";
    sandbox().mount_tmpfs("/dev/block/ro");
    const std::vector<uint8_t> content = pattern(4096, 0x61);
    sandbox().write_file(
        kRo, std::string_view(reinterpret_cast<const char *>(content.data()), content.size()));
    ASSERT_EQ(mount(nullptr, "/dev/block/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(read_lba(kRo, "mmcblk0", buf.data(), 2, 1024), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + 1024));
    EXPECT_EQ(write_lba(kRo, "mmcblk0", buf.data(), 2, 1024), EROFS);
    EXPECT_TRUE(logs_equal({D("Successfully read 1024 bytes from dev /dev/block/ro/image"),
                            E("failed to open dev /dev/block/ro/image (error no: 30)")},
                           "gpt"));
}

// A transfer that fails outright (a write to a read-only loop device) is a
// failed transfer: -5, with the call's -1 and errno in the line.
TEST_F(TransferTest, FailedWriteOnReadOnlyDevice) {
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    set_device(GPT_DEV_EMMC, 512);
    int ro = 1;
    ASSERT_EQ(ioctl(d.fd(), BLKROSET, &ro), 0);
    struct Writable {
        int fd;
        ~Writable() {
            int rw = 0;
            ioctl(fd, BLKROSET, &rw);
        }
    } restore{d.fd()};
    const std::vector<uint8_t> before = d.read(1024, 1024);
    std::vector<uint8_t> buf(1024, 0x77);
    FdLeakGuard fds;
    EXPECT_EQ(write_lba(kMmc, "mmcblk0", buf.data(), 2, 1024), -EIO);
    EXPECT_TRUE(logs_equal(
        {E("error writing /dev/block/mmcblk0, ret = -1, bytes = 1024 (error no: 1)")}, "gpt"));
    EXPECT_EQ(d.read(1024, 1024), before);
    EXPECT_TRUE(fds.check());
}

// A transfer that starts on the device and runs past its end comes back
// short: -5, and the line shows what the single transfer returned. A write
// leaves what the block node took before the end: the node's own behaviour,
// which the library documents rather than checks the run against the size.
struct ShortCase {
    const char *what;
    bool ufs;
    bool write;
    uint64_t back;  // the transfer starts `back` sectors before the end
    uint64_t size;
    // What the single read or write call returns. With back = 1 and size = 1024 on 512-byte
    // sectors, the first sector fits and the second does not, so it is 512; with back = 0 nothing
    // fits and a read returns 0.
    int ret;
};
void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.what; }
const ShortCase kShortCases[] = {
    {"EmmcReadLastSectorPlusOne", false, false, 1, 1024, 512},
    {"EmmcReadAtEnd", false, false, 0, 512, 0},
    {"EmmcWriteLastSectorPlusOne", false, true, 1, 1024, 512},
    {"UfsReadLastBlockPlusOne", true, false, 1, 8192, 4096},
    {"UfsWriteLastBlockPlusOne", true, true, 1, 8192, 4096},
};

class ShortTransferTest : public TransferTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortTransferTest, FailsWithTheByteCountInTheLine) {
    const ShortCase &c = GetParam();
    Disk &d = c.ufs ? sandbox().add_ufs_disk("sda", 1u << 20)
                    : sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    const char *path = c.ufs ? kSda : kMmc;
    set_device(c.ufs ? GPT_DEV_UFS : GPT_DEV_EMMC, d.sector_size());
    std::vector<uint8_t> buf(c.size, 0x42);
    const uint64_t at = (d.sectors() - c.back) * d.sector_size();
    const std::vector<uint8_t> landed(c.ret, 0x42);
    if (c.write) {
        ASSERT_NE(d.read(at, landed.size()), landed);
    }
    FdLeakGuard fds;
    EXPECT_EQ(transfer(c.write, path, d.name().c_str(), buf, d.sectors() - c.back, c.size), -EIO);
    if (c.write) {
        EXPECT_EQ(d.read(at, landed.size()), landed);
    }

    const auto lines = logs_with_tag("gpt");
    ASSERT_EQ(lines.size(), c.ufs ? 2u : 1u);
    if (c.ufs) {
        // The emulated LUN refuses the range (ILLEGAL REQUEST) first.
        EXPECT_EQ(lines[0],
                  E(c.write ? "write_lba: ufs_bsg_write failed -5, fallback to try block device"
                            : "read_lba: ufs_bsg_read failed -5, fallback to try block device"));
    }
    const std::string want = std::string(c.write ? "error writing " : "error reading ") + path +
                             ", ret = " + std::to_string(c.ret) +
                             ", bytes = " + std::to_string(c.size) + " (error no: {n})";
    EXPECT_EQ(lines.back().prio, ANDROID_LOG_ERROR);
    EXPECT_TRUE(gptl::test::log_text_matches(want, lines.back().text)) << lines.back().text;
    EXPECT_TRUE(fds.check());
}

INSTANTIATE_TEST_SUITE_P(PastTheEnd, ShortTransferTest, ::testing::ValuesIn(kShortCases),
                         [](const auto &info) { return std::string(info.param.what); });

// Positioning beyond the end, or at an offset off_t cannot hold, fails as
// -22 without a line; the descriptor is still closed.
TEST_F(TransferTest, PositioningBeyondTheEndIsRefusedSilently) {
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    set_device(GPT_DEV_EMMC, 512);
    std::vector<uint8_t> buf(512);
    FdLeakGuard fds;
    for (uint64_t lba :
         {d.sectors() + 1, d.sectors() + 1000, uint64_t{1} << 54, UINT64_MAX / 512}) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(lba) + dir_name(write));
            EXPECT_EQ(transfer(write, kMmc, "mmcblk0", buf, lba, 512), -EINVAL);
        }
    }
    EXPECT_TRUE(logs_equal({}, "gpt"));
    EXPECT_TRUE(fds.check());
}

// lba x sector_size beyond 64 bits: -22 before any transport, nothing logged.
TEST_F(TransferTest, OffsetOverflowTouchesNoDevice) {
    sandbox().add_ufs_disk("sda", 1u << 20);
    sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    gptl::test::OpenWatch block_sda(kSda), block_mmc(kMmc), bsg("/dev/0:0:0:0");
    ASSERT_TRUE(block_sda.ok() && block_mmc.ok() && bsg.ok());
    struct Case {
        int32_t type;
        uint32_t ss;
        const char *path;
        const char *name;
        uint64_t lba;
    } cases[] = {
        {GPT_DEV_UFS, 4096, kSda, "sda", uint64_t{1} << 52},
        {GPT_DEV_UFS, 4096, kSda, "sda", UINT64_MAX},
        {GPT_DEV_EMMC, 512, kMmc, "mmcblk0", uint64_t{1} << 55},
        {GPT_DEV_EMMC, 512, kMmc, "mmcblk0", UINT64_MAX / 512 + 1},
    };
    std::vector<uint8_t> buf(4096, 0x33);
    for (const Case &c : cases) {
        set_device(c.type, c.ss);
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(c.lba) + dir_name(write));
            EXPECT_EQ(transfer(write, c.path, c.name, buf, c.lba, 4096), -EINVAL);
        }
    }
    EXPECT_TRUE(gptl::test::logs().empty());
    EXPECT_EQ(ufs_emu::command_count(), 0u);
    EXPECT_EQ(block_sda.opens() + block_mmc.opens() + bsg.opens(), 0);
}

// Only GPT_DEV_UFS selects the UFS transport; the bsg node is never opened.
TEST_F(TransferTest, OtherDeviceTypesUseTheBlockNodeOnly) {
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    const std::vector<uint8_t> want = pattern(4096, 5);
    d.write(2 * 4096, want);
    d.flush();
    gptl::test::OpenWatch bsg("/dev/0:0:0:0");
    ASSERT_TRUE(bsg.ok());
    for (int32_t type : {GPT_DEV_EMMC, GPT_DEV_UNKNOWN, 0, 9, 11}) {
        SCOPED_TRACE(type);
        gptl::test::clear_logs();
        set_device(type, 4096);
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(read_lba(kSda, "sda", buf.data(), 2, 4096), 0);
        EXPECT_EQ(buf, want);
        EXPECT_EQ(write_lba(kSda, "sda", want.data(), 3, 4096), 0);
        EXPECT_TRUE(logs_equal({D("Successfully read 4096 bytes from dev /dev/block/sda"),
                                D("Successfully write 4096 bytes to dev /dev/block/sda")}));
    }
    EXPECT_EQ(d.read(3 * 4096, 4096), want);
    EXPECT_EQ(ufs_emu::command_count(), 0u);
    EXPECT_EQ(bsg.opens(), 0);
}

// READ(10)/WRITE(10) carry 32 bits of LBA: from 2^32 on, the block node
// serves the transfer at the asked offset, without trying UFS and so without
// a fallback line. The node here is a sparse file large enough to hold such
// an offset; the UFS disk's own blocks show what a truncated LBA would hit.
TEST_F(TransferTest, UfsLbaFrom2To32GoesStraightToTheBlockNode) {
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    constexpr char kHuge[] = "/dev/block/huge";
    constexpr uint64_t kLba = uint64_t{1} << 32;
    const std::vector<uint8_t> marker = pattern(4096, 0xa0);
    {
        gptl::UniqueFd f(open(kHuge, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(f.ok());
        ASSERT_EQ(ftruncate(f.get(), static_cast<off_t>((kLba + 16) * 4096)), 0);
        ASSERT_EQ(pwrite(f.get(), marker.data(), 4096, static_cast<off_t>(kLba * 4096)), 4096);
    }
    set_device(GPT_DEV_UFS, 4096);
    const std::vector<uint8_t> lun_before = d.read(0, 2 * 4096);

    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(read_lba(kHuge, "sda", buf.data(), kLba, 4096), 0);
    EXPECT_EQ(buf, marker);
    const std::vector<uint8_t> out = pattern(4096, 0x19);
    EXPECT_EQ(write_lba(kHuge, "sda", out.data(), kLba + 1, 4096), 0);
    EXPECT_EQ(ufs_emu::command_count(), 0u);
    EXPECT_TRUE(logs_equal({D("Successfully read 4096 bytes from dev /dev/block/huge"),
                            D("Successfully write 4096 bytes to dev /dev/block/huge")}));
    {
        gptl::UniqueFd f(open(kHuge, O_RDONLY | O_CLOEXEC));
        std::vector<uint8_t> got(4096);
        ASSERT_EQ(pread(f.get(), got.data(), 4096, static_cast<off_t>((kLba + 1) * 4096)), 4096);
        EXPECT_EQ(got, out);
    }
    EXPECT_EQ(d.read(0, 2 * 4096), lun_before);

    // One below is still UFS's (out of range on this small LUN, so it falls back).
    gptl::test::clear_logs();
    EXPECT_EQ(read_lba(kHuge, "sda", buf.data(), kLba - 1, 4096), 0);
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    EXPECT_TRUE(logs_equal({E("read_lba: ufs_bsg_read failed -5, fallback to try block device"),
                            D("Successfully read 4096 bytes from dev /dev/block/huge")},
                           "gpt"));
    sandbox().remove(kHuge);
}

}  // namespace
