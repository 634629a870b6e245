// Sector transfer with transport choice, and partition access for callers
// that bound their buffer themselves; internal to the library.
#pragma once

#include <stdint.h>

// Moves size bytes between buf and the disk, starting at block lba (units of
// gpt.sector_size). On a UFS boot device the bsg transport is tried first and
// the block node at dev_path is the fallback. 0; -22 (offset beyond 64 bits,
// positioning failed); -5 (short or failed transfer); positive errno (open
// of dev_path failed). Any thread; reads gpt without a lock.
int32_t read_lba(const char *dev_path, const char *bdev_name, void *buf, uint64_t lba,
                 uint64_t size);
int32_t write_lba(const char *dev_path, const char *bdev_name, const void *buf, uint64_t lba,
                  uint64_t size);

namespace gptl {

// gpt_read and gpt_write for a caller that has bounded buf by count x
// sector_size: the transfer runs only while the registry's sector size is
// still that value, and is refused like a bad range (-22, nothing moved)
// when it has changed since.
int32_t partition_read(uint32_t ctx_id, uint32_t start, uint32_t count, void *buf,
                       uint32_t *out_bytes, uint32_t sector_size);
int32_t partition_write(uint32_t ctx_id, uint32_t start, uint32_t count, const void *buf,
                        uint32_t *out_bytes, uint32_t sector_size);

}  // namespace gptl
