// Fixture and helpers for the UFS transport tests: a UFS disk on a loop
// device behind the emulator, sparse image files for LBAs no loop disk
// reaches, guarded buffers.
#pragma once

#include <fcntl.h>
#include <linux/bsg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <android/log.h>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"
#include "util/util.h"

namespace gptl::test::ufs_bsg {

using gptl::test::LogLine;

inline constexpr char kTag[] = "gpt_ufs_bsg";
inline constexpr uint32_t kBs = 4096;
inline constexpr uint64_t kDiskBytes = 8u << 20;  // sda: 2048 sectors
inline constexpr char kSep[] = "----------------------------------------------------\n";

inline LogLine err(std::string text) { return {ANDROID_LOG_ERROR, kTag, std::move(text)}; }
inline LogLine dbg(std::string text) { return {ANDROID_LOG_DEBUG, kTag, std::move(text)}; }

using gptl::test::dir_entries;
using gptl::test::logs_match;
using gptl::test::pattern;

// Replaces every "{key}" in s.
inline std::string subst(std::string s, const std::string &key, const std::string &value) {
    const std::string k = "{" + key + "}";
    for (size_t p = s.find(k); p != std::string::npos; p = s.find(k, p + value.size()))
        s.replace(p, k.size(), value);
    return s;
}

// A byte buffer with guard zones on both sides, all of one fill byte.
class GuardedBuf {
  public:
    static constexpr size_t kGuard = 64;
    explicit GuardedBuf(size_t n, uint8_t fill = 0x5a)
        : n_(n), fill_(fill), mem_(n + 2 * kGuard, fill) {}
    uint8_t *data() { return mem_.data() + kGuard; }
    size_t size() const { return n_; }
    std::vector<uint8_t> bytes(size_t from, size_t len) const {
        return {mem_.begin() + kGuard + from, mem_.begin() + kGuard + from + len};
    }
    // Both guard zones and [from, size) still hold the fill byte.
    ::testing::AssertionResult untouched_from(size_t from) const {
        for (size_t i = 0; i < mem_.size(); ++i) {
            bool inside = i >= kGuard + from && i < kGuard + n_;
            bool guard = i < kGuard || i >= kGuard + n_;
            if ((inside || guard) && mem_[i] != fill_)
                return ::testing::AssertionFailure()
                       << "byte " << static_cast<long>(i) - static_cast<long>(kGuard)
                       << " (relative to buf) changed to 0x" << std::hex << int{mem_[i]};
        }
        return ::testing::AssertionSuccess();
    }

  private:
    size_t n_;
    uint8_t fill_;
    std::vector<uint8_t> mem_;
};

// An address range that faults on any access: for requests the code must
// refuse before touching the buffer.
class NoAccessRegion {
  public:
    explicit NoAccessRegion(size_t len) : len_(len) {
        p_ = mmap(nullptr, len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p_ == MAP_FAILED) p_ = nullptr;
    }
    ~NoAccessRegion() {
        if (p_ != nullptr) munmap(p_, len_);
    }
    NoAccessRegion(const NoAccessRegion &) = delete;
    NoAccessRegion &operator=(const NoAccessRegion &) = delete;
    void *get() const { return p_; }

  private:
    size_t len_;
    void *p_;
};

// Every field of a header as the library must submit it: the listed fields
// set, everything else 0. Pointers are checked by the caller.
inline void expect_header(const sg_io_v4 &h, bool data_in, uint32_t len) {
    sg_io_v4 want;
    memset(&want, 0, sizeof want);
    want.guard = 'Q';
    want.request_len = 10;
    want.request = h.request;
    want.max_response_len = 96;
    want.response = h.response;
    if (data_in) {
        want.din_xfer_len = len;
        want.din_xferp = h.din_xferp;
    } else {
        want.dout_xfer_len = len;
        want.dout_xferp = h.dout_xferp;
    }
    EXPECT_EQ(h.guard, want.guard);
    EXPECT_EQ(h.protocol, 0u);
    EXPECT_EQ(h.subprotocol, 0u);
    EXPECT_EQ(h.request_len, 10u);
    EXPECT_EQ(h.max_response_len, 96u);
    EXPECT_EQ(h.timeout, 0u);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.din_xfer_len, want.din_xfer_len);
    EXPECT_EQ(h.dout_xfer_len, want.dout_xfer_len);
    EXPECT_NE(h.request, 0u);
    EXPECT_NE(h.response, 0u);
    EXPECT_NE(h.response, h.request);
    // The pair of the other direction and every unlisted field stay 0.
    EXPECT_EQ(data_in ? h.dout_xferp : h.din_xferp, 0u);
    EXPECT_EQ(memcmp(&h, &want, sizeof h), 0) << "a field outside the listed ones is set";
}

// The emulator's CDB builder, as the vector that last_cdb() and commands() hold.
inline std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t n) {
    const auto c = ufs_emu::rw10(op, lba, n);
    return {c.begin(), c.end()};
}

// A UFS disk "sda" (4096-byte loop disk, bsg entry 0:0:0:0 on the emulator)
// and the registry's sector size set as discovery would.
class UfsBsgTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        gpt.sector_size = kBs;
        disk_ = &sandbox().add_ufs_disk("sda", kDiskBytes);
    }
    void TearDown() override {
        for (auto &[fd, path] : sparse_) {
            fd.reset();
            unlink(path.c_str());
        }
        sparse_.clear();
        SandboxTest::TearDown();
    }

    // A disk `name` whose bsg node /dev/<entry> the emulator backs with a
    // sparse image of `blocks` blocks of `bs` bytes. Returns the image's
    // descriptor, for pread/pwrite of the bytes the device holds.
    int add_sparse_disk(const std::string &name, const std::string &entry, uint32_t bs,
                        uint64_t blocks) {
        std::string image =
            gptl::test::image_dir() + "/sparse-" + std::to_string(sparse_.size()) + ".img";
        const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("create " + image + ": " + strerror(errno));
        sparse_.emplace_back(gptl::UniqueFd(fd), image);
        if (ftruncate(fd, static_cast<off_t>(blocks * bs)) != 0)
            throw std::runtime_error("ftruncate " + image + ": " + strerror(errno));
        sandbox().sys_block(name);
        sandbox().sys_bsg_entry(name, entry);
        sandbox().bsg_node(entry);
        if (!ufs_emu::add_node(("/dev/" + entry).c_str(), fd, bs))
            throw std::runtime_error("ufs_emu::add_node /dev/" + entry);
        return fd;
    }

    std::vector<uint8_t> node_read(uint64_t off, size_t len) {
        std::vector<uint8_t> v(len);
        const gptl::UniqueFd fd(open("/dev/block/sda", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.ok()) << strerror(errno);
        if (!fd.ok()) return {};
        EXPECT_EQ(pread(fd.get(), v.data(), len, static_cast<off_t>(off)),
                  static_cast<ssize_t>(len));
        return v;
    }
    void node_write(uint64_t off, const std::vector<uint8_t> &data) {
        const gptl::UniqueFd fd(open("/dev/block/sda", O_RDWR | O_SYNC | O_CLOEXEC));
        ASSERT_TRUE(fd.ok()) << strerror(errno);
        EXPECT_EQ(pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(off)),
                  static_cast<ssize_t>(data.size()));
    }

    gptl::test::Disk *disk_ = nullptr;
    std::vector<std::pair<gptl::UniqueFd, std::string>> sparse_;
};

}  // namespace gptl::test::ufs_bsg
