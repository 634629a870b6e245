// The sandbox builds the paths the library opens, with real block-device
// behaviour, and leaves nothing behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest-spi.h>

#include "test_support.h"
#include "ufs_emu.h"
#include "util/util.h"

namespace {

using gptl::test::Disk;
using gptl::test::Sandbox;

// A file that cannot be opened gives an empty string, not a failure. MountsStayInsideTheNamespace
// relies on this to detect an unreadable mount table.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The sysfs attribute ends in a newline, so callers compare it with the image path plus "\n".
std::string loop_backing(const std::string &loop) {
    return slurp("/sys/devices/virtual/block/" + loop + "/loop/backing_file");
}

// The loop device no longer holds this image. Another test process may have
// attached the freed device to its own image meanwhile, so its mere
// existence proves nothing.
::testing::AssertionResult detached(const std::string &loop, const std::string &image) {
    if (!exists("/sys/devices/virtual/block/" + loop + "/loop"))
        return ::testing::AssertionSuccess();
    const std::string backing = loop_backing(loop);
    // The whole text is compared, so a longer path that merely starts with this image does not
    // match. If the device is freed after the check above, slurp returns an empty string, which
    // also counts as detached.
    if (backing != image + "\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << loop << " is still attached to " << image;
}

class SandboxTreeTest : public gptl::test::SandboxTest {};

TEST_F(SandboxTreeTest, BuildsTheTreeTheLibraryReads) {
    sandbox().boot_ufs();
    struct stat st;
    ASSERT_EQ(stat("/dev/block/bootdevice", &st), 0) << "stat follows the link to its target";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char target[256] = {};
    // readlink adds no terminating zero. The array starts zeroed and its last byte is held back,
    // so target is a proper string whatever the length.
    ASSERT_GT(readlink("/dev/block/bootdevice", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, Sandbox::kUfsController);

    sandbox().sys_block("mmcblk1", "SD\n");
    // Without a type argument the device directory is made but holds no type file; both are
    // checked below.
    sandbox().sys_block("loop0");
    sandbox().sys_bsg_entry("sda", "0:0:0:0");
    EXPECT_EQ(slurp("/sys/block/mmcblk1/device/type"), "SD\n");
    EXPECT_TRUE(exists("/sys/block/loop0/device"));
    EXPECT_FALSE(exists("/sys/block/loop0/device/type"));
    EXPECT_TRUE(exists("/sys/block/sda/device/bsg/0:0:0:0"));
    // Only what the case made is in /sys/block.
    std::vector<std::string> names;
    for (auto &e : std::vector<std::string>{"mmcblk1", "loop0", "sda"}) names.push_back(e);
    // The three expected names were each checked or made above, so comparing the count is enough
    // to catch a stray entry. Names starting with a dot are not counted, and if opendir fails n
    // stays 0 and the comparison fails.
    size_t n = 0;
    if (const gptl::UniqueDir d(opendir("/sys/block")); d.ok())
        while (dirent *e = readdir(d.get())) n += e->d_name[0] != '.';
    EXPECT_EQ(n, names.size());
}

TEST_F(SandboxTreeTest, DanglingBootLinkAndPlainFiles) {
    // With false the link's target is not created. stat follows the link and fails with ENOENT,
    // where lstat would succeed.
    sandbox().boot_device("/dev/block/platform/soc/nowhere.ufshc", false);
    struct stat st;
    EXPECT_EQ(stat("/dev/block/bootdevice", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // No directory is made beforehand, so write_file has to create /dev/some/dir itself.
    sandbox().write_file("/dev/some/dir/file", "x");
    EXPECT_EQ(slurp("/dev/some/dir/file"), "x");
    sandbox().remove("/dev/some/dir/file");
    EXPECT_FALSE(exists("/dev/some/dir/file"));
}

TEST_F(SandboxTreeTest, BoundNodesWorkAndMachineDevIsHidden) {
    const gptl::UniqueFd z(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(z.ok());
    // Starts non-zero, so the zeros compared below can only have come from the read.
    char buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(read(z.get(), buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "\0\0\0\0", 4), 0);
    const gptl::UniqueFd n(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(write(n.get(), "x", 1), 1);
    const gptl::UniqueFd u(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(read(u.get(), buf, 4), 4);
    EXPECT_FALSE(exists("/dev/loop-control"));
    EXPECT_FALSE(exists("/dev/vda"));
}

TEST_F(SandboxTreeTest, MountsStayInsideTheNamespace) {
    std::string mine = slurp("/proc/self/mountinfo");
    // The spaces on both sides tie the match to a whole field of mountinfo, here the mount point.
    // The next patterns likewise span neighbouring fields: mount point and options, then type and
    // source.
    EXPECT_NE(mine.find(" /sys/block "), std::string::npos);
    EXPECT_NE(mine.find(" /dev rw,nosuid"), std::string::npos);
    EXPECT_NE(mine.find(" - tmpfs gptl-dev "), std::string::npos);
    // pid 1 lives in the machine's namespace (readable as root only).
    std::string machine = slurp("/proc/1/mountinfo");
    if (machine.empty()) GTEST_SKIP() << "cannot read the machine's mount table";
    // The sandbox's tmpfs mounts by their source names; a checkout whose
    // path holds "gptl-" is no sign of a leak.
    EXPECT_EQ(machine.find(" - tmpfs gptl-"), std::string::npos);
    EXPECT_EQ(machine.find(" /sys/block "), std::string::npos);
    EXPECT_EQ(machine.find(gptl::test::image_dir()), std::string::npos);
}

struct DiskParam {
    uint32_t sector_size;
};

class SandboxDiskTest : public gptl::test::SandboxTest,
                        public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SandboxDiskTest, LoopDiskBehavesLikeABlockDevice) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const uint32_t ss = GetParam();
    Disk &d = sandbox().add_disk("sda", ss, 64 * ss);
    sandbox().block_node(d);
    struct stat st;
    ASSERT_EQ(stat("/dev/block/sda", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, d.rdev());
    // Ties the node to this disk's own image, beyond merely being some block device with the right
    // number.
    EXPECT_EQ(loop_backing(d.loop_name()), d.image_path() + "\n");
    const gptl::UniqueFd fd(open("/dev/block/sda", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    int bs = 0;
    uint64_t size = 0;
    EXPECT_EQ(ioctl(fd.get(), BLKSSZGET, &bs), 0);
    EXPECT_EQ(static_cast<uint32_t>(bs), ss);
    EXPECT_EQ(ioctl(fd.get(), BLKGETSIZE64, &size), 0);
    EXPECT_EQ(size, 64ull * ss);
    // Positioning beyond the end fails; a read across the end comes back short.
    EXPECT_EQ(lseek(fd.get(), static_cast<off_t>(65ull * ss), SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    std::vector<uint8_t> buf(2 * ss);
    // Two sectors are asked for from sector 63, the last of 64, so only one sector's bytes come
    // back.
    EXPECT_EQ(pread(fd.get(), buf.data(), buf.size(), 63ll * ss), static_cast<ssize_t>(ss));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ss), std::vector<uint8_t>(ss, 0xcc));
}

TEST_P(SandboxDiskTest, DiskAccessAgreesWithTheBlockNode) {
    // There is no GPTL_REQUIRE_BLOCK_DEVICE here: the test makes no block-device ioctl and relies
    // only on reads and writes at offsets.
    const uint32_t ss = GetParam();
    Disk &d = sandbox().add_disk("sdb", ss, 32 * ss);
    sandbox().block_node(d);
    EXPECT_EQ(d.sectors(), 32u);
    EXPECT_EQ(d.read(0, 32 * ss), std::vector<uint8_t>(32 * ss, 0xcc));

    std::vector<uint8_t> via_node(ss, 0x11);
    gptl::UniqueFd fd(open("/dev/block/sdb", O_RDWR | O_SYNC | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << strerror(errno);
    ASSERT_EQ(pwrite(fd.get(), via_node.data(), ss, 4ll * ss), static_cast<ssize_t>(ss));
    EXPECT_EQ(d.read_sectors(4, 1), via_node);
    // flush comes before read_image so that the bytes written through the node have reached the
    // image file being compared.
    d.flush();
    EXPECT_EQ(d.read_image(4ull * ss, ss), via_node);

    std::vector<uint8_t> via_disk(ss, 0x22);
    // Now the other direction: written through the Disk and read back through the descriptor that
    // was opened before the write.
    d.write_sectors(6, via_disk);
    std::vector<uint8_t> got(ss);
    ASSERT_EQ(pread(fd.get(), got.data(), ss, 6ll * ss), static_cast<ssize_t>(ss));
    EXPECT_EQ(got, via_disk);
    fd.reset();

    d.fill(0x5a);
    EXPECT_EQ(d.read_sectors(0, 32), std::vector<uint8_t>(32 * ss, 0x5a));
    EXPECT_EQ(d.read_image(0, 32 * ss), std::vector<uint8_t>(32 * ss, 0x5a));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, SandboxDiskTest, ::testing::Values(512u, 4096u));

// The bsg names follow the order in which UFS disks are added, 0:0:0:0 and then 0:0:0:1.
// References returned earlier must stay valid as disks are added: u and u2 are used after the last
// one.
TEST_F(SandboxTreeTest, OneCallUfsAndEmmcDisks) {
    Disk &u = sandbox().add_ufs_disk("sda", 1 << 20);
    Disk &u2 = sandbox().add_ufs_disk("sdb", 1 << 20);
    Disk &e = sandbox().add_emmc_disk("mmcblk0", 1 << 20);
    EXPECT_EQ(u.sector_size(), 4096u);
    EXPECT_EQ(e.sector_size(), 512u);
    EXPECT_TRUE(exists("/sys/block/sda/device/bsg/0:0:0:0"));
    EXPECT_TRUE(exists("/sys/block/sdb/device/bsg/0:0:0:1"));
    EXPECT_TRUE(exists("/dev/0:0:0:0"));
    EXPECT_TRUE(exists("/dev/block/sda"));
    EXPECT_TRUE(exists("/dev/block/sdb"));
    EXPECT_TRUE(exists("/dev/block/mmcblk0"));
    EXPECT_FALSE(exists("/sys/block/sda/device/type"));
    EXPECT_EQ(slurp("/sys/block/mmcblk0/device/type"), "MMC\n");
    // Only the UFS disks have an emulated node; the eMMC disk adds none.
    EXPECT_EQ(sandbox().emulated_nodes(),
              (std::vector<std::string>{"/dev/0:0:0:0", "/dev/0:0:0:1"}));
    EXPECT_EQ(&sandbox().disk("sdb"), &u2);
    EXPECT_THROW(sandbox().disk("sdz"), std::invalid_argument);
}

TEST_F(SandboxTreeTest, NodevNodesRefuseToOpen) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().add_ufs_disk("sda", 1 << 20);
    sandbox().make_nodev("/dev/block/sda");
    sandbox().make_nodev("/dev/0:0:0:0");
    // Cleared before each open, so that a value left from an earlier call cannot pass for EACCES.
    errno = 0;
    EXPECT_EQ(open("/dev/block/sda", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(open("/dev/0:0:0:0", O_RDWR | O_SYNC | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    // stat still works: it is the open that is refused.
    struct stat st;
    EXPECT_EQ(stat("/dev/block/sda", &st), 0);
}

// Teardown outside a fixture, so the test can look afterwards.
TEST(SandboxTeardown, DetachesLoopsUnmountsAndUnregisters) {
    if (!gptl::test::in_private_namespace()) GTEST_SKIP() << "no private mount namespace";
    std::string loop, image;
    {
        // The inner block runs the destructor before the checks. The names are copied out first,
        // as the Disk is gone afterwards.
        Sandbox sb;
        Disk &d = sb.add_ufs_disk("sda", 1 << 20);
        loop = d.loop_name();
        image = d.image_path();
        EXPECT_TRUE(exists(image));
    }
    EXPECT_FALSE(exists(image));
    // The name is empty when the disk has no loop device behind it, and then there is nothing to
    // detach.
    if (!loop.empty()) {
        EXPECT_TRUE(detached(loop, image));
    }
    std::string mounts = slurp("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find("gptl-dev"), std::string::npos);
    EXPECT_EQ(mounts.find("gptl-sys"), std::string::npos);
    // With the sandbox's mounts gone the machine's own /dev and /sys/block show through again.
    // loop-control is expected only with real root.
    EXPECT_TRUE(exists("/dev/loop-control") || !gptl::test::have_real_root());
    EXPECT_TRUE(exists("/sys/block/vda") || exists("/sys/block/loop0"));
}

// These are globals because EXPECT_FATAL_FAILURE runs its statement in a separate static function,
// which cannot use the test's local variables.
std::string g_loop;
std::string g_image;

// The failing ASSERT returns from the statement's function, and that return destroys the Sandbox.
// Cleanup must therefore work without the test body reaching its end.
TEST(SandboxTeardown, CleansUpWhenAnAssertionFails) {
    if (!gptl::test::in_private_namespace()) GTEST_SKIP() << "no private mount namespace";
    // Drops the name another case may have left, so the check below cannot look at the wrong
    // device.
    g_loop.clear();
    EXPECT_FATAL_FAILURE(
        {
            Sandbox sb;
            Disk &d = sb.add_emmc_disk("mmcblk0", 1 << 20);
            g_loop = d.loop_name();
            g_image = d.image_path();
            ASSERT_TRUE(false) << "deliberate";
        },
        "deliberate");
    if (!g_loop.empty()) {
        EXPECT_TRUE(detached(g_loop, g_image));
    }
    EXPECT_EQ(slurp("/proc/self/mountinfo").find("gptl-dev"), std::string::npos);
}

// Carries the descriptor out of the block, so that it outlives the Sandbox and can be closed
// afterwards.
int g_leaked = -1;

// The open descriptor keeps the sandbox's mount busy. Teardown must report that as a non-fatal
// failure and still take the mount out of the namespace.
TEST(SandboxTeardown, ReportsABusyMountAndStillCleansUp) {
    if (!gptl::test::in_private_namespace()) GTEST_SKIP() << "no private mount namespace";
    g_loop.clear();
    EXPECT_NONFATAL_FAILURE(
        {
            Sandbox sb;
            Disk &d = sb.add_ufs_disk("sda", 1 << 20);
            g_loop = d.loop_name();
            g_image = d.image_path();
            g_leaked = open("/dev/block/sda", O_RDONLY | O_CLOEXEC);
        },
        "busy at teardown");
    ASSERT_GE(g_leaked, 0);
    // The leaked descriptor is still open here, so this shows that the mount goes away without
    // waiting for it.
    EXPECT_EQ(slurp("/proc/self/mountinfo").find("gptl-dev"), std::string::npos);
    close(g_leaked);
    // Autoclear detaches the loop device with its last descriptor.
    if (!g_loop.empty()) {
        EXPECT_TRUE(detached(g_loop, g_image));
    }
}

TEST(SandboxTeardown, EmulatorForgetsTheNodes) {
    if (!gptl::test::in_private_namespace()) GTEST_SKIP() << "no private mount namespace";
    ufs_emu::reset();
    {
        Sandbox sb;
        sb.add_ufs_disk("sda", 1 << 20);
        // The node the sandbox registered is swapped for one registered by hand under the same
        // path. Teardown must drop that one too, so the removal after the block finds nothing and
        // returns false.
        EXPECT_TRUE(ufs_emu::remove_node("/dev/0:0:0:0"));
        EXPECT_TRUE(ufs_emu::add_node("/dev/0:0:0:0", sb.disk("sda").fd(), 4096));
    }
    EXPECT_FALSE(ufs_emu::remove_node("/dev/0:0:0:0"));
}

}  // namespace
