// The power-cut workload as both ends see it: the plan the host writes
// (partitions, seed, how many writes, where the marker goes), the write
// sequence it implies, and the self-describing content of every sector. The
// guest's client and the host's checker derive the same writes from the same
// plan, so no record of the requests has to survive a cut.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gpt_layout.h"

namespace gptl::test::powercut {

struct PlanPart {
    std::string type_guid;
    uint64_t first = 0;    // absolute LBA of the partition's first sector
    uint64_t sectors = 0;  // its length
};

struct Plan {
    std::string disk;  // names the disk in its original sectors
    uint32_t sector_size = 0;
    uint64_t seed = 0;
    uint64_t writes = 0;
    uint64_t base = 0;  // number of the plan's first write; rounds keep theirs apart
    uint64_t marker_lba = 0;
    std::vector<PlanPart> parts;
};

// What a write puts on its sectors: data naming the write and the sector,
// zeros, or what the sectors already hold (as far as the plan knows: its
// own earlier writes, else the disk's original content).
enum class Kind : uint8_t { kData, kZeros, kSame };

// One write of the sequence: COUNT sectors from START of partition PART.
struct Write {
    uint64_t number = 0;
    Kind kind = Kind::kData;
    uint32_t part = 0;
    uint32_t start = 0;
    uint32_t count = 0;
    uint64_t lba = 0;          // absolute
    uint32_t data_offset = 0;  // of the data in the shared buffer
};

constexpr uint32_t kMaxCount = 128;
// Where a write's data starts in the shared buffer: a page in, or, for one
// write in 16, half a kilobyte in. A largest request there spans one page
// more than the UFS driver's 128 segments, so SG_IO refuses it and the
// listener falls back to the block node.
constexpr uint32_t kDataOffset = 4096;
constexpr uint32_t kUnalignedOffset = 512;
constexpr uint64_t kDataMagic = 0x4154414454554350ull;  // "PCUTDATA"
constexpr uint64_t kMarkMagic = 0x4b52414d54554350ull;  // "PCUTMARK"
constexpr uint64_t kOrigMagic = 0x4749524f54554350ull;  // "PCUTORIG"
constexpr size_t kDiskNameLen = 16;
constexpr size_t kHeaderLen = 32;  // magic, number, lba, index, count
constexpr size_t kSumLen = 8;

inline uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline uint64_t fnv1a(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

using test::gpt_layout::load_le64;
using test::gpt_layout::store_le64;

// Write i (0-based) of the plan. Sizes are spread over 1..128 sectors on a
// log scale, so small writes dominate and a few reach the largest request;
// one in 16 is a largest request with its data unaligned (kUnalignedOffset).
// Places are uniform in small partitions, so writes overlap often. One in 16
// writes zeros, one in 16 what the sectors hold.
inline Write plan_write(const Plan &p, uint64_t i) {
    Write w;
    w.number = p.base + i;
    const uint64_t r0 = splitmix(p.seed ^ splitmix(w.number));
    const uint64_t r1 = splitmix(r0), r2 = splitmix(r1), r3 = splitmix(r2);
    w.part = static_cast<uint32_t>(r0 % p.parts.size());
    const PlanPart &pp = p.parts[w.part];
    const uint64_t span = uint64_t{1} << (r1 % 8);  // 1 .. 128
    uint64_t count = 1 + (r1 >> 8) % span;
    w.data_offset = kDataOffset;
    if (r3 % 16 == 0) {
        count = kMaxCount;
        w.data_offset = kUnalignedOffset;
    }
    if (count > pp.sectors) count = pp.sectors;
    w.count = static_cast<uint32_t>(count);
    w.start = static_cast<uint32_t>(r2 % (pp.sectors - count + 1));
    w.lba = pp.first + w.start;
    const uint64_t kind = (r3 >> 8) % 16;
    w.kind = kind == 0 ? Kind::kZeros : kind == 1 ? Kind::kSame : Kind::kData;
    return w;
}

// A sector of the disk before the run: a header naming the disk and the
// LBA, filler drawn from both, a checksum.
inline void fill_original(uint8_t *out, uint32_t size, const std::string &disk, uint64_t lba) {
    memset(out, 0, size);
    store_le64(out, kOrigMagic);
    memcpy(out + 8, disk.data(), std::min(disk.size(), kDiskNameLen));
    store_le64(out + 8 + kDiskNameLen, lba);
    uint64_t x = splitmix(lba ^ fnv1a(out + 8, kDiskNameLen)) | 1;
    for (size_t i = 16 + kDiskNameLen; i + kSumLen < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        store_le64(out + i, x);
    }
    store_le64(out + size - kSumLen, fnv1a(out, size - kSumLen));
}

struct OriginalId {
    std::string disk;
    uint64_t lba;
};

// Which disk's original sector this is, and of which LBA, if it is one.
inline std::optional<OriginalId> decode_original(const uint8_t *p, uint32_t size) {
    if (size < 16 + kDiskNameLen + kSumLen || load_le64(p) != kOrigMagic) return std::nullopt;
    if (load_le64(p + size - kSumLen) != fnv1a(p, size - kSumLen)) return std::nullopt;
    const char *name = reinterpret_cast<const char *>(p + 8);
    return OriginalId{std::string(name, strnlen(name, kDiskNameLen)),
                      load_le64(p + 8 + kDiskNameLen)};
}

// Sector INDEX of write NUMBER, meant for absolute LBA: a header naming all
// three, filler drawn from them, a checksum at the end.
inline void fill_sector(uint8_t *out, uint32_t size, uint64_t number, uint32_t index,
                        uint32_t count, uint64_t lba) {
    store_le64(out, kDataMagic);
    store_le64(out + 8, number);
    store_le64(out + 16, lba);
    store_le64(out + 24, uint64_t{count} << 32 | index);
    uint64_t x = splitmix(number * 131 + index) | 1;
    for (size_t i = kHeaderLen; i + kSumLen < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        store_le64(out + i, x);
    }
    store_le64(out + size - kSumLen, fnv1a(out, size - kSumLen));
}

// Sector K of write W as the client sends it. last_writer(lba) gives the
// plan index of the last earlier write of data or zeros to the LBA, or -1:
// a kSame write copies what that one wrote, or the original content.
template <typename LastWriter>
void write_sector(uint8_t *out, const Plan &p, const Write &w, uint32_t k, LastWriter last_writer) {
    uint64_t lba = w.lba + k;
    Write src = w;
    if (w.kind == Kind::kSame) {
        const int64_t j = last_writer(lba);
        if (j < 0) return fill_original(out, p.sector_size, p.disk, lba);
        src = plan_write(p, static_cast<uint64_t>(j));
    }
    if (src.kind == Kind::kZeros) return static_cast<void>(memset(out, 0, p.sector_size));
    fill_sector(out, p.sector_size, src.number, static_cast<uint32_t>(lba - src.lba), src.count,
                lba);
}

struct SectorId {
    uint64_t number, lba;
    uint32_t index, count;
};

// What a sector says it is, if it is a whole, unaltered workload sector.
inline std::optional<SectorId> decode_sector(const uint8_t *p, uint32_t size) {
    if (size < kHeaderLen + kSumLen || load_le64(p) != kDataMagic) return std::nullopt;
    if (load_le64(p + size - kSumLen) != fnv1a(p, size - kSumLen)) return std::nullopt;
    const uint64_t ic = load_le64(p + 24);
    return SectorId{load_le64(p + 8), load_le64(p + 16), static_cast<uint32_t>(ic),
                    static_cast<uint32_t>(ic >> 32)};
}

// The marker: how many of the plan's writes had been answered.
inline void fill_marker(uint8_t *out, uint32_t size, uint64_t base, uint64_t answered) {
    memset(out, 0, size);
    store_le64(out, kMarkMagic);
    store_le64(out + 8, base);
    store_le64(out + 16, answered);
    store_le64(out + size - kSumLen, fnv1a(out, size - kSumLen));
}

// The answered count of a marker of this plan, if the sector is one.
inline std::optional<uint64_t> decode_marker(const uint8_t *p, uint32_t size, uint64_t base) {
    if (size < 24 + kSumLen || load_le64(p) != kMarkMagic || load_le64(p + 8) != base)
        return std::nullopt;
    if (load_le64(p + size - kSumLen) != fnv1a(p, size - kSumLen)) return std::nullopt;
    return load_le64(p + 16);
}

// The plan file: "key value" lines, one "part GUID FIRST SECTORS" per partition.
inline std::optional<Plan> parse_plan(std::istream &in, std::string *err) {
    Plan p;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string key;
        if (!(is >> key) || key[0] == '#') continue;
        bool ok = true;
        if (key == "disk")
            ok = static_cast<bool>(is >> p.disk) && p.disk.size() <= kDiskNameLen;
        else if (key == "sector_size")
            ok = static_cast<bool>(is >> p.sector_size);
        else if (key == "seed")
            ok = static_cast<bool>(is >> p.seed);
        else if (key == "writes")
            ok = static_cast<bool>(is >> p.writes);
        else if (key == "base")
            ok = static_cast<bool>(is >> p.base);
        else if (key == "marker")
            ok = static_cast<bool>(is >> p.marker_lba);
        else if (key == "part") {
            PlanPart pp;
            ok = static_cast<bool>(is >> pp.type_guid >> pp.first >> pp.sectors) && pp.sectors > 0;
            p.parts.push_back(pp);
        } else {
            ok = false;
        }
        if (!ok) {
            *err = "bad plan line: " + line;
            return std::nullopt;
        }
    }
    if (p.sector_size < kHeaderLen + kSumLen || p.sector_size % 8 != 0 || p.parts.empty() ||
        p.disk.empty()) {
        *err = "plan lacks a disk name, a sector size or partitions";
        return std::nullopt;
    }
    return p;
}

inline std::optional<Plan> load_plan(const std::string &path, std::string *err) {
    std::ifstream in(path);
    if (!in) {
        *err = "cannot open " + path;
        return std::nullopt;
    }
    return parse_plan(in, err);
}

}  // namespace gptl::test::powercut
