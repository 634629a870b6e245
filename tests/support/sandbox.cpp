#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "gpt_builder.h"
#include "helpers.h"
#include "log_capture.h"
#include "ufs_emu.h"

namespace gptl::test {
namespace {

using gptl::UniqueFile;

// Reports errno as it stands, so code that finds a failure without a failing system call sets
// errno first, as mkdir_p does with ENOTDIR.
[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// "/dev/block/sda" gives "/dev/block"; "/dev" and a name without a slash both give "/", where the
// recursion of mkdir_p ends.
std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Creates missing parents first. A path that exists must lead to a directory, and a symlink to one
// will do, since stat follows links.
void mkdir_p(const std::string &path) {
    if (path.empty() || path == "/") return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            fail("mkdir " + path);
        }
        return;
    }
    mkdir_p(parent_of(path));
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

// Makes the file that a bind mount needs as its target. An existing file keeps its content, as
// O_TRUNC is not given.
void create_empty(const std::string &path) {
    mkdir_p(parent_of(path));
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) fail("create " + path);
}

// Continues after short writes and interrupted calls until all len bytes are written. A false
// return may leave the first part written.
bool pwrite_all(int fd, const void *data, size_t len, uint64_t off) {
    auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

bool pread_all(int fd, void *data, size_t len, uint64_t off) {
    auto *p = static_cast<uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so one is supplied for the exception that the caller
            // throws.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// Set only once a Sandbox is fully built and cleared by its destructor; a constructor that throws
// leaves it false.
bool g_sandbox_active = false;

}  // namespace

// ---- Disk ----

Disk::Disk(std::string name, std::string image, uint32_t sector_size, uint64_t size)
    : name_(std::move(name)), image_(std::move(image)), sector_size_(sector_size), size_(size) {
    // O_EXCL makes a name already in use an error, so that two disks never share an image.
    image_fd_.reset(::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!image_fd_.ok()) fail("create image " + image_);
    // Gives the image its full length without writing data; add_disk fills it afterwards.
    if (::ftruncate(image_fd_.get(), static_cast<off_t>(size_)) != 0) {
        image_fd_.reset();
        const int e = errno;
        ::unlink(image_.c_str());
        errno = e;
        fail("ftruncate " + image_);
    }
}

// The loop device lets go of the image before the image is closed and its name removed.
Disk::~Disk() {
    detach();
    image_fd_.reset();
    ::unlink(image_.c_str());
}

std::string Disk::loop_name() const {
    return loop_index_ >= 0 ? "loop" + std::to_string(loop_index_) : "";
}

// Binds the image to a free loop device with the disk's sector size. host_dev is a descriptor of
// the machine's /dev, needed because the sandbox's own /dev hides the loop nodes.
void Disk::attach_loop(int host_dev) {
    const UniqueFd ctl(::openat(host_dev, "loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl.ok()) fail("open /dev/loop-control");
    // Other processes (parallel ctest) race for the same free device.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // This only names a free device and does not reserve it. Another process may take it
        // before LOOP_CONFIGURE, which then fails with EBUSY, and the next round asks again.
        const int n = ::ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (n < 0) fail("LOOP_CTL_GET_FREE");
        const std::string node = "loop" + std::to_string(n);
        UniqueFd lfd(::openat(host_dev, node.c_str(), O_RDWR | O_CLOEXEC));
        if (!lfd.ok() && errno == ENOENT) {
            // No node in the machine's /dev: make one from sysfs's numbers.
            unsigned maj = 0, min = 0;
            const std::string sys = "/sys/devices/virtual/block/" + node + "/dev";
            if (const UniqueFile f(fopen(sys.c_str(), "re")); f.ok()) {
                if (fscanf(f.get(), "%u:%u", &maj, &min) != 2) maj = 0;
            }
            const std::string tmp = image_dir() + "/." + node;
            // The node is made in the image tmpfs, which is not mounted nodev, so it can be opened
            // there. Its name can go at once, since the descriptor keeps the device open.
            if (maj != 0 && ::mknod(tmp.c_str(), S_IFBLK | 0600, makedev(maj, min)) == 0) {
                lfd.reset(::open(tmp.c_str(), O_RDWR | O_CLOEXEC));
                ::unlink(tmp.c_str());
            }
        }
        if (!lfd.ok()) fail("open /dev/" + node);
        loop_config cfg{};
        cfg.fd = static_cast<uint32_t>(image_fd_.get());
        cfg.block_size = sector_size_;
        // Autoclear: the kernel detaches the device when its last descriptor
        // closes, so even a crashed test leaves no loop device behind.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                 image_.c_str());
        // Sets the backing file, block size and flags in one step, so the device is never visible
        // with the image but the wrong sector size.
        if (::ioctl(lfd.get(), LOOP_CONFIGURE, &cfg) == 0) {
            struct stat st;
            int bs = 0;
            // Asks the device for its sector size rather than relying on the request, as tests
            // depend on 512 and 4096 being real.
            if (::fstat(lfd.get(), &st) != 0 || ::ioctl(lfd.get(), BLKSSZGET, &bs) != 0 ||
                static_cast<uint32_t>(bs) != sector_size_) {
                const int e = errno;
                ::ioctl(lfd.get(), LOOP_CLR_FD, 0);
                errno = e ? e : EINVAL;
                fail("loop device " + node + " has the wrong block size");
            }
            // The descriptor has to stay open for as long as the disk is in use, because autoclear
            // would detach the device at its last close. The device number is kept for block_node,
            // which makes nodes from it.
            loop_fd_ = std::move(lfd);
            loop_index_ = n;
            rdev_ = st.st_rdev;
            return;
        }
        if (errno != EBUSY) fail("LOOP_CONFIGURE " + node);
    }
    errno = EBUSY;
    fail("no free loop device");
}

// Does nothing for a disk without a loop device, so it may be called repeatedly.
void Disk::detach() {
    if (loop_index_ < 0) return;
    ::ioctl(loop_fd_.get(), LOOP_CLR_FD, 0);
    loop_fd_.reset();
    loop_index_ = -1;
    rdev_ = 0;
}

// Returns exactly len bytes or throws; a range that runs past the end fails with EIO.
std::vector<uint8_t> Disk::read(uint64_t offset, size_t len) const {
    std::vector<uint8_t> out(len);
    if (!pread_all(fd(), out.data(), len, offset))
        fail("read " + name_ + " at " + std::to_string(offset));
    return out;
}

void Disk::write(uint64_t offset, const void *data, size_t len) {
    if (!pwrite_all(fd(), data, len, offset))
        fail("write " + name_ + " at " + std::to_string(offset));
}

// The LBA counts in the disk's own sectors: LBA 2 is byte 1024 with 512-byte sectors and byte 8192
// with 4096-byte ones.
std::vector<uint8_t> Disk::read_sectors(uint64_t lba, uint64_t count) const {
    return read(lba * sector_size_, static_cast<size_t>(count * sector_size_));
}

void Disk::write_sectors(uint64_t lba, const std::vector<uint8_t> &data) {
    if (data.size() % sector_size_ != 0) throw std::invalid_argument("not whole sectors");
    write(lba * sector_size_, data.data(), data.size());
}

void Disk::fill(uint8_t byte) {
    std::vector<uint8_t> chunk(1u << 20, byte);
    for (uint64_t off = 0; off < size_; off += chunk.size())
        write(off, chunk.data(),
              static_cast<size_t>(std::min<uint64_t>(chunk.size(), size_ - off)));
    flush();
}

void Disk::write_gpt(const GptBuilder &b) {
    write(0, b.mbr());
    std::vector<uint8_t> array = b.entry_array();
    std::optional<uint64_t> off = b.entry_array_offset();
    if (off && *off < size_ && !array.empty())
        write(*off, array.data(),
              static_cast<size_t>(std::min<uint64_t>(array.size(), size_ - *off)));
    write(uint64_t{1} * sector_size_, b.header_sector());
    flush();
}

void Disk::flush() {
    if (::fsync(fd()) != 0) fail("fsync " + name_);
    // fsync has written the data out; this also drops the block device's cached pages, so that
    // later reads come from the image.
    if (loop_index_ >= 0 && ::ioctl(fd(), BLKFLSBUF, 0) != 0) fail("BLKFLSBUF " + name_);
}

// Reads through the image's own descriptor and not the loop device, which shows what has reached
// the backing file.
std::vector<uint8_t> Disk::read_image(uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    if (!pread_all(image_fd_.get(), out.data(), len, offset)) fail("read image " + image_);
    return out;
}

// ---- Sandbox ----

Sandbox::Sandbox() {
    if (!in_private_namespace())
        throw std::runtime_error("Sandbox: no private mount namespace; link gptl_test_main");
    if (g_sandbox_active) throw std::logic_error("Sandbox: one at a time");
    try {
        host_dev_.reset(::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!host_dev_.ok()) fail("open /dev");
        static const char *const kKeep[] = {"null", "zero", "urandom"};
        UniqueFd keep[3];
        for (int i = 0; i < 3; ++i) {
            keep[i].reset(::openat(host_dev_.get(), kKeep[i], O_PATH | O_CLOEXEC));
            if (!keep[i].ok()) fail(std::string("open /dev/") + kKeep[i]);
        }
        mount_at("gptl-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
        for (int i = 0; i < 3; ++i) {
            std::string dst = std::string("/dev/") + kKeep[i];
            create_empty(dst);
            std::string src = "/proc/self/fd/" + std::to_string(keep[i].get());
            mount_at(src.c_str(), dst, nullptr, MS_BIND, nullptr);
            keep[i].reset();
        }
        mkdir_p("/dev/block");
        mkdir_p("/dev/shm");
        // What shells and child processes expect besides the three nodes.
        symlink("/proc/self/fd", "/dev/fd");
        symlink("/proc/self/fd/0", "/dev/stdin");
        symlink("/proc/self/fd/1", "/dev/stdout");
        symlink("/proc/self/fd/2", "/dev/stderr");
        ::chmod("/dev/shm", 01777);
        mount_at("gptl-sys", "/sys/block", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    } catch (...) {
        teardown();
        throw;
    }
    g_sandbox_active = true;
}

Sandbox::~Sandbox() {
    teardown();
    g_sandbox_active = false;
}

// Also runs on a half-built sandbox, so it relies only on what the lists hold. It reports failures
// to the running test and carries on, to undo as much as it can.
void Sandbox::teardown() noexcept {
    for (auto &n : emu_nodes_) ufs_emu::remove_node(n.c_str());
    emu_nodes_.clear();
    // Newest first: mounts on files under /dev must go before the tmpfs that carries them.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        if (::umount2(it->c_str(), 0) == 0) continue;
        int e = errno;
        // A lazy detach clears the path for the next sandbox, but the test still fails, as a busy
        // mount points to a leaked descriptor.
        if (e == EBUSY && ::umount2(it->c_str(), MNT_DETACH) == 0) {
            ADD_FAILURE() << "Sandbox: " << *it << " was busy at teardown (a descriptor left "
                          << "open?); detached lazily";
            continue;
        }
        ADD_FAILURE() << "Sandbox: umount " << *it << ": " << strerror(e);
    }
    mounts_.clear();
    // The disks go after the emulated nodes and mounts that refer to their descriptors and images.
    disks_.clear();
    host_dev_.reset();
}

void Sandbox::mount_at(const char *src, const std::string &dst, const char *fs, unsigned long flags,
                       const char *data) {
    if (::mount(src, dst.c_str(), fs, flags, data) != 0) fail("mount " + dst);
    mounts_.push_back(dst);
}

void Sandbox::mkdir(const std::string &path) { mkdir_p(path); }

// Creates missing parent directories and replaces the content of an existing file; empty content
// leaves an empty file.
void Sandbox::write_file(const std::string &path, std::string_view content) {
    mkdir_p(parent_of(path));
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) fail("create " + path);
    if (!content.empty() && !pwrite_all(fd.get(), content.data(), content.size(), 0)) {
        fail("write " + path);
    }
}

void Sandbox::symlink(const std::string &target, const std::string &link) {
    mkdir_p(parent_of(link));
    if (::symlink(target.c_str(), link.c_str()) != 0) fail("symlink " + link);
}

void Sandbox::remove(const std::string &path) {
    if (::remove(path.c_str()) != 0) fail("remove " + path);
}

// With create_target false the link may dangle, since symlink does not check that its target
// exists.
void Sandbox::boot_device(const std::string &target, bool create_target) {
    if (create_target) mkdir_p(target);
    symlink(target, "/dev/block/bootdevice");
}

// Without a type the device directory exists but holds no type file, which is how add_ufs_disk
// sets up its disks.
void Sandbox::sys_block(const std::string &name, std::optional<std::string_view> type) {
    mkdir_p("/sys/block/" + name + "/device");
    if (type) write_file("/sys/block/" + name + "/device/type", *type);
}

void Sandbox::sys_bsg_entry(const std::string &disk, const std::string &entry) {
    mkdir_p("/sys/block/" + disk + "/device/bsg/" + entry);
}

Disk &Sandbox::add_disk(const std::string &name, uint32_t sector_size, uint64_t size_bytes) {
    if ((sector_size != 512 && sector_size != 4096) || size_bytes == 0 ||
        size_bytes % sector_size != 0)
        throw std::invalid_argument("add_disk: size must be whole 512- or 4096-byte sectors");
    std::string image = image_dir() + "/" + name + "-" + std::to_string(disks_.size()) + ".img";
    std::unique_ptr<Disk> d(new Disk(name, image, sector_size, size_bytes));
    d->fill(0xcc);
    if (block_device_unavailable_reason().empty()) d->attach_loop(host_dev_.get());
    disks_.push_back(std::move(d));
    return *disks_.back();
}

// An empty path means /dev/block/ plus the disk's name. One disk may be given several nodes.
void Sandbox::block_node(const Disk &disk, const std::string &path_in) {
    std::string path = path_in.empty() ? "/dev/block/" + disk.name() : path_in;
    mkdir_p(parent_of(path));
    if (disk.is_block_device()) {
        if (::mknod(path.c_str(), S_IFBLK | 0600, disk.rdev()) != 0) fail("mknod " + path);
        return;
    }
    create_empty(path);
    // Without a loop device the image is bound over an empty file, so opening the path reaches the
    // disk's bytes, but as a regular file.
    mount_at(disk.image_path().c_str(), path, nullptr, MS_BIND, nullptr);
}

void Sandbox::bsg_node(const std::string &entry, const Disk *backing) {
    std::string path = "/dev/" + entry;
    mkdir_p(parent_of(path));
    if (have_real_root()) {
        // A character node like the real one; its device is /dev/null's,
        // which only matters if something reads it instead of using SG_IO.
        if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) fail("mknod " + path);
    } else {
        create_empty(path);
    }
    // Without a backing disk the node exists but is not registered with the emulation.
    if (backing != nullptr) {
        if (!ufs_emu::add_node(path.c_str(), backing->fd(), backing->sector_size()))
            fail("ufs_emu::add_node " + path);
        emu_nodes_.push_back(path);
    }
}

// nodev belongs to a mount and not to a directory, so the path is first bound onto itself to get a
// mount of its own; the remount then changes the flags of that mount alone.
void Sandbox::make_nodev(const std::string &path) {
    if (!have_real_root()) {
        errno = EPERM;
        fail("make_nodev " + path + " (needs root)");
    }
    mount_at(path.c_str(), path, nullptr, MS_BIND, nullptr);
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NODEV, nullptr) != 0)
        fail("remount nodev " + path);
}

