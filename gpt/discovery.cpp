#include <sys/stat.h>

#include "gpt/registry.h"
#include "gpt/registry_rules.h"
#include "transfer/transfer.h"
#include "util/log.h"
#include "util/util.h"

namespace {

enum class Outcome { kCompleted, kUnknown, kFailed };

// Discovery writes the registry: every step below runs under its lock.
Outcome end_as_unknown() GPTL_REQUIRES(gptl::registry_mutex()) {
    gpt.dev_type = GPT_DEV_UNKNOWN;
    GPT_LOGD("GPT device type: %d\n", gpt.dev_type);
    gpt.initialized = 1;
    return Outcome::kUnknown;
}

Outcome detect_boot_device() GPTL_REQUIRES(gptl::registry_mutex()) {
    char target[1024] = {};
    struct stat st;
    if (stat(gptl::kBootDeviceLink, &st) != 0) {
        GPT_LOGE("Error finding %s (error no: %d)", gptl::kBootDeviceLink, errno);
        return end_as_unknown();
    }
    ssize_t n = readlink(gptl::kBootDeviceLink, target, sizeof target - 1);
    if (n < 0) {
        GPT_LOGE("Unable to read boot device (error no: %d)", errno);
        return end_as_unknown();
    }
    target[n] = '\0';

    int32_t type;
    uint32_t sector_size;
    if (strstr(target, "sdhci") != nullptr) {
        type = GPT_DEV_EMMC;
        sector_size = 512;
    } else if (strstr(target, "ufshc") != nullptr) {
        type = GPT_DEV_UFS;
        sector_size = 4096;
    } else {
        GPT_LOGE("Unknown boot device %s", target);
        return end_as_unknown();
    }
    gpt.dev_type = type;
    GPT_LOGD("GPT device type: %d\n", type);
    gpt.sector_size = sector_size;
    return Outcome::kCompleted;
}

// Keeps SD cards out of the eMMC disk set.
bool is_emmc_dev(const char *name) {
    // 35 bytes, not 128, on purpose: for a name of more than 11 characters
    // the cut path is opened as it is (and usually not found).
    char path[35] = {};
    // 11 characters of prefix, 12 of suffix and the terminator leave 11 for the name: "mmcblk0"
    // fits, while "mmcblk0boot0" has 12 and loses the final "e" of "type".
    gptl::format_cut(path, sizeof path, "%s%s%s", gptl::kSysBlockDir, name, gptl::kDiskType);
    gptl::UniqueFile f(fopen(path, "r"));
    if (!f.ok()) {
        GPT_LOGE("%s: open %s failed\n", "is_emmc_dev", path);
        return false;
    }
    // Holds four characters at most, enough as only the first two are compared: "MMC" passes, "SD"
    // does not.
    char type[5] = {};
    if (fgets(type, sizeof type, f.get()) == nullptr) {
        GPT_LOGE("%s: get type of %s failed\n", "is_emmc_dev", name);
        return false;
    }
    return !(type[0] == 'S' && type[1] == 'D');
}

bool qualifies(const char *name) GPTL_REQUIRES(gptl::registry_mutex()) {
    if (gpt.dev_type == GPT_DEV_EMMC) return strncmp(name, "mmcblk", 6) == 0 && is_emmc_dev(name);
    if (gpt.dev_type == GPT_DEV_UFS) return strncmp(name, "sd", 2) == 0;
    return false;
}

// -22 when /sys/block cannot be listed, else 0 with num_disks set.
int32_t scan_disks() GPTL_REQUIRES(gptl::registry_mutex()) {
    gptl::UniqueDir dir(opendir(gptl::kSysBlock));
    if (!dir.ok()) {
        GPT_LOGE("could not open /sys/block (error no: %d)\n", errno);
        return -EINVAL;
    }
    GPT_LOGD("start to discover disks ...\n");
    uint32_t count = 0;
    while (const dirent *ent = readdir(dir.get())) {
        if (!qualifies(ent->d_name)) continue;
        GPT_LOGD("discovered disk %s\n", ent->d_name);
        if (count == GPT_MAX_DISKS) break;
        gptl::format_cut(disk_array[count].name, sizeof disk_array[count].name, "%s", ent->d_name);
        ++count;
    }
    gpt.num_disks = count;
    GPT_LOGD("discovered %d disks\n", count);
    return 0;
}

// Reads the primary GPT of every scanned disk, last to first.
int32_t read_gpts() GPTL_REQUIRES(gptl::registry_mutex()) {
    for (uint32_t i = gptl::scanned_disks(); i-- > 0;) {
        gpt_disk &disk = disk_array[i];
        char path[gptl::kNodePathSize] = {};
        gptl::block_node_path(path, disk.name);
        GPT_LOGD("reading %s's GPT header\n", path);

        int32_t ret = gptl::read_lba(path, disk.name, disk.header, 1, sizeof disk.header,
                                     gpt.sector_size, gpt.dev_type);
        // A failed open's errno comes up positive: a disk the daemon may not
        // open is passed over, every other failure ends discovery with it.
        if (ret == EPERM || ret == EACCES) continue;
        if (ret != 0) {
            GPT_LOGE("Failed reading GPT header on disk %s (error no: %d)\n", path, ret);
            return ret;
        }
        if (memcmp(disk.header + gptl::kHdrSignature, gptl::kGptSignature,
                   sizeof gptl::kGptSignature) != 0) {
            GPT_LOGD("Invalid GPT header found on disk %s\n", path);
            continue;
        }
        const uint64_t entry_lba = gptl::load_le64(disk.header + gptl::kHdrPartitionEntryLba);
        const uint64_t bytes = uint64_t{gptl::slot_count(disk)} * gptl::kEntrySize;
        ret = gptl::read_lba(path, disk.name, disk.entries, entry_lba, bytes, gpt.sector_size,
                             gpt.dev_type);
        if (ret != 0) {
            // This line prints errno, not ret, unlike the header's: keep it.
            GPT_LOGE("Failed reading GPT entries on disk %s (error no: %d)\n", path, errno);
            return ret;
        }
    }
    return 0;
}

// Returns the discovery status; kUnknown and kCompleted both mean success.
Outcome discover(int32_t *status) GPTL_REQUIRES(gptl::registry_mutex()) {
    *status = 0;
    if (detect_boot_device() == Outcome::kUnknown) return Outcome::kUnknown;
    if ((*status = scan_disks()) != 0) return Outcome::kFailed;
    if (gpt.num_disks != 0 && (*status = read_gpts()) != 0) return Outcome::kFailed;
    // Names no function of this library: the system's own text, kept as it is.
    GPT_LOGD("gpt_do_init() done!!!\n");
    gpt.initialized = 1;
    return Outcome::kCompleted;
}

}  // namespace

int32_t gpt_init(gpt_part_info *part_info) {
    // One lock for discovery and lookup: a second caller waits and then finds
    // discovery done instead of running it again over a half-written registry.
    gptl::RegistryLock lock(gptl::registry_mutex());
    if (gpt.initialized == 0) {
        int32_t status;
        Outcome outcome = discover(&status);
        if (outcome == Outcome::kFailed) return status;
        if (outcome == Outcome::kUnknown) return 0;
    }
    if (part_info == nullptr) {
        GPT_LOGD("GPT initialization done\n");
        return 0;
    }
    return gptl::lookup(part_info);
}
