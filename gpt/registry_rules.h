// The registry's rules, for the library and the tools alike: which slots of
// disk_array a disk has, which of them hold a partition, how a handle names
// a slot, and (through util/node_paths.h) the nodes discovery and transfers
// open. Header-only, so that the tools, which see only the exported
// interface, read the same rules (gpt/registry.h names the lock in the
// annotations; nothing here calls it).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gpt/format.h"
#include "gpt/registry.h"
#include "gpt_listener.h"
#include "util/node_paths.h"
#include "util/util.h"

namespace gptl {

// The slots a disk has: its header's NumberOfPartitionEntries, capped at the
// registry's. Slots past it may hold an earlier discovery's entries, which
// no lookup or transfer sees.
inline uint32_t slot_count(const uint8_t *header) {
    const uint32_t n = load_le32(header + kHdrNumPartitionEntries);
    return n > GPT_MAX_ENTRIES ? GPT_MAX_ENTRIES : n;
}
inline uint32_t slot_count(const gpt_disk &disk) { return slot_count(disk.header); }

// A slot holds a partition when its unique GUID is not zero: an all-zero
// slot would otherwise pass a range check at sector 0 of the disk.
inline bool slot_in_use(const uint8_t *entry) {
    static constexpr uint8_t kZero[16] = {};
    return memcmp(entry + kEntUniqueGuid, kZero, sizeof kZero) != 0;
}

// first..last (inclusive) has a length that 64 bits can count.
inline bool valid_length(uint64_t first, uint64_t last) {
    return last >= first && last - first != UINT64_MAX;
}

// A handle is (disk << 16) | entry.
inline constexpr uint32_t ctx_id_of(uint32_t disk, uint32_t entry) { return disk << 16 | entry; }

// The disk and entry of a handle; false when it has mask bits set. A
// well-formed handle has a disk below GPT_MAX_DISKS and an entry below
// GPT_MAX_ENTRIES.
inline bool decode_ctx_id(uint32_t ctx_id, uint32_t *disk, uint32_t *entry) {
    if ((ctx_id & GPT_CTX_ID_INVALID_MASK) != 0) return false;
    *disk = ctx_id >> 16;
    *entry = ctx_id & 0xff;
    return true;
}
static_assert((GPT_CTX_ID_INVALID_MASK ^ ctx_id_of(GPT_MAX_DISKS - 1, GPT_MAX_ENTRIES - 1)) ==
              0xffffffffu);

// The disks the last scan filled: the bound of every loop over the
// registry. num_disks is exported and writable, so it is capped at the array.
// This and slot_in_scan read the registry: the library calls them under its
// lock; the tools, after their one discovery, on the only thread there is.
inline uint32_t scanned_disks() GPTL_REQUIRES(registry_mutex()) {
    return gpt.num_disks > GPT_MAX_DISKS ? GPT_MAX_DISKS : gpt.num_disks;
}

// Whether the slot lies in the current scan: a disk the scan filled and an
// entry below its slot count.
inline bool slot_in_scan(uint32_t disk, uint32_t entry) GPTL_REQUIRES(registry_mutex()) {
    return disk < scanned_disks() && entry < slot_count(disk_array[disk]);
}

}  // namespace gptl
