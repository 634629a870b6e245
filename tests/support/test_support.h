// Shared test infrastructure: the private mount namespace, the per-case
// sandbox (/dev and /sys/block of the test's own, loop-device disks, UFS
// emulation), Android log capture, descriptor-leak checks, a GPT image
// builder, the registry reset, and small helpers every test folder uses
// (data patterns, printf into a string, directory order, open counting, a
// bounded gpt_close).
//
// Helpers that set things up throw std::runtime_error (or
// std::system_error) with the failed call and path; GoogleTest reports that
// as a failure of the case, and the RAII owners below clean up on the way
// out. Teardown never throws: it reports with ADD_FAILURE.
// Unless a line says otherwise, a call is for the test's main thread.
//
// A test executable: gptl_add_gtest(<target> SOURCES <files>...) in CMake
// (tests/support/CMakeLists.txt), then
//
//   class UfsTest : public gptl::test::SandboxTest {};
//   TEST_F(UfsTest, ReadsThroughBsg) {
//       sandbox().boot_ufs();                              // bootdevice -> ...ufshc
//       gptl::test::Disk &sda = sandbox().add_ufs_disk("sda", 8 << 20);
//       gptl::test::GptBuilder table(4096, sda.sectors());
//       table.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 6, 9, "esp");
//       sda.write_gpt(table);
//       gptl::test::FdLeakGuard fds;
//       ASSERT_EQ(gpt_init(nullptr), 0);
//       EXPECT_TRUE(gptl::test::logs_contain({gptl::test::gpt_debug("GPT initialization done\n")}));
//   }
//
// A derived fixture that overrides SetUp calls SandboxTest::SetUp() first
// and returns if IsSkipped().
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gptl::test {

// ---- Process: namespace and image tmpfs (set up by gptl_test_main) ----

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
#define GPTL_REQUIRE_BLOCK_DEVICE()                                                   \
    do {                                                                              \
        std::string gptl_reason_ = ::gptl::test::block_device_unavailable_reason();   \
        if (!gptl_reason_.empty()) GTEST_SKIP() << gptl_reason_;                      \
    } while (0)

// ---- Android log capture ----
// The support library defines __android_log_print; test executables export
// it, so the library (static or libgpt_listener.so) logs here instead of
// liblog. Set GPTL_TEST_LOG=1 to echo lines to stderr. Thread-safe.

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
    bool operator==(const LogLine &o) const = default;
};
// Prints a line as {prio, "tag", "text"} with \n and non-printables escaped.
std::ostream &operator<<(std::ostream &os, const LogLine &l);
void PrintTo(const LogLine &l, std::ostream *os);

// Forgets every captured line.
void clear_logs();
// All lines captured since the last clear, oldest first.
std::vector<LogLine> logs();
// The captured lines with this tag, oldest first.
std::vector<LogLine> logs_with_tag(std::string_view tag);
// Success iff the captured lines (only those with `tag`, when given) are
// exactly `expected`, in order; the failure message lists both sequences and
// marks the first difference.
::testing::AssertionResult logs_equal(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag = std::nullopt);
// Success iff the captured lines (only those with `tag`, when given) match
// `expected` in order: priority and tag equal, and the text equal except that
// "{n}" in an expected text stands for one decimal integer, optionally
// negative (an errno the test cannot know, e.g. after a short transfer).
::testing::AssertionResult logs_match(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag = std::nullopt);
// The text comparison of logs_match.
bool log_text_matches(std::string_view want, std::string_view got);
// Success iff `expected` occurs in the captured lines as a subsequence
// (in order, other lines allowed between).
::testing::AssertionResult logs_contain(const std::vector<LogLine> &expected);
// Number of captured lines equal to `line`.
size_t log_count(const LogLine &line);

// Lines of the library's "gpt" tag (transfer, discovery, lookup, partition
// access).
inline LogLine gpt_debug(std::string text) { return {ANDROID_LOG_DEBUG, "gpt", std::move(text)}; }
inline LogLine gpt_error(std::string text) { return {ANDROID_LOG_ERROR, "gpt", std::move(text)}; }

// ---- Descriptor leaks ----

// Open descriptors of this process: fd -> link target from /proc/self/fd.
std::map<int, std::string> open_fds();

// Snapshot at construction; check() compares with the current set. The
// destructor reports leaks with ADD_FAILURE unless check() or dismiss() was
// called. A descriptor counts as leaked when it is open now and was not
// open (or pointed elsewhere) at the snapshot.
class FdLeakGuard {
  public:
    FdLeakGuard();
    ~FdLeakGuard();
    FdLeakGuard(const FdLeakGuard &) = delete;
    FdLeakGuard &operator=(const FdLeakGuard &) = delete;
    // Leaked descriptors with their targets, e.g. "5 -> /dev/block/sda".
    std::vector<std::string> leaked() const;
    // Success iff nothing leaked; the message names each leaked descriptor.
    ::testing::AssertionResult check();
    // Stops the destructor from checking.
    void dismiss() { armed_ = false; }

