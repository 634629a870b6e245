// Sector transfer with transport choice: the layer below gpt/, used by
// discovery and by partition access; internal to the library.
#pragma once

#include <stdint.h>

#include "util/node_paths.h"
#include "util/util.h"

namespace gptl {

// "/dev/block/<disk_name>", the disk's block node, cut to one character
// less than the buffer.
void block_node_path(char (&out)[kNodePathSize], const char *disk_name);

// Moves size bytes between buf and the disk, starting at block lba (units of
// sector_size). sector_size and dev_type are what the caller resolved with
// the disk under the registry lock, so that a discovery meanwhile changes
// neither within one request. With dev_type GPT_DEV_UFS the bsg transport is
// tried first and the block node at dev_path is the fallback. 0; -22 (offset
// beyond 64 bits, positioning failed); -5 (short or failed transfer);
// positive errno (open of dev_path failed). Any thread. A run past the
// disk's end is sent as it is: the bsg node refuses it whole, the block
// node's one write lands what lies before the end and comes back short.
int32_t transfer_lba(Direction dir, const char *dev_path, const char *bdev_name, void *buf,
                     uint64_t lba, uint64_t size, uint32_t sector_size, int32_t dev_type);
// The read of transfer_lba, for discovery's GPT reads.
inline int32_t read_lba(const char *dev_path, const char *bdev_name, void *buf, uint64_t lba,
                        uint64_t size, uint32_t sector_size, int32_t dev_type) {
    return transfer_lba(Direction::kRead, dev_path, bdev_name, buf, lba, size, sector_size,
                        dev_type);
}

}  // namespace gptl
