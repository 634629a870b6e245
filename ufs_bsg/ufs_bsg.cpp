#include "ufs_bsg/ufs_bsg.h"

#include <fcntl.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "gpt_listener.h"
#include "util/log.h"
#include "util/node_paths.h"
#include "util/util.h"

using gptl::bdev_to_bsg_dev;
using gptl::Direction;
using gptl::kMaxSectorsPerCommand;
using gptl::scsi_bsg_ioctl;

namespace {

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kFua = 0x08;
constexpr uint32_t kSenseLen = 96;
// The direction integers of scsi_bsg_ioctl.
constexpr int kDirIn = 1;
constexpr int kDirOut = 0;
constexpr char kSeparator[] = "----------------------------------------------------\n";

static_assert(sizeof(kSeparator) - 2 == 52, "separator is 52 dashes and a newline");

void fill_cdb(uint8_t cdb[10], uint8_t opcode, uint32_t lba, uint32_t sectors) {
    memset(cdb, 0, 10);
    cdb[0] = opcode;
    cdb[1] = kFua;
    cdb[2] = static_cast<uint8_t>(lba >> 24);
    cdb[3] = static_cast<uint8_t>(lba >> 16);
    cdb[4] = static_cast<uint8_t>(lba >> 8);
    cdb[5] = static_cast<uint8_t>(lba);
    cdb[7] = static_cast<uint8_t>(sectors >> 8);
    cdb[8] = static_cast<uint8_t>(sectors);
}

// READ(10) and WRITE(10) by name, any other command by its operation code.
const char *command_name(uint8_t opcode, char (&buf)[16]) {
    if (opcode == kRead10) return "READ(10)";
    if (opcode == kWrite10) return "WRITE(10)";
    (void)snprintf(buf, sizeof buf, "opcode 0x%02x", opcode);  // fits: 11 characters
    return buf;
}

// The data length of one command is 32 bits wide, like its sector count's 16.
uint32_t sectors_per_command(uint32_t s) { return std::min(kMaxSectorsPerCommand, UINT32_MAX / s); }

// Sends sectors [lba, lba + total) as commands of at most
// sectors_per_command(s) sectors each. data holds total * s bytes. Stops at
// the first failure.
int send_chunked(int fd, Direction dir, uint32_t lba, uint32_t total, uint32_t s, uint8_t *data) {
    const bool rd = dir == Direction::kRead;
    uint8_t cdb[10];
    const uint32_t per_cmd = sectors_per_command(s);
    uint32_t done = 0;
    do {
        const uint32_t n = std::min(total - done, per_cmd);
        fill_cdb(cdb, rd ? kRead10 : kWrite10, lba + done, n);
        int ret = scsi_bsg_ioctl(fd, cdb, data + static_cast<size_t>(done) * s, n * s,
                                 rd ? kDirIn : kDirOut);
        if (ret != 0) return ret;
        done += n;
    } while (done < total);
    return 0;
}

// n sectors of s > 0 bytes at lba as one run: at most 2^32 - 1 sectors, and
// a run split into several commands must not pass LBA 2^32 - 1, where a
// wrapped LBA in a later command would reach other blocks. Logs a refusal
// under fn.
bool run_fits(const char *fn, uint32_t lba, size_t size, uint64_t n, uint32_t s) {
    if (n <= UINT32_MAX && (n <= sectors_per_command(s) || uint64_t{lba} + n - 1 <= UINT32_MAX)) {
        return true;
    }
    UFS_LOGE("%s: %zu bytes at lba %u run past the last 32-bit lba\n", fn, size, lba);
    return false;
}

// Finds and opens the disk's bsg node, logging a failure under fn. 0, the
// lookup's -19, or the open's errno.
int open_bsg_node(const char *fn, const char *bdev_name, char *bsg_dev, gptl::UniqueFd *fd) {
    int ret = bdev_to_bsg_dev(bdev_name, bsg_dev);
    if (ret != 0) {
        UFS_LOGE("%s: No bsg dev found\n", fn);
        return ret;
    }
    fd->reset(open(bsg_dev, O_RDWR | O_SYNC));
    if (!fd->ok()) {
        int err = errno;
        UFS_LOGE("failed to open dev %s (error no: %d)", bsg_dev, err);
        // Positive, unchanged: the interface's status of a failed open.
        return err;
    }
    return 0;
}

}  // namespace

