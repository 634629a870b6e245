#include "gpt/registry.h"
#include "gpt/registry_rules.h"
#include "util/log.h"
#include "util/util.h"

namespace gptl {

int32_t lookup(gpt_part_info *part_info) {
    part_info->sector_size = gpt.sector_size;
    part_info->ctx_id = GPT_CTX_ID_NONE;

    if (memcmp(part_info->guid, null_guid, sizeof null_guid) == 0) {
        GPT_LOGE("Invalid target GUID");
    } else {
        // Highest disk index first, lowest entry index first within a disk.
        for (uint32_t d = scanned_disks(); d-- > 0;) {
            const gpt_disk &disk = disk_array[d];
            const uint32_t count = slot_count(disk);
            // "entires", at error priority: the system's own line, kept as it is.
            GPT_LOGE("Searching on disk %d, num of entires is %d", d, count);
            for (uint32_t k = 0; k < count; ++k) {
                const uint8_t *ent = disk.entries[k];
                // The type first: almost every entry fails it, and the
                // empty-slot test then runs only on a match.
                if (memcmp(ent + kEntTypeGuid, part_info->guid, sizeof part_info->guid) != 0) {
                    continue;
                }
                if (!slot_in_use(ent)) continue;
                const uint64_t first = load_le64(ent + kEntStartingLba);
                const uint64_t last = load_le64(ent + kEntEndingLba);
                // No valid length: pass it over rather than report a wrapped one.
                if (!valid_length(first, last)) continue;
                part_info->ctx_id = ctx_id_of(d, k);
                part_info->num_sectors = static_cast<uint32_t>(last - first + 1);
                GPT_LOGD("nailed ctx_id = 0x%x, num_sectors = %d", part_info->ctx_id,
                         part_info->num_sectors);
                GPT_LOGD("GPT initialization done\n");
                return 0;
            }
        }
    }
    GPT_LOGE("Failed to grab gpt info, ret = %d\n", -EINVAL);
    GPT_LOGD("GPT initialization done\n");
    return -EINVAL;
}

}  // namespace gptl
