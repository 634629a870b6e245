#include "gpt/gpt.h"

#include "util/util.h"

extern "C" {
gpt_state gpt;
gpt_disk disk_array[GPT_MAX_DISKS];
const uint8_t null_guid[16] = {};
}

namespace gptl {

std::mutex &registry_mutex() {
    static std::mutex m;
    return m;
}

uint32_t current_sector_size() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    return gpt.sector_size;
}

uint32_t entry_count(const gpt_disk &disk) {
    uint32_t n = load_le32(disk.header + kHdrNumPartitionEntries);
    return n > GPT_MAX_ENTRIES ? GPT_MAX_ENTRIES : n;
}

}  // namespace gptl