int gptl::bdev_to_bsg_dev(const char *bdev_name, char *bsg_dev) {
    char dir_path[gptl::kNodePathSize];
    gptl::concat_cut(dir_path, sizeof dir_path, {gptl::kSysBlockDir, bdev_name, gptl::kDiskBsgDir});
    gptl::UniqueDir dir(opendir(dir_path));
    if (!dir.ok()) {
        UFS_LOGE("could not open %s (error no: %d)\n", dir_path, errno);
        return -ENODEV;
    }
    while (const dirent *ent = readdir(dir.get())) {
        if (ent->d_name[0] == '.') continue;
        gptl::concat_cut(bsg_dev, gptl::kNodePathSize, {gptl::kDevDir, ent->d_name});
        return 0;
    }
    UFS_LOGE("could not find the bsg dev\n");
    return -ENODEV;
}

int gptl::scsi_bsg_ioctl(int fd, const uint8_t *cdb, void *buf, uint32_t len, int dir) {
    sg_io_v4 hdr;
    uint8_t sense[kSenseLen];
    memset(&hdr, 0, sizeof hdr);
    memset(sense, 0, sizeof sense);

    hdr.guard = 'Q';
    hdr.protocol = BSG_PROTOCOL_SCSI;
    hdr.subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD;
    hdr.request_len = 10;
    hdr.request = reinterpret_cast<uintptr_t>(cdb);
    hdr.max_response_len = kSenseLen;
    hdr.response = reinterpret_cast<uintptr_t>(sense);
    if (dir == kDirIn) {
        hdr.din_xfer_len = len;
        hdr.din_xferp = reinterpret_cast<uintptr_t>(buf);
    } else {
        hdr.dout_xfer_len = len;
        hdr.dout_xferp = reinterpret_cast<uintptr_t>(buf);
    }

    int ret = ioctl(fd, SG_IO, &hdr);
    if (ret != 0) {
        UFS_LOGE("%s: Error from sg_io ioctl (return value: %d, error no: %d)\n", "scsi_bsg_ioctl",
                 ret, errno);
    }
    if (hdr.info == 0) {
        // GOOD with a residual: the device moved less than asked, so the
        // buffer or the disk lacks a part. That is a failure, never a short
        // success; the caller's fallback moves the whole run again.
        const int32_t resid = dir == kDirIn ? hdr.din_resid : hdr.dout_resid;
        if (ret == 0 && resid != 0) {
            char name[16];
            UFS_LOGE("%s: underrun on %s: %d of %u bytes not moved\n", "scsi_bsg_ioctl",
                     command_name(cdb[0], name), resid, len);
            return -EIO;
        }
        return ret;
    }

    // The "!!" and the 52-dash frame are the system's own text.
    UFS_LOGE("SCSI error occurred!!\n");
    UFS_LOGE(kSeparator);
    UFS_LOGE(
        "%s: Error from sg_io info (check sg info: device_status: 0x%x, "
        "transport_status: 0x%x, driver_status: 0x%x, Sense Key code: 0x%x)\n",
        "scsi_bsg_ioctl", hdr.device_status, hdr.transport_status, hdr.driver_status,
        sense[2] & 0x0f);
    UFS_LOGE(kSeparator);
    return -EIO;
}

