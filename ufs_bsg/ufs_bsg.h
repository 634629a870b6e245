// SCSI pass-through over bsg; internal to the library.
#pragma once

#include <stdint.h>

namespace gptl {

// Max sectors one READ(10)/WRITE(10) carries (16-bit transfer length).
inline constexpr uint32_t kMaxSectorsPerCommand = 65535;

// Writes "/dev/<first bsg entry>" of /sys/block/<bdev_name>/device/bsg into
// bsg_dev (128 bytes, cut to 127 characters). 0, or -19 when the directory
// cannot be opened or has no entry without a leading dot. Any thread.
int bdev_to_bsg_dev(const char *bdev_name, char *bsg_dev);

// Submits one 10-byte CDB with SG_IO (sg_io_v4) on an open bsg node. dir 1 is
// data in, any other value data out. 0; -5 when the kernel reports an error
// in info; otherwise the ioctl's own nonzero result. Does not close fd.
int scsi_bsg_ioctl(int fd, const uint8_t *cdb, void *buf, uint32_t len, int dir);

}  // namespace gptl
