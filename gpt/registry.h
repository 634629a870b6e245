// The registry's lock and what is read under it: discovery, lookup and the
// handle checks of partition access share them.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <mutex>

#include "gpt_listener.h"
#include "util/thread_annotations.h"

namespace gptl {

// The one lock of the registry: a std::mutex that the analysis knows, with
// its lock(), unlock() and native_handle(), so std::unique_lock takes it too
// (outside the analysis, which knows only RegistryLock).
class GPTL_CAPABILITY("mutex") RegistryMutex {
  public:
    void lock() GPTL_ACQUIRE() { m_.lock(); }
    void unlock() GPTL_RELEASE() { m_.unlock(); }
    pthread_mutex_t *native_handle() { return m_.native_handle(); }

  private:
    std::mutex m_;
};

// Serialises discovery, lookup and the handle checks of partition access, so
// that no reader sees a half-written registry.
RegistryMutex &registry_mutex();

// Holds registry_mutex() for its scope.
class GPTL_SCOPED_CAPABILITY RegistryLock {
  public:
    explicit RegistryLock(RegistryMutex &m) GPTL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~RegistryLock() GPTL_RELEASE() { m_.unlock(); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

  private:
    RegistryMutex &m_;
};

// The type-GUID lookup of gpt_init on a completed registry. 0 when found,
// -22 otherwise.
int32_t lookup(gpt_part_info *part_info) GPTL_REQUIRES(registry_mutex());

// gpt.sector_size, read under registry_mutex().
uint32_t current_sector_size() GPTL_EXCLUDES(registry_mutex());

}  // namespace gptl

// The exported registry as the library sees it: the public header's
// declarations again, guarded by the lock, so that every read and write in a
// file that includes this header is checked. The C declarations and the
// symbols stay as they are.
extern "C" {
extern gpt_state gpt GPTL_GUARDED_BY(gptl::registry_mutex());
extern gpt_disk disk_array[GPT_MAX_DISKS] GPTL_GUARDED_BY(gptl::registry_mutex());
}
