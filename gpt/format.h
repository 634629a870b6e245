// The on-disk GPT format (UEFI): the header at LBA 1 and the partition
// entries, as the library and the tools read them. The records give the
// layout, every field little-endian; code reads a field from a byte image at
// its offset with the loads of util/util.h, never through these types.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace gptl {

struct GptHeader {
    uint8_t signature[8];                  // offset 0: "EFI PART"
    uint32_t revision;                     // offset 8: 0x00010000
    uint32_t header_size;                  // offset 12: at least 92, at most a sector
    uint32_t header_crc32;                 // offset 16: over header_size bytes, this field zero
    uint32_t reserved;                     // offset 20
    uint64_t my_lba;                       // offset 24: 1 for the primary header
    uint64_t alternate_lba;                // offset 32
    uint64_t first_usable_lba;             // offset 40
    uint64_t last_usable_lba;              // offset 48
    uint8_t disk_guid[16];                 // offset 56
    uint64_t partition_entry_lba;          // offset 72: start of the entry array
    uint32_t num_partition_entries;        // offset 80
    uint32_t size_of_partition_entry;      // offset 84: 128 in practice
    uint32_t partition_entry_array_crc32;  // offset 88
};

struct GptEntry {
    uint8_t type_guid[16];    // offset 0: zero for an unused entry
    uint8_t unique_guid[16];  // offset 16
    uint64_t starting_lba;    // offset 32
    uint64_t ending_lba;      // offset 40: inclusive
    uint64_t attributes;      // offset 48
    uint8_t name[72];         // offset 56: UTF-16LE, zero-padded
};

inline constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
inline constexpr uint32_t kGptRevision = 0x00010000;
// The header's defined fields end here; header_size may be larger.
inline constexpr uint32_t kHdrMinSize = 92;

inline constexpr size_t kHdrSignature = offsetof(GptHeader, signature);
inline constexpr size_t kHdrRevision = offsetof(GptHeader, revision);
inline constexpr size_t kHdrHeaderSize = offsetof(GptHeader, header_size);
inline constexpr size_t kHdrHeaderCrc32 = offsetof(GptHeader, header_crc32);
inline constexpr size_t kHdrMyLba = offsetof(GptHeader, my_lba);
inline constexpr size_t kHdrFirstUsableLba = offsetof(GptHeader, first_usable_lba);
inline constexpr size_t kHdrLastUsableLba = offsetof(GptHeader, last_usable_lba);
inline constexpr size_t kHdrPartitionEntryLba = offsetof(GptHeader, partition_entry_lba);
inline constexpr size_t kHdrNumPartitionEntries = offsetof(GptHeader, num_partition_entries);
inline constexpr size_t kHdrSizeOfPartitionEntry = offsetof(GptHeader, size_of_partition_entry);
inline constexpr size_t kHdrEntryArrayCrc32 = offsetof(GptHeader, partition_entry_array_crc32);

// The entry size the library reads entries apart by, whatever the header says.
inline constexpr size_t kEntrySize = sizeof(GptEntry);
inline constexpr size_t kEntTypeGuid = offsetof(GptEntry, type_guid);
inline constexpr size_t kEntUniqueGuid = offsetof(GptEntry, unique_guid);
inline constexpr size_t kEntStartingLba = offsetof(GptEntry, starting_lba);
inline constexpr size_t kEntEndingLba = offsetof(GptEntry, ending_lba);
inline constexpr size_t kEntName = offsetof(GptEntry, name);
inline constexpr size_t kEntNameBytes = sizeof(GptEntry::name);

static_assert(kHdrSignature == 0 && kHdrRevision == 8 && kHdrHeaderSize == 12);
static_assert(kHdrHeaderCrc32 == 16 && offsetof(GptHeader, reserved) == 20);
static_assert(kHdrMyLba == 24 && offsetof(GptHeader, alternate_lba) == 32);
static_assert(kHdrFirstUsableLba == 40 && kHdrLastUsableLba == 48);
static_assert(offsetof(GptHeader, disk_guid) == 56 && kHdrPartitionEntryLba == 72);
static_assert(kHdrNumPartitionEntries == 80 && kHdrSizeOfPartitionEntry == 84);
static_assert(kHdrEntryArrayCrc32 == 88 && kHdrEntryArrayCrc32 + 4 == kHdrMinSize);
static_assert(sizeof(GptEntry) == 128);
static_assert(kEntTypeGuid == 0 && kEntUniqueGuid == 16 && kEntStartingLba == 32);
static_assert(kEntEndingLba == 40 && offsetof(GptEntry, attributes) == 48);
static_assert(kEntName == 56 && kEntName + kEntNameBytes == kEntrySize);

}  // namespace gptl