void Sandbox::mount_tmpfs(const std::string &path, unsigned long flags) {
    mkdir_p(path);
    mount_at("gptl-tmp", path, "tmpfs", flags, "mode=0755");
}

Disk &Sandbox::add_ufs_disk(const std::string &name, uint64_t size_bytes, std::string entry) {
    if (entry.empty()) entry = "0:0:0:" + std::to_string(ufs_count_);
    // The count moves on for a named entry too, so default entry names follow the number of UFS
    // disks added, not the number of defaults used.
    ++ufs_count_;
    // Always 4096-byte sectors, so size_bytes must be a multiple of 4096 or add_disk throws;
    // add_emmc_disk does the same with 512.
    Disk &d = add_disk(name, 4096, size_bytes);
    sys_block(name);
    sys_bsg_entry(name, entry);
    block_node(d);
    bsg_node(entry, &d);
    return d;
}

Disk &Sandbox::add_emmc_disk(const std::string &name, uint64_t size_bytes, std::string_view type) {
    Disk &d = add_disk(name, 512, size_bytes);
    // The newline is added because sysfs attributes end in one: type "MMC" is stored as "MMC\n".
    sys_block(name, std::string(type) + "\n");
    block_node(d);
    return d;
}

// Returns the first disk added under that name and throws when there is none.
Disk &Sandbox::disk(const std::string &name) {
    for (auto &d : disks_)
        if (d->name() == name) return *d;
    throw std::invalid_argument("no disk " + name);
}

// ---- SandboxTest ----

void SandboxTest::SetUp() {
    // The skip returns from SetUp before anything is touched; TearDown still runs and finds no
    // sandbox to destroy.
    if (!in_private_namespace()) GTEST_SKIP() << "no private mount namespace";
    ufs_emu::reset();
    clear_logs();
    reset_registry();
    // Built last, after the emulation, the captured log and the registry have been cleared of the
    // previous test's state.
    sandbox_.emplace();
}

void SandboxTest::TearDown() {
    // The sandbox goes first, as its teardown still removes its own nodes from the emulation.
    sandbox_.reset();
    ufs_emu::reset();
}

}  // namespace gptl::test
