// The private mount namespace of a test process and the per-case sandbox:
// /dev and /sys/block of the test's own, loop-device disks, UFS emulation.
//
// Helpers that set things up throw std::runtime_error (or
// std::system_error) with the failed call and path; GoogleTest reports that
// as a failure of the case, and the RAII owners clean up on the way out.
// Teardown never throws: it reports with ADD_FAILURE. Unless a line says
// otherwise, a call is for the test's main thread.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/util.h"

namespace gptl::test {

class GptBuilder;

// Enters a private mount namespace (as root CLONE_NEWNS, otherwise
// CLONE_NEWUSER|CLONE_NEWNS mapping the caller to uid/gid 0), makes every
// mount private and mounts a tmpfs for image files. Must run before any
// thread starts; gptl_test_main calls it first thing. Returns false (with a
// message on stderr) if the namespace could not be entered; sandboxes then
// refuse to start and their cases skip. Idempotent.
bool enter_private_namespace();
// Unmounts the image tmpfs and removes its directory (main calls it at exit).
void leave_private_namespace();
// True once enter_private_namespace succeeded.
bool in_private_namespace();
// True when the process had euid 0 before entering the namespace, i.e. loop
// devices and mknod of device nodes are available.
bool have_real_root();
// The directory of the test's own tmpfs for image files ("" before entering).
const std::string &image_dir();

// Empty when real block devices (loop devices, device nodes, nodev) work,
// else the reason why not.
std::string block_device_unavailable_reason();
// Skips the current test with a clear reason when block devices are not
// available. Use in a test body or SetUp.
#define GPTL_REQUIRE_BLOCK_DEVICE()                                                 \
    do {                                                                            \
        std::string gptl_reason_ = ::gptl::test::block_device_unavailable_reason(); \
        if (!gptl_reason_.empty()) GTEST_SKIP() << gptl_reason_;                    \
    } while (0)

// An image file on the test's tmpfs, attached to a loop device with the
// chosen logical block size when root is available. Created by
// Sandbox::add_disk; lives until the sandbox is torn down. Reads and writes
// here go through the loop device (same page cache as every node of the
// device, so they see what the library wrote through /dev/block/<name> or
// the emulator) or, without root, through the image file.
class Disk {
  public:
    ~Disk();
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    const std::string &name() const { return name_; }
    const std::string &image_path() const { return image_; }
    uint32_t sector_size() const { return sector_size_; }
    uint64_t size_bytes() const { return size_; }
    uint64_t sectors() const { return size_ / sector_size_; }
    // True when backed by a loop device.
    bool is_block_device() const { return loop_index_ >= 0; }
    // The loop device number (0 without one) and its kernel name ("loop3").
    dev_t rdev() const { return rdev_; }
    std::string loop_name() const;
    // Descriptor of the device (or image), owned by the Disk; for the emulator.
    int fd() const { return loop_fd_.ok() ? loop_fd_.get() : image_fd_.get(); }

    // Read/write bytes at a byte offset; throw on a short or failed transfer.
    std::vector<uint8_t> read(uint64_t offset, size_t len) const;
    void write(uint64_t offset, const void *data, size_t len);
    void write(uint64_t offset, const std::vector<uint8_t> &data) {
        write(offset, data.data(), data.size());
    }
    std::vector<uint8_t> read_sectors(uint64_t lba, uint64_t count) const;
    void write_sectors(uint64_t lba, const std::vector<uint8_t> &data);
    // Sets every byte of the disk to `byte`.
    void fill(uint8_t byte = 0xcc);
    // Writes the GPT of `b` (MBR, header at LBA 1, and as much of the array
    // as lies on the disk; none when its offset overflows or is past the end;
    // the header wins where they overlap) and flushes.
    void write_gpt(const GptBuilder &b);
    // Makes the image file current: fsync, then drop the device's cached
    // pages (BLKFLSBUF) so later reads come from the image.
    void flush();
    // The image file's bytes (after flush()), bypassing the device.
    std::vector<uint8_t> read_image(uint64_t offset, size_t len);
    // Detaches the loop device now (the destructor does it otherwise).
    void detach();

  private:
    friend class Sandbox;
    Disk(std::string name, std::string image, uint32_t sector_size, uint64_t size);
    void attach_loop(int host_dev_fd);

