#include "gpt_builder.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

#include "gpt_layout.h"

namespace gptl::test {
namespace {

using namespace gpt_layout;

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Deterministic, distinct unique GUIDs so that images are reproducible.
Guid generated_guid(uint32_t n) {
    Guid g = guid("6a1e0000-7e57-4d15-8b1d-000000000000");
    // The counter fills bytes 12 to 15, low byte first: n = 1 ends the text form in 000001000000.
    store_le32(g.data() + 12, n);
    return g;
}

// Rounds up: 16384 bytes take 32 sectors of 512 or 4 of 4096, and a single byte takes one.
uint64_t sectors_for(uint64_t bytes, uint32_t sector_size) {
    return (bytes + sector_size - 1) / sector_size;
}

}  // namespace

Guid guid(std::string_view text) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    if (text.size() != 36) throw std::invalid_argument("GUID text must have 36 characters");
    uint8_t raw[16];
    size_t pos = 0, out = 0;
    // The groups and four dashes add up to 36 characters, so the length check above keeps each
    // index in range.
    for (int g = 0; g < 5; ++g) {
        if (g > 0 && text[pos++] != '-') throw std::invalid_argument("GUID text: '-' expected");
        for (int i = 0; i < kGroups[g]; i += 2, pos += 2) {
            int hi = hex(text[pos]), lo = hex(text[pos + 1]);
            if (hi < 0 || lo < 0) throw std::invalid_argument("GUID text: hex digit expected");
            raw[out++] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
    // Data1, Data2, Data3 are stored little-endian, the rest as written.
    Guid g;
    // order[i] is the text position of disk byte i: a first group of 6a1e0000 is stored as 00 00
    // 1e 6a.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) g[i] = raw[order[i]];
    return g;
}

std::string guid_text(const uint8_t *b) {
    char s[37];
    snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
    return s;
}

uint32_t crc32(const void *data, size_t len) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    auto *p = static_cast<const Bytef *>(data);
    while (len > 0) {
        // zlib takes the length as a uInt, so longer data go in chunks of at most 1 GiB, with c
        // carrying the running checksum.
        uInt n = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        c = ::crc32(c, p, n);
        p += n;
        len -= n;
    }
    return static_cast<uint32_t>(c);
}

GptBuilder::GptBuilder(uint32_t ss, uint64_t sectors)
    : sector_size(ss),
      disk_sectors(sectors),
      disk_guid(guid("0D15C000-1234-4321-A5A5-0123456789AB")) {
    if (ss < 512 || disk_sectors < 4) throw std::invalid_argument("GptBuilder: disk too small");
    uint64_t array_sectors = sectors_for(uint64_t{128} * 128, ss);
    alternate_lba = disk_sectors - 1;
    first_usable_lba = partition_entry_lba + array_sectors;
    last_usable_lba = alternate_lba > array_sectors ? alternate_lba - array_sectors - 1 : 0;
}

GptBuilder &GptBuilder::add(const GptEntry &e, bool keep_zero_unique) {
    entries.push_back(e);
    // The size is taken after the push, so the first entry gets number 1.
    if (!keep_zero_unique && e.unique_guid == Guid{})
        entries.back().unique_guid = generated_guid(static_cast<uint32_t>(entries.size()));
    return *this;
}

GptBuilder &GptBuilder::add(std::string_view type_guid, uint64_t first, uint64_t last,
                            std::string name) {
    GptEntry e;
    e.type_guid = guid(type_guid);
    e.first_lba = first;
    e.last_lba = last;
    e.name = std::move(name);
    return add(e);
}

std::optional<uint64_t> GptBuilder::entry_array_offset() const {
    uint64_t off;
    // partition_entry_lba can be set to any 64-bit value, so the product is checked instead of
    // wrapping to a plausible offset.
    if (__builtin_mul_overflow(partition_entry_lba, uint64_t{sector_size}, &off))
        return std::nullopt;
    return off;
}

std::vector<uint8_t> GptBuilder::entry_array() const {
    uint64_t len = uint64_t{num_partition_entries} * size_of_partition_entry;
    // A count too large for the disk is a malformed case: keep what fits.
    len = std::min<uint64_t>(len, disk_sectors * sector_size);
    std::vector<uint8_t> a(static_cast<size_t>(len), 0);
    for (size_t i = 0; i < entries.size() && i < num_partition_entries; ++i) {
        uint64_t at = uint64_t{i} * size_of_partition_entry;
        if (at >= len) break;
        uint8_t e[kEntrySize] = {};
        const GptEntry &en = entries[i];
        memcpy(e + kEntTypeGuid, en.type_guid.data(), 16);
        memcpy(e + kEntUniqueGuid, en.unique_guid.data(), 16);
        store_le64(e + kEntStartingLba, en.first_lba);
        store_le64(e + kEntEndingLba, en.last_lba);
        store_le64(e + kEntAttributes, en.attributes);
        for (size_t c = 0; c < en.name.size() && c < 36; ++c)
            store_le16(e + kEntName + 2 * c, static_cast<uint8_t>(en.name[c]));
        size_t n = static_cast<size_t>(
            std::min<uint64_t>({kEntrySize, size_of_partition_entry, len - at}));
        memcpy(a.data() + at, e, n);
    }
    return a;
}

std::vector<uint8_t> GptBuilder::header_sector() const {
    std::vector<uint8_t> s(sector_size, 0);
    uint8_t *h = s.data();
    memcpy(h + kHdrSignature, signature.data(), 8);
    store_le32(h + kHdrRevision, revision);
    store_le32(h + kHdrHeaderSize, header_size);
    store_le64(h + kHdrMyLba, my_lba);
    store_le64(h + kHdrAlternateLba, alternate_lba);
    store_le64(h + kHdrFirstUsableLba, first_usable_lba);
    store_le64(h + kHdrLastUsableLba, last_usable_lba);
    memcpy(h + kHdrDiskGuid, disk_guid.data(), 16);
    store_le64(h + kHdrPartitionEntryLba, partition_entry_lba);
    store_le32(h + kHdrNumPartitionEntries, num_partition_entries);
    store_le32(h + kHdrSizeOfPartitionEntry, size_of_partition_entry);
    std::vector<uint8_t> a = entry_array();
    store_le32(h + kHdrEntryArrayCrc32, array_crc ? *array_crc : crc32(a.data(), a.size()));
    size_t covered = std::min<size_t>(header_size, sector_size);
    store_le32(h + kHdrHeaderCrc32, header_crc ? *header_crc : crc32(h, covered));
    return s;
}

std::vector<uint8_t> GptBuilder::mbr() const {
    std::vector<uint8_t> m(512, 0);
    // First of the four 16-byte partition records; the other three stay zero, meaning unused.
    uint8_t *p = m.data() + 446;
    p[1] = 0x00;  // CHS of LBA 1
    p[2] = 0x02;
    p[3] = 0x00;
    // 0xEE is the partition type that marks a disk as GPT to tools that only know the MBR.
    p[4] = 0xEE;
    p[5] = p[6] = p[7] = 0xFF;
    store_le32(p + 8, 1);
    // The size field has 32 bits and saturates: 2048 sectors give 2047, a larger disk than it can
    // express gives 0xFFFFFFFF.
    store_le32(p + 12, static_cast<uint32_t>(std::min<uint64_t>(disk_sectors - 1, 0xFFFFFFFFu)));
    m[510] = 0x55;
    m[511] = 0xAA;
    return m;
}

}  // namespace gptl::test
