#include "transfer/transfer.h"

#include <fcntl.h>
#include <sys/types.h>

#include "gpt_listener.h"
#include "ufs_bsg/ufs_bsg.h"
#include "util/log.h"
#include "util/util.h"

using gptl::Direction;

// Block-node offsets reach past 4 GiB: with a narrower off_t they would wrap
// onto low blocks, the GPT among them.
static_assert(sizeof(off_t) >= 8, "off_t must be 64 bits wide: build for a 64-bit ABI");
// A 64-bit off_t alone lets a 32-bit ABI through (_FILE_OFFSET_BITS=64),
// where a 32-bit size_t wraps the bounce size of a large read and the reads
// that follow overrun the heap.
static_assert(sizeof(void *) == 8 && sizeof(size_t) == 8,
              "pointers and size_t must be 64 bits wide: build for a 64-bit ABI");

namespace {

// SG_IO moves data past the block node's page cache, which the kernel keeps
// while anyone holds the disk open (a mounted partition does): on a UFS boot
// device drop the cached pages of the run, whole pages around it, so that the
// transfer meets the medium. Advisory; the transfer goes ahead if the kernel
// declines. Where SG_IO is never used (eMMC) the cache is coherent and kept.
void drop_cached(int fd, uint64_t offset, uint64_t size) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || size == 0) return;
    const auto p = static_cast<uint64_t>(page);
    const uint64_t start = offset / p * p;
    uint64_t end;
    if (__builtin_add_overflow(offset, size, &end) || end > static_cast<uint64_t>(INT64_MAX) - p) {
        return;
    }
    end = (end + p - 1) / p * p;
    posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(end - start),
                  POSIX_FADV_DONTNEED);
}

// The block-device path shared by both directions: open, position once,
// transfer once, close.
int32_t block_transfer(Direction dir, const char *dev_path, void *buf, uint64_t offset,
                       uint64_t size, bool beside_sg_io) {
    const bool rd = dir == Direction::kRead;
    gptl::UniqueFd fd(open(dev_path, rd ? O_RDONLY : (O_RDWR | O_SYNC)));
    if (!fd.ok()) {
        int err = errno;
        GPT_LOGE("failed to open dev %s (error no: %d)", dev_path, err);
        // Positive: the interface passes a failed open's errno up unchanged,
        // and discovery tells EPERM and EACCES apart by it.
        return err;
    }
    // An offset beyond off_t turns negative and is refused like one past the end.
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        return -EINVAL;
    }
    if (beside_sg_io) drop_cached(fd.get(), offset, size);
    const ssize_t ret = rd ? read(fd.get(), buf, size) : write(fd.get(), buf, size);
    if (ret < 0 || static_cast<uint64_t>(ret) != size) {
        GPT_LOGE(rd ? "error reading %s, ret = %d, bytes = %u (error no: %d)"
                    : "error writing %s, ret = %d, bytes = %u (error no: %d)",
                 dev_path, static_cast<int>(ret), static_cast<unsigned>(size), errno);
        return -EIO;
    }
    // "Successfully write": the system's own text, as in ufs_bsg/.
    GPT_LOGD(
        rd ? "Successfully read %d bytes from dev %s" : "Successfully write %d bytes to dev %s",
        static_cast<int>(size), dev_path);
    return 0;
}

}  // namespace

void gptl::block_node_path(char (&out)[kNodePathSize], const char *disk_name) {
    concat_cut(out, sizeof out, {kBlockNodeDir, disk_name});
}

// Both directions: the offset test, the UFS transport first on a UFS boot
// device, the block node otherwise and as fallback.
int32_t gptl::transfer_lba(Direction dir, const char *dev_path, const char *bdev_name, void *buf,
                           uint64_t lba, uint64_t size, uint32_t sector_size, int32_t dev_type) {
    uint64_t offset;
    if (__builtin_mul_overflow(lba, static_cast<uint64_t>(sector_size), &offset)) {
        return -EINVAL;
    }
    const bool ufs = dev_type == GPT_DEV_UFS;
    // READ(10)/WRITE(10) carry a 32-bit LBA; anything above it goes to the
    // block node rather than being truncated onto other blocks.
    if (ufs && lba <= UINT32_MAX) {
        const bool rd = dir == Direction::kRead;
        const int32_t ret =
            ufs_transfer(dir, bdev_name, static_cast<uint32_t>(lba), size, buf, sector_size);
        if (ret == 0) return 0;
        // read_lba and write_lba, by the system's names for the two
        // directions (the library has no write_lba): its own text.
        GPT_LOGE(rd ? "%s: ufs_bsg_read failed %d, fallback to try block device"
                    : "%s: ufs_bsg_write failed %d, fallback to try block device",
                 rd ? "read_lba" : "write_lba", ret);
    }
    return block_transfer(dir, dev_path, buf, offset, size, ufs);
}
