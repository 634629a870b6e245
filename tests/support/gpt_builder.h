// GUIDs in their on-disk byte order and GPT images built field by field, for
// disks of the sandbox and for the fuzz oracles' fixtures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gptl::test {

using Guid = std::array<uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to the 16 on-disk bytes (first
// three fields little-endian). Throws std::invalid_argument on bad text.
Guid guid(std::string_view text);
// The inverse, upper-case hex.
std::string guid_text(const uint8_t *bytes16);

// CRC32 as GPT uses it (zlib's).
uint32_t crc32(const void *data, size_t len);

struct GptEntry {
    Guid type_guid{};
    Guid unique_guid{};  // all zero is written as given (a malformed case)
    uint64_t first_lba = 0;
    uint64_t last_lba = 0;
    uint64_t attributes = 0;
    std::string name;  // ASCII, written as UTF-16LE, at most 36 characters
};

// Builds a protective MBR, a primary GPT header at LBA 1 and its entry
// array. Every header field is a public knob with a sane default; the CRCs
// are computed at write time unless overridden. No backup GPT is written.
class GptBuilder {
  public:
    // disk_sectors: size of the disk in sectors of sector_size bytes.
    GptBuilder(uint32_t sector_size, uint64_t disk_sectors);

    // Appends an entry; a zero unique GUID is replaced by a generated one
    // unless keep_zero_unique is set.
    GptBuilder &add(const GptEntry &e, bool keep_zero_unique = false);
    // Appends an entry with a generated unique GUID.
    GptBuilder &add(std::string_view type_guid, uint64_t first_lba, uint64_t last_lba,
                    std::string name = "");

    uint32_t sector_size;
    uint64_t disk_sectors;
    std::array<char, 8> signature{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    uint32_t revision = 0x00010000;
    uint32_t header_size = 92;
    uint64_t my_lba = 1;
    uint64_t alternate_lba;     // default: last sector
    uint64_t first_usable_lba;  // default: after the array
    uint64_t last_usable_lba;   // default: alternate_lba - 33 sectors' worth
    Guid disk_guid;
    uint64_t partition_entry_lba = 2;
    uint32_t num_partition_entries = 128;
    uint32_t size_of_partition_entry = 128;
    std::optional<uint32_t> header_crc;  // override of HeaderCRC32
    std::optional<uint32_t> array_crc;   // override of PartitionEntryArrayCRC32
    bool protective_mbr = true;
    std::vector<GptEntry> entries;

    // The header sector (sector_size bytes, header in the first header_size).
    std::vector<uint8_t> header_sector() const;
    // num_partition_entries slots of size_of_partition_entry bytes; entries
    // beyond the slots are dropped, slots beyond the entries are zero.
    std::vector<uint8_t> entry_array() const;
    // The 512-byte protective MBR.
    std::vector<uint8_t> mbr() const;
    // Byte offset of the entry array, if partition_entry_lba x sector_size
    // fits in 64 bits.
    std::optional<uint64_t> entry_array_offset() const;
};

}  // namespace gptl::test
