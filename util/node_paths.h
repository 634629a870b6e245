// The nodes the library opens, for every layer and the tools: the paths a
// disk's name is joined to and the size of the buffers they are built in.
#pragma once

#include <stddef.h>

#include "gpt_listener.h"

namespace gptl {

// Node paths are built in buffers of this size and cut to one less: the
// size of a disk's name in the registry.
inline constexpr size_t kNodePathSize = 128;
static_assert(sizeof(gpt_disk::name) == kNodePathSize);

inline constexpr char kBootDeviceLink[] = "/dev/block/bootdevice";
inline constexpr char kSysBlock[] = "/sys/block";
// The prefixes a disk's name is appended to, and what follows it there.
inline constexpr char kSysBlockDir[] = "/sys/block/";
inline constexpr char kBlockNodeDir[] = "/dev/block/";
inline constexpr char kDevDir[] = "/dev/";
inline constexpr char kDiskBsgDir[] = "/device/bsg";
inline constexpr char kDiskType[] = "/device/type";

}  // namespace gptl