    std::string name_, image_;
    uint32_t sector_size_;
    uint64_t size_;
    UniqueFd image_fd_;
    UniqueFd loop_fd_;  // while attached
    int loop_index_ = -1;
    dev_t rdev_ = 0;
};

// ---- Sandbox ----

// The per-case world: tmpfs over /dev and over /sys/block, with /dev/null,
// /dev/zero, /dev/urandom bound in and /dev/block, /dev/shm created. Calls
// below build the tree; paths are absolute. The destructor unregisters its
// emulated nodes, unmounts everything in reverse order (lazily if busy,
// reported as a failure) and detaches the loop devices. One at a time.
class Sandbox {
  public:
    // Throws if the private namespace is not active or a mount fails.
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // mkdir -p.
    void mkdir(const std::string &path);
    // Creates or replaces a file (parents created).
    void write_file(const std::string &path, std::string_view content);
    // Creates a symlink (parents created); the target is not created.
    void symlink(const std::string &target, const std::string &link);
    // Removes a file, node, link or empty directory.
    void remove(const std::string &path);

    // "/dev/block/bootdevice" -> target; the target directory is created
    // (unless create_target is false, for the dangling-link case).
    void boot_device(const std::string &target, bool create_target = true);
    static constexpr const char kUfsController[] = "/dev/block/platform/soc/1d84000.ufshc";
    static constexpr const char kEmmcController[] = "/dev/block/platform/soc/7c4000.sdhci";
    void boot_ufs() { boot_device(kUfsController); }
    void boot_emmc() { boot_device(kEmmcController); }

    // "/sys/block/<name>" with "device/" under it, and "device/type" holding
    // `type` verbatim when given (write "MMC\n" for a realistic attribute).
    void sys_block(const std::string &name, std::optional<std::string_view> type = std::nullopt);
    // "/sys/block/<disk>/device/bsg/<entry>" as a directory (as the kernel
    // shows it).
    void sys_bsg_entry(const std::string &disk, const std::string &entry);

    // A disk image of `size_bytes` (a multiple of sector_size, which is 512
    // or 4096) filled with 0xcc, attached to a loop device when root is
    // available. Does not create nodes or sysfs entries.
    Disk &add_disk(const std::string &name, uint32_t sector_size, uint64_t size_bytes);
    // "/dev/block/<name>" for the disk: a block node (mknod of the loop
    // device's number) as root, else the image file bound at that path.
    void block_node(const Disk &disk, const std::string &path = "");
    // A bsg node "/dev/<entry>" (a character node as root, else a regular
    // file); registered with the emulator when `backing` is given.
    void bsg_node(const std::string &entry, const Disk *backing = nullptr);
    // Puts the node at `path` on a nodev mount (bind onto itself, remounted
    // nodev), so opening it fails with EACCES even for root. Needs root.
    void make_nodev(const std::string &path);
    // Mounts a tmpfs at `path` (created); flags as for mount(2), e.g.
    // MS_NODEV or MS_RDONLY.
    void mount_tmpfs(const std::string &path, unsigned long flags = 0);

    // One call per UFS disk: 4096-byte loop disk, /sys/block/<name>,
    // /sys/block/<name>/device/bsg/<entry>, /dev/block/<name> and
    // /dev/<entry> registered with the emulator. Entry defaults to
    // "0:0:0:<n>" with n counting UFS disks of this sandbox.
    Disk &add_ufs_disk(const std::string &name = "sda", uint64_t size_bytes = 8u << 20,
                       std::string entry = "");
    // One call per eMMC disk: 512-byte loop disk, /sys/block/<name> with
    // device/type `type` + "\n", /dev/block/<name>.
    Disk &add_emmc_disk(const std::string &name = "mmcblk0", uint64_t size_bytes = 8u << 20,
                        std::string_view type = "MMC");

    // The disk added under this name; throws if none.
    Disk &disk(const std::string &name);
    // Paths registered with the emulator by this sandbox.
    const std::vector<std::string> &emulated_nodes() const { return emu_nodes_; }
    // Mount points of this sandbox, in mount order.
    const std::vector<std::string> &mounts() const { return mounts_; }

  private:
    void mount_at(const char *src, const std::string &dst, const char *fs, unsigned long flags,
                  const char *data);
    void teardown() noexcept;

    UniqueFd host_dev_;  // the machine's /dev, for loop devices after /dev is hidden
    std::vector<std::string> mounts_;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::vector<std::string> emu_nodes_;
    int ufs_count_ = 0;
};

// Test fixture base: a fresh Sandbox, empty log capture and emulator, and a
// zeroed registry for every case; skips the case when the namespace is not
// available.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Sandbox &sandbox() { return *sandbox_; }
    std::optional<Sandbox> sandbox_;
};

}  // namespace gptl::test
