// The GPT on-disk fields as the tests write and read them, and writers for
// the registry's records (disk_array[d]: the copied header and the entry
// slots). Taken from the UEFI layout, apart from gpt/format.h, for one
// reason: an offset the library gets wrong must not come back in the images
// its own tests build. The names are gpt/format.h's (plus the fields the
// library never reads). The GPT builder writes images with it. Needs no
// test framework (the fuzz targets include it too).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gpt_listener.h"

namespace gptl::test::gpt_layout {

// Header (LBA 1), byte offsets.
inline constexpr size_t kHdrSignature = 0;  // "EFI PART"
inline constexpr size_t kHdrRevision = 8;
inline constexpr size_t kHdrHeaderSize = 12;
inline constexpr size_t kHdrHeaderCrc32 = 16;
inline constexpr size_t kHdrMyLba = 24;
inline constexpr size_t kHdrAlternateLba = 32;
inline constexpr size_t kHdrFirstUsableLba = 40;
inline constexpr size_t kHdrLastUsableLba = 48;
inline constexpr size_t kHdrDiskGuid = 56;
inline constexpr size_t kHdrPartitionEntryLba = 72;
inline constexpr size_t kHdrNumPartitionEntries = 80;
inline constexpr size_t kHdrSizeOfPartitionEntry = 84;
inline constexpr size_t kHdrEntryArrayCrc32 = 88;
inline constexpr size_t kHdrMinSize = 92;

// Partition entry, byte offsets.
inline constexpr size_t kEntTypeGuid = 0;
inline constexpr size_t kEntUniqueGuid = 16;
inline constexpr size_t kEntStartingLba = 32;
inline constexpr size_t kEntEndingLba = 40;
inline constexpr size_t kEntAttributes = 48;
inline constexpr size_t kEntName = 56;  // 36 UTF-16LE code units
inline constexpr size_t kEntrySize = 128;

inline void store_le16(uint8_t *p, uint16_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The entry count of a record's header copy (NumberOfPartitionEntries).
inline void set_entry_count(gpt_disk &d, uint32_t n) {
    store_le32(d.header + kHdrNumPartitionEntries, n);
}

// Slot k of a record: the type GUID, the unique GUID (all zero when null:
// an unused slot), StartingLBA and EndingLBA; the rest of the slot zero.
inline void set_slot(gpt_disk &d, unsigned k, const uint8_t type[16], const uint8_t unique[16],
                     uint64_t first, uint64_t last) {
    uint8_t *e = d.entries[k];
    memset(e, 0, kEntrySize);
    memcpy(e + kEntTypeGuid, type, 16);
    if (unique != nullptr) memcpy(e + kEntUniqueGuid, unique, 16);
    store_le64(e + kEntStartingLba, first);
    store_le64(e + kEntEndingLba, last);
}

inline uint64_t slot_first(const gpt_disk &d, unsigned k) {
    return load_le64(d.entries[k] + kEntStartingLba);
}
inline uint64_t slot_last(const gpt_disk &d, unsigned k) {
    return load_le64(d.entries[k] + kEntEndingLba);
}

}  // namespace gptl::test::gpt_layout
