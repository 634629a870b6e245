// Partition read and write for callers that bound their buffer themselves:
// the layer above gpt/, used by the dispatch loop; internal to the library.
#pragma once

#include <stdint.h>

namespace gptl {

// gpt_read and gpt_write for a caller that has bounded buf by count x
// sector_size: the transfer runs with that size only. The registry's size is
// read once, with the handle, under the registry lock, and handed down to
// the transport; when it is not the caller's the request is refused like a
// bad range (-22, nothing moved).
int32_t partition_read(uint32_t ctx_id, uint32_t start, uint32_t count, void *buf,
                       uint32_t *out_bytes, uint32_t sector_size);
int32_t partition_write(uint32_t ctx_id, uint32_t start, uint32_t count, const void *buf,
                        uint32_t *out_bytes, uint32_t sector_size);

}  // namespace gptl
