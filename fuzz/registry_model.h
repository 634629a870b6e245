// Crafted registries for the fuzz targets and the expected answers of the
// range test, the transfers and the lookup, computed from the model the
// registry was built from (never by reading the registry back) and in 128-bit
// arithmetic, so that a wrap in the library cannot hide behind the same wrap
// here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "gpt_listener.h"
#include "tests/support/gpt_layout.h"
#include "tests/support/registry_rules.h"

namespace gptl::test::fuzz {

using u128 = unsigned __int128;

#define FUZZ_CHECK(cond)               \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// True when p[0, n) holds only the byte b. Plain word loads without the
// sanitizers' per-load hooks: the targets run it over whole buffers and
// the registry once per input.
__attribute__((no_sanitize("address", "undefined", "coverage"))) inline bool only_byte(
    const uint8_t *p, size_t n, uint8_t b) {
    size_t i = 0;
    for (; i < n && reinterpret_cast<uintptr_t>(p + i) % 8 != 0; ++i)
        if (p[i] != b) return false;
    uint64_t fill;
    memset(&fill, b, sizeof fill);
    uint64_t diff = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, p + i, 8);
        diff |= w ^ fill;
    }
    for (; i < n; ++i) diff |= static_cast<uint8_t>(p[i] ^ b);
    return diff == 0;
}

