#include "partition/partition.h"

#include <optional>

#include "gpt/registry.h"
#include "gpt/registry_rules.h"
#include "transfer/transfer.h"
#include "util/log.h"
#include "util/util.h"

using gptl::Direction;

namespace {

// What a transfer needs of the partition a handle names, copied under the
// registry lock so that the I/O itself runs without it.
struct Partition {
    char name[gptl::kNodePathSize];
    uint64_t first;
    uint64_t end;
    uint32_t sector_size;
    int32_t dev_type;
};

// False when the handle names no partition: mask bits set, a disk beyond the
// scan, an entry beyond the disk's entry count, or an empty slot. Such a slot
// is all zero and would pass the range test at sector 0 of the disk.
bool resolve(uint32_t ctx_id, Partition *p) {
    uint32_t d, k;
    if (!gptl::decode_ctx_id(ctx_id, &d, &k)) return false;
    gptl::RegistryLock lock(gptl::registry_mutex());
    if (!gptl::slot_in_scan(d, k)) return false;
    const gpt_disk &disk = disk_array[d];
    const uint8_t *ent = disk.entries[k];
    if (!gptl::slot_in_use(ent)) return false;
    memcpy(p->name, disk.name, sizeof p->name);
    p->name[sizeof p->name - 1] = '\0';
    p->first = gptl::load_le64(ent + gptl::kEntStartingLba);
    p->end = gptl::load_le64(ent + gptl::kEntEndingLba);
    p->sector_size = gpt.sector_size;
    p->dev_type = gpt.dev_type;
    return true;
}

bool range_ok(const Partition &p, uint32_t start, uint32_t count) {
    if (!gptl::valid_length(p.first, p.end)) return false;
    const uint64_t last = p.end - p.first;
    if (start > last) return false;
    uint32_t run_end;
    if (__builtin_add_overflow(start, count, &run_end)) return false;
    // The length is measured in its low 32 bits, as the lookup reports it.
    return run_end <= static_cast<uint32_t>(last + 1);
}

// checked_size: the sector size the caller bounded buf with, if any; the
// transfer then runs only with that size. Either way the whole request runs
// with the one size and device type resolve() read under the lock.
int32_t partition_transfer(Direction dir, uint32_t ctx_id, uint32_t start, uint32_t count,
                           void *buf, uint32_t *out_bytes, std::optional<uint32_t> checked_size) {
    const bool rd = dir == Direction::kRead;
    const char *fn = rd ? "gpt_read" : "gpt_write";
    *out_bytes = 0;
    Partition p;
    if (!resolve(ctx_id, &p)) {
        GPT_LOGE("%s: Invalid context ID", fn);
        return -EINVAL;
    }
    uint32_t bytes;
    if (!range_ok(p, start, count) || (checked_size && *checked_size != p.sector_size) ||
        __builtin_mul_overflow(count, p.sector_size, &bytes)) {
        // "santiy": the system's own text, kept as it is.
        GPT_LOGE(rd ? "gpt_read() failed santiy check: start = 0x%x, count = %u, ctx_id = 0x%x"
                    : "gpt_write() failed santiy check: start = 0x%x, count = %u, ctx_id = 0x%x",
                 start, count, ctx_id);
        return -EINVAL;
    }
    char path[gptl::kNodePathSize] = {};
    gptl::block_node_path(path, p.name);
    const uint64_t lba = p.first + start;  // start <= end - first: cannot wrap
    const int32_t ret =
        gptl::transfer_lba(dir, path, p.name, buf, lba, bytes, p.sector_size, p.dev_type);
    if (ret != 0) {
        GPT_LOGE(rd ? "error reading dev %s (error no: %d)" : "error writing dev %s (error no: %d)",
                 path, ret);
        // As it came: a failed open's errno stays positive up to the caller.
        return ret;
    }
    if (rd) *out_bytes = bytes;
    return 0;
}

}  // namespace

int32_t gpt_read(uint32_t ctx_id, uint32_t start, uint32_t count, void *buf, uint32_t *out_bytes) {
    return partition_transfer(Direction::kRead, ctx_id, start, count, buf, out_bytes, std::nullopt);
}

int32_t gpt_write(uint32_t ctx_id, uint32_t start, uint32_t count, const void *buf,
                  uint32_t *out_bytes) {
    // A write only reads the buffer.
    return partition_transfer(Direction::kWrite, ctx_id, start, count, const_cast<void *>(buf),
                              out_bytes, std::nullopt);
}

int32_t gptl::partition_read(uint32_t ctx_id, uint32_t start, uint32_t count, void *buf,
                             uint32_t *out_bytes, uint32_t sector_size) {
    return partition_transfer(Direction::kRead, ctx_id, start, count, buf, out_bytes, sector_size);
}

int32_t gptl::partition_write(uint32_t ctx_id, uint32_t start, uint32_t count, const void *buf,
                              uint32_t *out_bytes, uint32_t sector_size) {
    return partition_transfer(Direction::kWrite, ctx_id, start, count, const_cast<void *>(buf),
                              out_bytes, sector_size);
}

int32_t parti_access_sanity_check(uint32_t ctx_id, uint32_t start, uint32_t count) {
    Partition p;
    if (!resolve(ctx_id, &p)) return -1;
    return range_ok(p, start, count) ? 0 : -1;
}
