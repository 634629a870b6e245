#include <fcntl.h>

#include "access/access.h"
#include "gpt_listener.h"
#include "util/util.h"

using gptl::kTagGpt;

namespace {

enum class Dir { kRead, kWrite };

// The block-device path shared by both directions: open, position once,
// transfer once, close.
int32_t block_transfer(Dir dir, const char *dev_path, void *buf, uint64_t offset,
                       uint64_t size) {
    const bool rd = dir == Dir::kRead;
    gptl::UniqueFd fd(open(dev_path, rd ? O_RDONLY : (O_RDWR | O_SYNC)));
    if (!fd.ok()) {
        int err = errno;
        __android_log_print(ANDROID_LOG_ERROR, kTagGpt, "failed to open dev %s (error no: %d)",
                            dev_path, err);
        return err;
    }
    // An offset beyond off_t turns negative and is refused like one past the end.
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        return -EINVAL;
    }
    const ssize_t ret = rd ? read(fd.get(), buf, size) : write(fd.get(), buf, size);
    if (ret < 0 || static_cast<uint64_t>(ret) != size) {
        __android_log_print(ANDROID_LOG_ERROR, kTagGpt,
                            rd ? "error reading %s, ret = %d, bytes = %u (error no: %d)"
                               : "error writing %s, ret = %d, bytes = %u (error no: %d)",
                            dev_path, static_cast<int>(ret), static_cast<unsigned>(size), errno);
        return -EIO;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTagGpt,
                        rd ? "Successfully read %d bytes from dev %s"
                           : "Successfully write %d bytes to dev %s",
                        static_cast<int>(size), dev_path);
    return 0;
}

}  // namespace

int32_t read_lba(const char *dev_path, const char *bdev_name, void *buf, uint64_t lba,
                 uint64_t size) {
    uint64_t offset;
    if (__builtin_mul_overflow(lba, static_cast<uint64_t>(gpt.sector_size), &offset)) {
        return -EINVAL;
    }
    // READ(10) carries a 32-bit LBA; anything above it goes to the block node
    // rather than being truncated onto other blocks.
    if (gpt.dev_type == GPT_DEV_UFS && lba <= UINT32_MAX) {
        int32_t ret = ufs_bsg_read(bdev_name, static_cast<uint32_t>(lba), size, buf);
        if (ret == 0) return 0;
        __android_log_print(ANDROID_LOG_ERROR, kTagGpt,
                            "%s: ufs_bsg_read failed %d, fallback to try block device",
                            "read_lba", ret);
    }
    return block_transfer(Dir::kRead, dev_path, buf, offset, size);
}

int32_t write_lba(const char *dev_path, const char *bdev_name, const void *buf, uint64_t lba,
                  uint64_t size) {
    uint64_t offset;
    if (__builtin_mul_overflow(lba, static_cast<uint64_t>(gpt.sector_size), &offset)) {
        return -EINVAL;
    }
    if (gpt.dev_type == GPT_DEV_UFS && lba <= UINT32_MAX) {
        int32_t ret = ufs_bsg_write(bdev_name, static_cast<uint32_t>(lba), size, buf);
        if (ret == 0) return 0;
        __android_log_print(ANDROID_LOG_ERROR, kTagGpt,
                            "%s: ufs_bsg_write failed %d, fallback to try block device",
                            "write_lba", ret);
    }
    // write() only reads buf; the shared helper takes a mutable pointer.
    return block_transfer(Dir::kWrite, dev_path, const_cast<void *>(buf), offset, size);
}
