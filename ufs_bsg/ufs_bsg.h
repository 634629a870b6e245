// SCSI pass-through over bsg; internal to the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/util.h"

namespace gptl {

// Max sectors one READ(10)/WRITE(10) carries (16-bit transfer length).
inline constexpr uint32_t kMaxSectorsPerCommand = 65535;

// Writes "/dev/<first bsg entry>" of /sys/block/<bdev_name>/device/bsg into
// bsg_dev (kNodePathSize bytes, util/node_paths.h; cut to one less). 0, or
// -19 when the directory cannot be opened or has no entry without a leading
// dot. Any thread.
int bdev_to_bsg_dev(const char *bdev_name, char *bsg_dev);

// Submits one 10-byte CDB with SG_IO (sg_io_v4) on an open bsg node. dir 1 is
// data in, any other value data out. 0; -5 when the kernel reports an error
// in info, and -5 for GOOD with a residual (an underrun: the device moved
// less than asked, so the buffer or the disk lacks a part; a failure, never
// a short success, and the caller's fallback moves the whole run again);
// otherwise the ioctl's own nonzero result. Does not close fd.
int scsi_bsg_ioctl(int fd, const uint8_t *cdb, void *buf, uint32_t len, int dir);

// ufs_bsg_read and ufs_bsg_write with the sector size passed in rather than
// read from gpt: the transfer layer hands down the size it was given, so that
// one request sees one size. A write only reads buf.
int32_t ufs_transfer(Direction dir, const char *bdev_name, uint32_t lba, size_t size, void *buf,
                     uint32_t sector_size);

}  // namespace gptl
