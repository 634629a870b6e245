#include "gpt/registry.h"

extern "C" {
gpt_state gpt;
gpt_disk disk_array[GPT_MAX_DISKS];
const uint8_t null_guid[16] = {};
}

namespace gptl {

RegistryMutex &registry_mutex() {
    static RegistryMutex m;
    return m;
}

uint32_t current_sector_size() {
    RegistryLock lock(registry_mutex());
    return gpt.sector_size;
}

}  // namespace gptl
