// Registry helpers shared by discovery, lookup and partition access.
#pragma once

#include <stdint.h>

#include <mutex>

#include "gpt_listener.h"

namespace gptl {

// Serialises discovery, lookup and the handle checks of partition access, so
// that no reader sees a half-written registry.
std::mutex &registry_mutex();

// Field offsets within the on-disk GPT structures.
inline constexpr size_t kHdrPartitionEntryLba = 72;
inline constexpr size_t kHdrNumPartitionEntries = 80;
inline constexpr size_t kEntrySize = 128;
inline constexpr size_t kEntTypeGuid = 0;
inline constexpr size_t kEntUniqueGuid = 16;
inline constexpr size_t kEntStartingLba = 32;
inline constexpr size_t kEntEndingLba = 40;

// The type-GUID lookup of gpt_init on a completed registry. Caller holds
// registry_mutex(). 0 when found, -22 otherwise.
int32_t lookup(gpt_part_info *part_info);

// gpt.sector_size read under registry_mutex().
uint32_t current_sector_size();

// NumberOfPartitionEntries of a disk's header image, capped at the slots.
uint32_t entry_count(const gpt_disk &disk);

}  // namespace gptl
