// The guest's world for the device test: the host's manifest (manifest.h:
// what sgdisk made, which LUN is read-only, where the read error sits, the
// queue limit), the kernel's view of the disks, and the record of written
// runs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpt_listener.h"
#include "manifest.h"
#include "test_support.h"
#include "util/util.h"

namespace gptl::test::device {

using test::dir_entries;

// A sysfs attribute's first line, trailing blanks dropped.
inline std::string sysfs_line(const std::string &path) {
    std::ifstream in(path);
    std::string v;
    std::getline(in, v);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// The kernel's SCSI disks in /sys/block order (the order discovery sees).
inline std::vector<std::string> kernel_disks() {
    std::vector<std::string> out;
    for (auto &n : dir_entries("/sys/block"))
        if (n.compare(0, 2, "sd") == 0) out.push_back(n);
    return out;
}

// "H:C:T:L" of a disk's bsg device.
inline std::string bsg_entry(const std::string &disk) {
    auto e = dir_entries("/sys/block/" + disk + "/device/bsg");
    return e.size() == 1 ? e[0] : std::string();
}

inline int lun_of(const std::string &disk) {
    const std::string e = bsg_entry(disk);
    const size_t colon = e.rfind(':');
    return colon == std::string::npos ? -1 : atoi(e.c_str() + colon + 1);
}

inline std::string disk_of(int lun) {
    for (auto &n : kernel_disks())
        if (lun_of(n) == lun) return n;
    ADD_FAILURE() << "no disk for LUN " << lun;
    return "";
}

inline int disk_index(const std::vector<std::string> &order, int lun) {
    for (size_t i = 0; i < order.size(); ++i)
        if (lun_of(order[i]) == lun) return static_cast<int>(i);
    return -1;
}

inline const Part &part(const std::string &name) {
    for (const Part &p : manifest().parts)
        if (p.name == name) return p;
    throw std::runtime_error("no partition " + name + " in the manifest");
}

inline const Part &part_on(int lun) {
    for (const Part &p : manifest().parts)
        if (p.lun == lun) return p;
    throw std::runtime_error("no partition on LUN " + std::to_string(lun));
}

inline uint32_t handle(const Part &p) {
    return static_cast<uint32_t>(disk_index(kernel_disks(), p.lun)) << 16 | (p.index - 1);
}

// A fresh discovery, as at load.
inline void discover() {
    memset(&gpt, 0, sizeof gpt);
    memset(disk_array, 0, sizeof disk_array);
    test::clear_logs();
    ASSERT_EQ(gpt_init(nullptr), 0);
}

// Blocks of the disk as the medium holds them (O_DIRECT, past the page cache).
inline std::string direct_read(const std::string &disk, uint64_t lba, uint32_t count,
                               uint32_t sector = 4096) {
    const std::string path = "/dev/block/" + disk;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    const size_t len = size_t{count} * sector;
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, len) != 0) throw std::bad_alloc();
    const ssize_t n = pread(fd, buf, len, static_cast<off_t>(lba * sector));
    const int err = errno;
    close(fd);
    std::string out(static_cast<const char *>(buf), n > 0 ? static_cast<size_t>(n) : 0);
    free(buf);
    if (n != static_cast<ssize_t>(len))
        throw std::system_error(err, std::generic_category(), "O_DIRECT read of " + path);
    return out;
}

inline std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Bytes that differ with the seed and along the run (xorshift).
inline std::vector<uint8_t> pattern(uint32_t seed, size_t bytes) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// Tells the host that these bytes now lie at this byte offset of the disk
// (a LUN's number, or "sd" for the SD card).
inline void record_run(const std::string &disk, uint64_t offset, const std::vector<uint8_t> &data) {
    static int n = 0;
    const std::string dir = env_or_die("GPTL_DEVICE_RUNS");
    // The guest runs the test more than once: each process names its own.
    const std::string file = "run" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".bin";
    std::ofstream(dir + "/" + file, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::ofstream(dir + "/index", std::ios::app)
        << disk << " " << offset << " " << data.size() << " " << file << "\n";
}
inline void record_run(int lun, uint64_t offset, const std::vector<uint8_t> &data) {
    record_run(std::to_string(lun), offset, data);
}

// The line the UFS transport logs for a completed command with an error.
inline std::string sense_line(int device, int transport, int driver, int key) {
    return test::strf(
        "scsi_bsg_ioctl: Error from sg_io info (check sg info: device_status: 0x%x, "
        "transport_status: 0x%x, driver_status: 0x%x, Sense Key code: 0x%x)\n",
        device, transport, driver, key);
}

// Success iff some captured line of `tag` starts with `prefix`.
inline ::testing::AssertionResult logged_prefix(const std::string &tag, const std::string &prefix) {
    for (const auto &l : test::logs())
        if (l.tag == tag && l.text.compare(0, prefix.size(), prefix) == 0)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << tag << " line starts with '" << prefix << "'";
}

// Points /dev/block/bootdevice elsewhere for one case, then back.
class BootDeviceSwap {
  public:
    explicit BootDeviceSwap(const std::string &target) {
        char buf[256] = {};
        const ssize_t n = readlink(kLink, buf, sizeof buf - 1);
        if (n > 0) old_.assign(buf, static_cast<size_t>(n));
        relink(target);
    }
    ~BootDeviceSwap() {
        relink(old_);
        memset(&gpt, 0, sizeof gpt);
        memset(disk_array, 0, sizeof disk_array);
    }
    BootDeviceSwap(const BootDeviceSwap &) = delete;
    BootDeviceSwap &operator=(const BootDeviceSwap &) = delete;

  private:
    static constexpr const char *kLink = "/dev/block/bootdevice";
    static void relink(const std::string &target) {
        unlink(kLink);
        if (symlink(target.c_str(), kLink) != 0)
            ADD_FAILURE() << "symlink " << kLink << ": " << strerror(errno);
    }
    std::string old_;
};

}  // namespace gptl::test::device
