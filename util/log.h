// Log macros of the library's three subsystems, one family per tag. They
// expand to __android_log_print itself, not to a wrapper of ours, so that
// whatever interposes that symbol (a host's log capture) sees every line.
#pragma once

#include <android/log.h>

namespace gptl {

inline constexpr const char kTagService[] = "ZentraGPT";
inline constexpr const char kTagGpt[] = "gpt";
inline constexpr const char kTagUfs[] = "gpt_ufs_bsg";

}  // namespace gptl

// Every line at its priority under its subsystem's tag.
#define GPTL_LOG(prio, tag, ...) ((void)__android_log_print(ANDROID_LOG_##prio, tag, __VA_ARGS__))

// The listener service and its dispatch loop.
#define SVC_LOGE(...) GPTL_LOG(ERROR, ::gptl::kTagService, __VA_ARGS__)
#define SVC_LOGD(...) GPTL_LOG(DEBUG, ::gptl::kTagService, __VA_ARGS__)
// Discovery, lookup, partition access and the block transfer.
#define GPT_LOGE(...) GPTL_LOG(ERROR, ::gptl::kTagGpt, __VA_ARGS__)
#define GPT_LOGD(...) GPTL_LOG(DEBUG, ::gptl::kTagGpt, __VA_ARGS__)
// The SCSI pass-through.
#define UFS_LOGE(...) GPTL_LOG(ERROR, ::gptl::kTagUfs, __VA_ARGS__)
#define UFS_LOGD(...) GPTL_LOG(DEBUG, ::gptl::kTagUfs, __VA_ARGS__)