// Consumes the input front to back; past its end every byte reads as zero,
// so that a short input still describes a whole case.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{u8()} << (8 * i);
        return v;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | uint64_t{u32()} << 32;
    }
    void bytes(uint8_t *out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = u8();
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

// Type GUIDs a crafted entry can carry (on-disk byte order); the last one is
// all zero, which a lookup must refuse as a target but may meet in an entry.
inline constexpr uint8_t kTypes[4][16] = {
    {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d,
     0xe4},
    {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44, 0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99,
     0xc7},
    {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
     0x01},
    {},
};

// Disk names whose "/dev/block/<name>" and "/sys/block/<name>" do not
// exist, so that every transfer that passes the checks fails at its open.
inline void disk_name(uint32_t d, char out[128]) {
    memset(out, 0, 128);
    snprintf(out, 128, "sdfz%u", d);
}

struct Entry {
    uint8_t disk;
    uint8_t slot;
    uint8_t type;  // index into kTypes
    bool occupied;
    uint64_t first;
    uint64_t end;
};

struct Model {
    static constexpr int kMaxHeaders = 4;
    static constexpr int kMaxEntries = 8;

    uint32_t num_disks = 0;
    uint32_t sector_size = 0;
    int32_t dev_type = 0;
    int num_headers = 0;
    uint8_t header_disk[kMaxHeaders] = {};
    uint32_t header_count[kMaxHeaders] = {};
    int num_entries = 0;
    Entry entries[kMaxEntries] = {};
    int long_name_disk = -1;  // disk whose name fills all 128 bytes, no NUL

    // NumberOfPartitionEntries of disk d as written (the last write wins).
    uint32_t raw_count(uint32_t d) const {
        uint32_t c = 0;
        for (int i = 0; i < num_headers; ++i)
            if (header_disk[i] == d) c = header_count[i];
        return c;
    }
    // The entry written last into slot (d, k), or null for a slot never written.
    const Entry *slot(uint32_t d, uint32_t k) const {
        const Entry *e = nullptr;
        for (int i = 0; i < num_entries; ++i)
            if (entries[i].disk == d && entries[i].slot == k) e = &entries[i];
        return e;
    }
};

// Reads a registry description: disk count, a few header counts, a few
// entries. The sector size and boot-device type are the caller's choice.
inline void read_model(Reader &r, Model *m, uint32_t sector_size, int32_t dev_type) {
    m->sector_size = sector_size;
    m->dev_type = dev_type;
    // A few counts past the array: the exported num_disks is writable.
    m->num_disks = r.u8() % (GPT_MAX_DISKS + 4);
    const uint8_t shape = r.u8();
    m->num_headers = (shape & 7) % (Model::kMaxHeaders + 1);
    for (int i = 0; i < m->num_headers; ++i) {
        m->header_disk[i] = r.u8() % GPT_MAX_DISKS;
        m->header_count[i] = r.u32();
    }
    m->num_entries = (shape >> 3) % (Model::kMaxEntries + 1);
    for (int i = 0; i < m->num_entries; ++i) {
        Entry &e = m->entries[i];
        e.disk = r.u8() % GPT_MAX_DISKS;
        e.slot = r.u8();
        const uint8_t f = r.u8();
        e.occupied = (f & 1) == 0;
        e.type = (f >> 1) & 3;
        e.first = r.u64();
        const uint64_t second = r.u64();
        // Mostly small partitions near the start, but any pair of values.
        e.end = (f & 8) ? second : e.first + (second & 0xffff);
    }
    const uint8_t ln = r.u8();
    m->long_name_disk = (ln & 0x80) ? (ln & 31) : -1;
}

using gptl::test::gpt_layout::store_le32;
using gptl::test::gpt_layout::store_le64;

// Writes the model into the library's registry; the registry must be in the
// state clear_registry leaves (names set, headers and entries zero).
inline void apply(const Model &m) {
    gpt.initialized = 1;
    gpt.dev_type = m.dev_type;
    gpt.sector_size = m.sector_size;
    gpt.num_disks = m.num_disks;
    for (int i = 0; i < m.num_headers; ++i)
        gptl::test::gpt_layout::set_entry_count(disk_array[m.header_disk[i]], m.header_count[i]);
    for (int i = 0; i < m.num_entries; ++i) {
        const Entry &e = m.entries[i];
        uint8_t unique[16] = {};
        unique[i % 16] = static_cast<uint8_t>(0x5a + i);
        gptl::test::gpt_layout::set_slot(disk_array[e.disk], e.slot, kTypes[e.type],
                                         e.occupied ? unique : nullptr, e.first, e.end);
    }
    if (m.long_name_disk >= 0) memset(disk_array[m.long_name_disk].name, 'f', 128);
}

// Undoes apply without touching the whole megabyte of the table.
inline void clear_registry(const Model &m) {
    for (int i = 0; i < m.num_headers; ++i)
        memset(disk_array[m.header_disk[i]].header, 0, sizeof disk_array[0].header);
    for (int i = 0; i < m.num_entries; ++i)
        memset(disk_array[m.entries[i].disk].entries[m.entries[i].slot], 0, 128);
    if (m.long_name_disk >= 0)
        disk_name(static_cast<uint32_t>(m.long_name_disk), disk_array[m.long_name_disk].name);
    memset(&gpt, 0, sizeof gpt);
    gpt.initialized = 1;
}

// Names every disk record after a node that must not exist, so that a
// transfer passing every check ends at its failed open, never on a device.
inline void init_names() {
    struct stat st;
    char path[160];
    for (uint32_t d = 0; d < GPT_MAX_DISKS; ++d) {
        disk_name(d, disk_array[d].name);
        snprintf(path, sizeof path, "/dev/block/%s", disk_array[d].name);
        if (stat(path, &st) == 0) abort();  // a transfer could reach a real node
    }
}

// The entry a handle names, or null when it names no partition: mask bits,
// a disk beyond the scan, a slot beyond the disk's entry count, an empty or
// never written slot.
inline const Entry *named_entry(const Model &m, uint32_t ctx_id) {
    namespace rules = gptl::test::registry_rules;
    const auto s = rules::slot_in_scan(
        ctx_id, m.num_disks, [&](uint32_t d) { return rules::slot_count(m.raw_count(d)); });
    if (!s) return nullptr;
    const Entry *e = m.slot(s->disk, s->entry);
    return e != nullptr && e->occupied ? e : nullptr;
}

inline bool range_ok(const Model &m, uint32_t ctx_id, uint32_t start, uint32_t count) {
    const Entry *e = named_entry(m, ctx_id);
    if (e == nullptr) return false;
    const u128 first = e->first, end = e->end;
    if (end < first) return false;
    const u128 last = end - first;
    if (u128{start} > last) return false;
    const u128 run_end = u128{start} + count;
    if (run_end >> 32) return false;
    const u128 length = last + 1;
    if (length >> 64) return false;
    return run_end <= (length & 0xffffffffu);
}

// Status of gpt_read/gpt_write on a crafted registry: -22 for a refused
// handle, range or byte size, -22 for a byte offset beyond 64 bits, else the
// ENOENT of the open.
inline int32_t transfer_status(const Model &m, uint32_t ctx_id, uint32_t start, uint32_t count) {
    if (!range_ok(m, ctx_id, start, count)) return -22;
    if ((u128{count} * m.sector_size) >> 32) return -22;
    const Entry *e = named_entry(m, ctx_id);
    if (((u128{e->first} + start) * m.sector_size) >> 64) return -22;
    return 2;
}

struct LookupAnswer {
    int32_t status;
    uint32_t ctx_id;
    uint32_t num_sectors;  // meaningful only with status 0
};

// Highest disk first, lowest slot first; entries without a valid length
// (end below first, or a length of 2^64) are passed over.
inline LookupAnswer lookup(const Model &m, const uint8_t guid[16]) {
    namespace rules = gptl::test::registry_rules;
    static const uint8_t zero[16] = {};
    if (memcmp(guid, zero, 16) == 0) return {-22, GPT_CTX_ID_NONE, 0};
    // Only slots the model wrote can hold a partition.
    const auto hit = rules::lookup_order(m.num_disks, [&](uint32_t d) {
        std::optional<uint32_t> lowest;
        for (int i = 0; i < m.num_entries; ++i) {
            const uint32_t k = m.entries[i].slot;
            if (m.entries[i].disk != d || (lowest && k >= *lowest)) continue;
            const Entry *e = named_entry(m, rules::ctx_id_of({d, k}));
            if (e == nullptr || memcmp(kTypes[e->type], guid, 16) != 0) continue;
            if (e->end < e->first || u128{e->end} - e->first + 1 > UINT64_MAX) continue;
            lowest = k;
        }
        return lowest;
    });
    if (!hit) return {-22, GPT_CTX_ID_NONE, 0};
    const Entry *e = named_entry(m, rules::ctx_id_of(*hit));
    return {0, rules::ctx_id_of(*hit), static_cast<uint32_t>(u128{e->end} - e->first + 1)};
}

// Picks a handle: usually one of the crafted entries (plain, or with a
// stray bit), otherwise any 32-bit value.
inline uint32_t pick_ctx(Reader &r, const Model &m) {
    const uint8_t sel = r.u8();
    const uint32_t raw = r.u32();
    if ((sel & 3) == 3 || m.num_entries == 0) return raw;
    const Entry &e = m.entries[(sel >> 2) % m.num_entries];
    uint32_t ctx = (uint32_t{e.disk} << 16) | e.slot;
    if ((sel & 3) == 2) ctx |= 1u << (raw % 32);
    return ctx;
}

// Log lines seen since the last reset, counted by what the oracles use.
struct LogCounts {
    unsigned lines;
    unsigned open_failures;  // "failed to open dev %s (error no: %d)"
};
LogCounts &log_counts();

}  // namespace gptl::test::fuzz