  private:
    std::map<int, std::string> before_;
    bool armed_ = true;
};

// ---- GUIDs and GPT images ----

using Guid = std::array<uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to the 16 on-disk bytes (first
// three fields little-endian). Throws std::invalid_argument on bad text.
Guid guid(std::string_view text);
// The inverse, upper-case hex.
std::string guid_text(const uint8_t *bytes16);

// CRC32 as GPT uses it (zlib's).
uint32_t crc32(const void *data, size_t len);

struct GptEntry {
    Guid type_guid{};
    Guid unique_guid{};  // all zero is written as given (a malformed case)
    uint64_t first_lba = 0;
    uint64_t last_lba = 0;
    uint64_t attributes = 0;
    std::string name;  // ASCII, written as UTF-16LE, at most 36 characters
};

// Builds a protective MBR, a primary GPT header at LBA 1 and its entry
// array. Every header field is a public knob with a sane default; the CRCs
// are computed at write time unless overridden. No backup GPT is written.
class GptBuilder {
  public:
    // disk_sectors: size of the disk in sectors of sector_size bytes.
    GptBuilder(uint32_t sector_size, uint64_t disk_sectors);

    // Appends an entry; a zero unique GUID is replaced by a generated one
    // unless keep_zero_unique is set.
    GptBuilder &add(const GptEntry &e, bool keep_zero_unique = false);
    // Appends an entry with a generated unique GUID.
    GptBuilder &add(std::string_view type_guid, uint64_t first_lba, uint64_t last_lba,
                    std::string name = "");

    uint32_t sector_size;
    uint64_t disk_sectors;
    std::array<char, 8> signature{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    uint32_t revision = 0x00010000;
    uint32_t header_size = 92;
    uint64_t my_lba = 1;
    uint64_t alternate_lba;   // default: last sector
    uint64_t first_usable_lba;  // default: after the array
    uint64_t last_usable_lba;   // default: alternate_lba - 33 sectors' worth
    Guid disk_guid;
    uint64_t partition_entry_lba = 2;
    uint32_t num_partition_entries = 128;
    uint32_t size_of_partition_entry = 128;
    std::optional<uint32_t> header_crc;  // override of HeaderCRC32
    std::optional<uint32_t> array_crc;   // override of PartitionEntryArrayCRC32
    bool protective_mbr = true;
    std::vector<GptEntry> entries;

    // The header sector (sector_size bytes, header in the first header_size).
    std::vector<uint8_t> header_sector() const;
    // num_partition_entries slots of size_of_partition_entry bytes; entries
    // beyond the slots are dropped, slots beyond the entries are zero.
    std::vector<uint8_t> entry_array() const;
    // The 512-byte protective MBR.
    std::vector<uint8_t> mbr() const;
    // Byte offset of the entry array, if partition_entry_lba x sector_size
    // fits in 64 bits.
    std::optional<uint64_t> entry_array_offset() const;
};

// ---- Disks ----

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
    int fd() const { return fd_; }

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
    int fd_ = -1;          // loop device, or image without root
    int image_fd_ = -1;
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

    int host_dev_ = -1;  // the machine's /dev, for loop devices after /dev is hidden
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

// ---- Small helpers ----

// printf into a std::string, of any length.
__attribute__((format(printf, 1, 2))) std::string strf(const char *fmt, ...);
std::string vstrf(const char *fmt, va_list ap);

// n bytes that change from byte to byte and from one 512-byte block to the
// next; different seeds give different data, so a test sees where bytes
// landed and which write they came from.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);
// `count` sectors of `sector_size` bytes whose content follows from their
// absolute LBA: data read from a wrong sector shows.
std::vector<uint8_t> pattern_sectors(uint64_t lba, uint64_t count, uint32_t sector_size);

// Entry names of a directory in the order readdir yields them (the order the
// library's scans meet them), "." and ".." left out; empty if the directory
// cannot be opened.
std::vector<std::string> dir_entries(const std::string &path);

// Counts opens of one path (inotify IN_OPEN), to show that a node was never
// opened while it existed.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string &path);
    ~OpenWatch();
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Opens seen since the last call.
    int opens();

  private:
    int fd_ = -1;
};

// gpt_close on another thread, so that a join that never returns aborts the
// test program after 20 s instead of hanging it. Needs the library linked in.
int32_t close_bounded();

// ---- Registry ----

// Zeroes `gpt` and `disk_array` of the statically linked library (the state
// at load). A no-op when the program does not contain the registry.
void reset_registry();
// The same for a dlopen'ed libgpt_listener.so; false if the handle lacks
// the symbols.
bool reset_registry(void *dl_handle);

}  // namespace gptl::test
