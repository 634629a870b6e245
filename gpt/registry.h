// The registry's lock and what is read under it: discovery, lookup and the
// handle checks of partition access share them.
#pragma once

#include <stdint.h>

#include <mutex>

#include "gpt_listener.h"

namespace gptl {

// Serialises discovery, lookup and the handle checks of partition access, so
// that no reader sees a half-written registry.
std::mutex &registry_mutex();

// The type-GUID lookup of gpt_init on a completed registry. Caller holds
// registry_mutex(). 0 when found, -22 otherwise.
int32_t lookup(gpt_part_info *part_info);

// gpt.sector_size read under registry_mutex().
uint32_t current_sector_size();

}  // namespace gptl