namespace {

// The last line of a read or write that reached its commands, and its result.
int32_t report(Direction dir, int ret, const char *bsg_dev, const char *bdev_name, size_t size) {
    const bool rd = dir == Direction::kRead;
    if (ret != 0) {
        UFS_LOGE(rd ? "%s: Error sending READ_10 through scsi_bsg_ioctl to bsg dev %s, "
                      "bdev %s (return value: %d, error no: %d)\n"
                    : "%s: Error sending WRITE_10 through scsi_bsg_ioctl to bsg dev %s, "
                      "bdev %s (return value: %d, error no: %d)\n",
                 rd ? "ufs_bsg_read" : "ufs_bsg_write", bsg_dev, bdev_name, ret, errno);
        return ret;
    }
    // "Successfully write": the system's own text.
    UFS_LOGD(
        rd ? "Successfully read %d bytes from dev %s" : "Successfully write %d bytes to dev %s",
        static_cast<int32_t>(size), bsg_dev);
    return 0;
}

int32_t ufs_read(const char *bdev_name, uint32_t lba, size_t size, void *buf, uint32_t s) {
    char bsg_dev[gptl::kNodePathSize] = {};
    gptl::UniqueFd fd;
    int ret = open_bsg_node("ufs_bsg_read", bdev_name, bsg_dev, &fd);
    if (ret != 0) return ret;  // -19, or the open's errno, positive
    if (s == 0) {
        // No block size before discovery: nothing can be sent or copied.
        UFS_LOGE("%s: sector size is 0, no read sent\n", "ufs_bsg_read");
        return -EINVAL;
    }
    const bool partial = size % s != 0;
    const uint64_t n = size / s + (partial ? 1 : 0);
    if (!run_fits("ufs_bsg_read", lba, size, n, s)) return -EINVAL;

    // Only a partial last sector needs a bounce buffer; whole sectors land in
    // buf without any allocation.
    gptl::UniqueBuf bounce;
    uint8_t *target = static_cast<uint8_t *>(buf);
    if (partial) {
        if (!bounce.allocate(static_cast<size_t>(n) * s)) {
            UFS_LOGE("%s: failed to alloc tmp buffer\n", "ufs_bsg_read");
            return -ENOMEM;
        }
        target = bounce.get();
    }
    ret = send_chunked(fd.get(), Direction::kRead, lba, static_cast<uint32_t>(n), s, target);
    if (ret == 0 && partial) memcpy(buf, bounce.get(), size);
    return report(Direction::kRead, ret, bsg_dev, bdev_name, size);
}

int32_t ufs_write(const char *bdev_name, uint32_t lba, size_t size, const void *buf, uint32_t s) {
    char bsg_dev[gptl::kNodePathSize] = {};
    gptl::UniqueFd fd;
    int ret = open_bsg_node("ufs_bsg_write", bdev_name, bsg_dev, &fd);
    if (ret != 0) return ret;  // -19, or the open's errno, positive
    // A sector size of 0 makes every nonzero size unaligned, without dividing by it.
    if (s == 0 ? size != 0 : size % s != 0) {
        UFS_LOGE("%s: write chunk size %d is not aligned to sector size %d\n", "ufs_bsg_write",
                 static_cast<int32_t>(size), static_cast<int32_t>(s));
        return -EINVAL;
    }
    const uint64_t n = s == 0 ? 0 : size / s;
    if (s != 0 && !run_fits("ufs_bsg_write", lba, size, n, s)) return -EINVAL;
    // The kernel only reads a data-out buffer; the cast drops const for the header field.
    ret = send_chunked(fd.get(), Direction::kWrite, lba, static_cast<uint32_t>(n), s == 0 ? 1 : s,
                       const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)));
    return report(Direction::kWrite, ret, bsg_dev, bdev_name, size);
}

}  // namespace

int32_t gptl::ufs_transfer(Direction dir, const char *bdev_name, uint32_t lba, size_t size,
                           void *buf, uint32_t sector_size) {
    return dir == Direction::kRead ? ufs_read(bdev_name, lba, size, buf, sector_size)
                                   : ufs_write(bdev_name, lba, size, buf, sector_size);
}

// The exported forms take the sector size from the registry.
int32_t ufs_bsg_read(const char *bdev_name, uint32_t lba, size_t size, void *buf) {
    return ufs_read(bdev_name, lba, size, buf, gpt.sector_size);
}

int32_t ufs_bsg_write(const char *bdev_name, uint32_t lba, size_t size, const void *buf) {
    return ufs_write(bdev_name, lba, size, buf, gpt.sector_size);
}
