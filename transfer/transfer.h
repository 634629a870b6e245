// Sector transfer with transport choice: the layer below gpt/, used by
// discovery and by partition access; internal to the library.
#pragma once

#include <stdint.h>

namespace gptl {

// Moves size bytes between buf and the disk, starting at block lba (units of
// gpt.sector_size). On a UFS boot device the bsg transport is tried first and
// the block node at dev_path is the fallback. 0; -22 (offset beyond 64 bits,
// positioning failed); -5 (short or failed transfer); positive errno (open
// of dev_path failed). Any thread; reads gpt without a lock.
int32_t read_lba(const char *dev_path, const char *bdev_name, void *buf, uint64_t lba,
                 uint64_t size);
int32_t write_lba(const char *dev_path, const char *bdev_name, const void *buf, uint64_t lba,
                  uint64_t size);

}  // namespace gptl
