#include "gpt_map.h"

#include <fcntl.h>
#include <inttypes.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "gpt/format.h"
#include "gpt/registry_rules.h"
#include "gpt_listener.h"
#include "guid.h"
#include "no_gpt.h"
#include "util/util.h"

namespace gptl_tools {
namespace {

using gptl::kEntEndingLba;
using gptl::kEntName;
using gptl::kEntNameBytes;
using gptl::kEntStartingLba;
using gptl::kEntTypeGuid;
using gptl::kEntUniqueGuid;
using gptl::kGptRevision;
using gptl::kGptSignature;
using gptl::kHdrEntryArrayCrc32;
using gptl::kHdrFirstUsableLba;
using gptl::kHdrHeaderCrc32;
using gptl::kHdrHeaderSize;
using gptl::kHdrLastUsableLba;
using gptl::kHdrMinSize;
using gptl::kHdrMyLba;
using gptl::kHdrNumPartitionEntries;
using gptl::kHdrPartitionEntryLba;
using gptl::kHdrRevision;
using gptl::kHdrSignature;
using gptl::kHdrSizeOfPartitionEntry;
using gptl::load_le16;
using gptl::load_le32;
using gptl::load_le64;
using gptl::slot_in_use;

// Refuse to read absurd arrays from a device just to check a CRC.
constexpr uint64_t kMaxArrayRead = 16u << 20;

// The disk's size in bytes from its block node, 0 when it cannot be had.
uint64_t disk_size(const std::string &name) {
    const std::string path = gptl::kBlockNodeDir + name;
    const gptl::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t bytes = 0;
    // BLKGETSIZE64 answers in bytes whatever the sector size, so header() can divide by the
    // registry's own. The 0 on failure becomes "size unknown" there, and entry() then leaves out
    // its end-of-disk check.
    if (!fd.ok() || ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return 0;
    return bytes;
}

std::string errno_text(int err) {
    char t[96];
    snprintf(t, sizeof t, "%s (errno %d)", strerror(err), err);
    return t;
}

// The partition names of a shared type listed in full up to here; more
// would make a note line of kilobytes (a GPT may give one type to all its
// entries).
constexpr size_t kSharedListed = 8;

bool is_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

uint32_t crc(const uint8_t *p, size_t n) {
    // Called with a null buffer, crc32 returns the starting value, which is also the result for n
    // == 0.
    uLong c = crc32(0L, Z_NULL, 0);
    // zlib takes uInt lengths; feed large arrays in pieces.
    while (n > 0) {
        // Feeding each piece with the previous result gives the same CRC as one call over the
        // whole buffer.
        const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        c = crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(c);
}

std::string guid_text(const uint8_t *g) {
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char t[37];
    format_guid(g, t);
    return t;
}

class Map {
  public:
    Map(FILE *out, const UnreadDisks &unread) : out_(out), unread_(unread) {}
    int run();

  private:
    // A partition that a lookup can return. Both first and last belong to it.
    struct Part {
        uint32_t disk, entry;
        uint64_t first, last;
        std::string name;
    };

    // The format attribute counts the hidden this as argument 1, hence 2 and 3. Each call adds one
    // to the total that run() returns and that --map-only turns into its exit status; a line that
    // should not count as a problem goes through fprintf instead.
    __attribute__((format(printf, 2, 3))) void warn(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        fputs("warning: ", out_);
        vfprintf(out_, fmt, ap);
        fputc('\n', out_);
        va_end(ap);
        ++warnings_;
    }
    // A disk as its checks see it; header() fills the rest.
    struct Disk {
        uint32_t index;
        std::string name;
        // Points into disk_array, not at a copy, so it must not be written through.
        const uint8_t *header;
        uint64_t sector_size;
        // Both are 0 until header() has read them, so entry() may run only after header() returned
        // true.
        uint64_t first_usable = 0, last_usable = 0;
        uint64_t sectors = 0;  // 0: size unknown
    };

    void disk(uint32_t d);
    // The header's line and checks (efi.c's is_gpt_valid); false when the
    // disk has no GPT to list entries of.
    bool header(Disk *k);
    // Why a disk shows no GPT signature: its node does not open, its GPT is
    // for the other sector size, or its primary header is damaged.
    void no_signature(const Disk &k);
    // Why discovery could not read the entry array of disk d, whose header
    // it read: the array runs past the disk's end, or (once discovery has
    // failed) the block node cannot read it. Empty when it can.
    std::string array_unread(uint32_t d);
    // One entry's line and checks (efi.c's is_pte_valid); an entry a lookup
    // can return goes into parts and by_type_.
    void entry(const Disk &k, uint32_t e, std::vector<Part> *parts);
    void check_array_crc(uint32_t d, const uint8_t *h);
    void shared_types();

    FILE *out_;
    const UnreadDisks &unread_;
    int warnings_ = 0;
    // Discovery reads the disks from the last to the first and stops at the
    // first whose entry array it cannot read: those below it were not read.
    uint32_t stopped_at_ = 0;
    // Every entry a lookup can return, by type GUID.
    std::map<std::string, std::vector<Part>> by_type_;
};

int Map::run() {
    const char *type = gpt.dev_type == GPT_DEV_UFS    ? "UFS"
                       : gpt.dev_type == GPT_DEV_EMMC ? "eMMC"
                       : gpt.dev_type == 0            ? "not detected"
                                                      : "unknown";
    fprintf(out_, "registry: initialized=%u dev_type=%d (%s) sector_size=%u num_disks=%u\n",
            gpt.initialized, gpt.dev_type, type, gpt.sector_size, gpt.num_disks);
    if (gpt.initialized == 0) warn("discovery has not completed: the registry may be partial");
    if (gpt.dev_type != GPT_DEV_UFS && gpt.dev_type != GPT_DEV_EMMC)
        warn("boot device not recognised: every lookup answers -22");
    else if (gpt.num_disks == 0)
        warn("no disk found under /sys/block: every lookup answers -22");
    if (gpt.initialized == 0)
        for (uint32_t d = gptl::scanned_disks(); d-- > 0;)
            if (memcmp(disk_array[d].header + kHdrSignature, kGptSignature, sizeof kGptSignature) ==
                    0 &&
                !array_unread(d).empty()) {
                stopped_at_ = d;
                break;
            }
    for (uint32_t d = 0; d < gptl::scanned_disks(); ++d) disk(d);
    shared_types();
    fprintf(out_, "%d warning%s\n", warnings_, warnings_ == 1 ? "" : "s");
    return warnings_;
}

void Map::disk(uint32_t d) {
    const gpt_disk &rec = disk_array[d];
    Disk k{d, std::string(rec.name, strnlen(rec.name, sizeof rec.name)), rec.header,
           gpt.sector_size};
    if (!header(&k)) return;
    fprintf(out_, "  %-5s %-10s %-36s %-36s %-20s %12s %12s %12s %16s\n", "entry", "ctx_id",
            "type GUID", "unique GUID", "name", "first LBA", "last LBA", "sectors", "bytes");
    std::vector<Part> parts;
    for (uint32_t e = 0; e < gptl::slot_count(rec); ++e) entry(k, e, &parts);
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t j = i + 1; j < parts.size(); ++j)
            if (parts[i].first <= parts[j].last && parts[j].first <= parts[i].last)
                warn(
                    "disk %u %s: entries %u (%s) and %u (%s) overlap: a write to one changes "
                    "the other",
                    d, k.name.c_str(), parts[i].entry, parts[i].name.c_str(), parts[j].entry,
                    parts[j].name.c_str());
}

bool Map::header(Disk *k) {
    const uint32_t d = k->index;
    const char *dname = k->name.c_str();
    const uint8_t *h = k->header;
    const uint64_t ss = k->sector_size;
    if (memcmp(h + kHdrSignature, kGptSignature, sizeof kGptSignature) != 0) {
        if (const auto why = unread_.find(d); why != unread_.end()) {
            fprintf(out_, "disk %u %s: GPT not read: %s\n", d, dname, why->second.c_str());
            return false;
        }
        if (d < stopped_at_) {
            fprintf(out_, "disk %u %s: GPT not read: discovery stopped at disk %u\n", d, dname,
                    stopped_at_);
            return false;
        }
        no_signature(*k);
        return false;
    }
    const uint32_t num = load_le32(h + kHdrNumPartitionEntries);
    const uint32_t esize = load_le32(h + kHdrSizeOfPartitionEntry);
    k->first_usable = load_le64(h + kHdrFirstUsableLba);
    k->last_usable = load_le64(h + kHdrLastUsableLba);
    const uint64_t array_lba = load_le64(h + kHdrPartitionEntryLba);
    k->sectors = ss != 0 ? disk_size(k->name) / ss : 0;
    fprintf(out_,
            "disk %u %s: %u entries of %u bytes at LBA %" PRIu64 ", usable LBA %" PRIu64
            "..%" PRIu64 "\n",
            d, dname, num, esize, array_lba, k->first_usable, k->last_usable);
    if (const std::string why = array_unread(d); !why.empty()) {
        warn(
            "disk %u %s: %s: discovery failed, and the listener serves nothing (every lookup "
            "fails) until the GPT is mended",
            d, dname, why.c_str());
        return false;
    }

    if (load_le32(h + kHdrRevision) != kGptRevision)
        warn(
            "disk %u %s: header revision 0x%08x, expected 0x00010000: the library does not "
            "check it and serves the disk as it reads it",
            d, dname, load_le32(h + kHdrRevision));
    const size_t image = sizeof disk_array[d].header;
    const uint32_t hsize = load_le32(h + kHdrHeaderSize);
    if (hsize < kHdrMinSize || hsize > image || hsize > ss) {
        warn(
            "disk %u %s: HeaderSize %u outside %u..%zu: header CRC32 not checked; the library "
            "serves the disk all the same",
            d, dname, hsize, kHdrMinSize, std::min<size_t>(image, ss));
    } else {
        uint8_t copy[sizeof disk_array[d].header];
        memcpy(copy, h, hsize);
        memset(copy + kHdrHeaderCrc32, 0, 4);
        const uint32_t want = load_le32(h + kHdrHeaderCrc32), got = crc(copy, hsize);
        if (want != got)
            warn(
                "disk %u %s: header CRC32 0x%08x does not match its contents (0x%08x): a "
                "damaged or hand-edited header, which the library does not check: it still "
                "serves this disk's partitions as the header describes them",
                d, dname, want, got);
    }
    if (load_le64(h + kHdrMyLba) != 1)
        warn("disk %u %s: MyLBA is %" PRIu64
             ", not 1: a misplaced header; the library serves "
             "the disk as it reads it",
             d, dname, load_le64(h + kHdrMyLba));
    if (k->first_usable > k->last_usable)
        warn("disk %u %s: FirstUsableLBA %" PRIu64 " above LastUsableLBA %" PRIu64
             ": no valid partition can exist; the library serves the entries anyway",
             d, dname, k->first_usable, k->last_usable);
    if (esize != gptl::kEntrySize)
        warn(
            "disk %u %s: SizeOfPartitionEntry %u, but the library reads entries 128 bytes apart:"
            " its registry does not match this GPT",
            d, dname, esize);
    if (num > GPT_MAX_ENTRIES)
        warn("disk %u %s: %u entries, the registry holds the first %u: lookups never see the rest",
             d, dname, num, GPT_MAX_ENTRIES);
    check_array_crc(d, h);
    return true;
}

void Map::no_signature(const Disk &k) {
    const uint32_t d = k.index;
    const char *dname = k.name.c_str();
    const std::string path = gptl::kBlockNodeDir + k.name;
    const gptl::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        const std::string why = "cannot open " + path + ": " + errno_text(errno);
        fprintf(out_, "disk %u %s: GPT not read: %s\n", d, dname, why.c_str());
        warn("disk %u %s: %s: the GPT could not be read, nothing on this disk can be found", d,
             dname, why.c_str());
        return;
    }
    fprintf(out_, "disk %u %s: no GPT header at LBA 1\n", d, dname);
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) bytes = 0;
    warn("disk %u %s: no GPT signature at LBA 1 of %" PRIu64
         "-byte sectors, %s: nothing on it can be found",
         d, dname, k.sector_size, no_gpt_reason(fd.get(), k.sector_size, bytes).c_str());
}

std::string Map::array_unread(uint32_t d) {
    const uint8_t *h = disk_array[d].header;
    const uint64_t lba = load_le64(h + kHdrPartitionEntryLba);
    const uint64_t len = uint64_t{gptl::slot_count(h)} * gptl::kEntrySize;
    const uint64_t ss = gpt.sector_size;
    const std::string name(disk_array[d].name,
                           strnlen(disk_array[d].name, sizeof disk_array[d].name));
    const uint64_t bytes = disk_size(name);
    char t[320];
    uint64_t off = 0;
    if (len == 0 || ss == 0) return {};
    if (bytes != 0 && (__builtin_mul_overflow(lba, ss, &off) || off > bytes || len > bytes - off)) {
        snprintf(t, sizeof t,
                 "the entry array at LBA %" PRIu64 " (%" PRIu64
                 " bytes) runs past the disk's "
                 "end: the disk has %" PRIu64 " sectors of %" PRIu64 " bytes",
                 lba, len, bytes / ss, ss);
        return t;
    }
    if (gpt.initialized != 0 || bytes == 0) return {};
    const std::string path = gptl::kBlockNodeDir + name;
    const gptl::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int err = errno;
    if (fd.ok()) {
        std::vector<uint8_t> arr(len);
        const ssize_t n = pread(fd.get(), arr.data(), len, static_cast<off_t>(off));
        if (n == static_cast<ssize_t>(len)) return {};
        err = n < 0 ? errno : EIO;
    }
    snprintf(t, sizeof t,
             "the entry array at LBA %" PRIu64 " (%" PRIu64
             " bytes) cannot be read from %s: %s; the disk has %" PRIu64 " sectors of %" PRIu64
             " bytes",
             lba, len, path.c_str(), errno_text(err).c_str(), bytes / ss, ss);
    return t;
}

void Map::entry(const Disk &k, uint32_t e, std::vector<Part> *parts) {
    const uint32_t d = k.index;
    const uint8_t *ent = disk_array[d].entries[e];
    const bool no_type = is_zero(ent + kEntTypeGuid, 16), no_unique = !slot_in_use(ent);
    if (no_type && no_unique) return;
    const uint64_t first = load_le64(ent + kEntStartingLba), last = load_le64(ent + kEntEndingLba);
    const std::string name = entry_name(ent);
    char sectors[24] = "-", bytes[24] = "-";
    uint64_t len = 0, nbytes = 0;
    const bool valid_len = gptl::valid_length(first, last);
    if (valid_len) {
        len = last - first + 1;
        snprintf(sectors, sizeof sectors, "%" PRIu64, len);
        if (!__builtin_mul_overflow(len, k.sector_size, &nbytes))
            snprintf(bytes, sizeof bytes, "%" PRIu64, nbytes);
    }
    fprintf(out_, "  %-5u 0x%08x %-36s %-36s %-20s %12" PRIu64 " %12" PRIu64 " %12s %16s\n", e,
            gptl::ctx_id_of(d, e), guid_text(ent + kEntTypeGuid).c_str(),
            guid_text(ent + kEntUniqueGuid).c_str(), name.c_str(), first, last, sectors, bytes);
    const char *where = k.name.c_str();
    if (no_unique) {
        warn("disk %u %s entry %u (%s): type set but unique GUID zero: lookups pass it over", d,
             where, e, name.c_str());
        return;
    }
    if (no_type) {
        warn(
            "disk %u %s entry %u (%s): unused type (zero) with a unique GUID: no lookup "
            "can return it",
            d, where, e, name.c_str());
        return;
    }
    if (!valid_len) {
        warn("disk %u %s entry %u (%s): last LBA %" PRIu64 " below first LBA %" PRIu64
             ": every transfer on it is refused",
             d, where, e, name.c_str(), last, first);
        return;
    }
    if (first < k.first_usable || last > k.last_usable)
        warn("disk %u %s entry %u (%s): LBA %" PRIu64 "..%" PRIu64
             " outside the usable LBA %" PRIu64 "..%" PRIu64
             ": it covers GPT structures, and a write to it can damage the GPT",
             d, where, e, name.c_str(), first, last, k.first_usable, k.last_usable);
    if (k.sectors != 0 && last >= k.sectors)
        warn("disk %u %s entry %u (%s): ends at LBA %" PRIu64 ", past the disk's last LBA %" PRIu64
             ": a lookup reports its full size, but transfers beyond the disk fail",
             d, where, e, name.c_str(), last, k.sectors - 1);
    if (len > UINT32_MAX)
        warn("disk %u %s entry %u (%s): %" PRIu64 " sectors; a lookup reports the low 32 bits (%u)",
             d, where, e, name.c_str(), len, static_cast<uint32_t>(len));
    parts->push_back({d, e, first, last, name});
    by_type_[guid_text(ent + kEntTypeGuid)].push_back(parts->back());
}

void Map::check_array_crc(uint32_t d, const uint8_t *h) {
    const gpt_disk &rec = disk_array[d];
    const uint32_t num = load_le32(h + kHdrNumPartitionEntries),
                   esize = load_le32(h + kHdrSizeOfPartitionEntry);
    const uint32_t want = load_le32(h + kHdrEntryArrayCrc32);
    const uint64_t len = static_cast<uint64_t>(num) * esize;
    if (esize == gptl::kEntrySize && num <= GPT_MAX_ENTRIES) {
        const uint32_t got = crc(&rec.entries[0][0], len);
        if (got != want)
            warn(
                "disk %u %s: entry array CRC32 0x%08x does not match the array (0x%08x): "
                "entries may be damaged; the library does not check it and serves them as "
                "they are",
                d, rec.name, want, got);
        return;
    }
    // Larger than the registry holds: read the whole array from the device.
    uint64_t off;
    if (len > kMaxArrayRead ||
        __builtin_mul_overflow(load_le64(h + kHdrPartitionEntryLba), gpt.sector_size, &off) ||
        off > static_cast<uint64_t>(INT64_MAX)) {
        warn("disk %u %s: entry array of %" PRIu64 " bytes not read: its CRC32 was not checked", d,
             rec.name, len);
        return;
    }
    const std::string path = gptl::kBlockNodeDir + std::string(rec.name);
    const gptl::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> arr(len);
    const ssize_t got_len =
        fd.ok() ? pread(fd.get(), arr.data(), len, static_cast<off_t>(off)) : -1;
    if (got_len != static_cast<ssize_t>(len)) {
        warn("disk %u %s: could not read the entry array from %s: its CRC32 was not checked", d,
             rec.name, path.c_str());
        return;
    }
    const uint32_t got = crc(arr.data(), arr.size());
    if (got != want)
        warn(
            "disk %u %s: entry array CRC32 0x%08x does not match the array (0x%08x, read from "
            "%s): entries may be damaged; the library serves them as they are",
            d, rec.name, want, got, path.c_str());
    if (esize == gptl::kEntrySize) {
        uint32_t hidden = 0;
        for (uint64_t k = GPT_MAX_ENTRIES; k < num; ++k)
            if (slot_in_use(&arr[k * esize])) ++hidden;
        if (hidden != 0)
            warn("disk %u %s: %u partitions beyond entry %u that lookups never see", d, rec.name,
                 hidden, GPT_MAX_ENTRIES - 1);
    }
}

// Lookups search disks from the last to the first and entries from the
// first up: of several partitions of one type, the highest disk index wins,
// and within it the lowest entry index.
void Map::shared_types() {
    for (const auto &[type, parts] : by_type_) {
        if (parts.size() < 2) continue;
        const Part *win = &parts.front();
        std::string all;
        for (size_t i = 0; i < parts.size(); ++i) {
            const Part &p = parts[i];
            if (p.disk > win->disk || (p.disk == win->disk && p.entry < win->entry)) win = &p;
            if (i >= kSharedListed) continue;
            if (!all.empty()) all += ", ";
            all += std::string(disk_array[p.disk].name) + ":" + std::to_string(p.entry) + " (" +
                   p.name + ")";
        }
        if (parts.size() > kSharedListed)
            all += " and " + std::to_string(parts.size() - kSharedListed) + " more";
        // Common (A/B slots, a loader on two LUNs) and harmless while the
        // trusted application expects the winner: a note, not a problem.
        fprintf(out_,
                "note: type %s is shared by %zu partitions: %s; a lookup returns ctx_id 0x%08x "
                "(%s entry %u, %s), never the others\n",
                type.c_str(), parts.size(), all.c_str(), gptl::ctx_id_of(win->disk, win->entry),
                disk_array[win->disk].name, win->entry, win->name.c_str());
    }
}

}  // namespace

int print_gpt_map(FILE *out, const UnreadDisks &unread) { return Map(out, unread).run(); }

// The UTF-16LE partition name as UTF-8; unprintable characters become '?'.
std::string entry_name(const uint8_t *e) {
    std::string out;
    // The name may fill its field without a terminating zero, so the field's size ends the loop
    // too.
    for (size_t i = 0; i + 1 < kEntNameBytes; i += 2) {
        uint32_t c = load_le16(e + kEntName + i);
        if (c == 0) break;
        // A high surrogate is joined only when another whole unit follows within the field. As the
        // last unit it falls to the next branch and becomes '?'.
        if (c >= 0xd800 && c <= 0xdbff && i + 3 < kEntNameBytes) {
            const uint32_t lo = load_le16(e + kEntName + i + 2);
            if (lo >= 0xdc00 && lo <= 0xdfff) {
                // Each half carries 10 bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
                // The extra step of i then skips the low half, which would otherwise be decoded
                // again as a lone surrogate.
                c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
                i += 2;
            } else {
                // Only the high half is replaced; the unit after it is decoded on its own in the
                // next round.
                c = '?';
            }
        } else if ((c >= 0xd800 && c <= 0xdfff) || c < 0x20 || c == 0x7f) {
            // Covers lone surrogates, which have no valid UTF-8 form, and control characters such
            // as a newline, which would break the one-line-per-entry table.
            c = '?';
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the or, so this is 0xc0 | (c >> 6). U+00E9 becomes c3
            // a9.
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes e2 82 ac.
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            // Reached only by joined surrogate pairs, as a single unit stays below 0x10000.
            // U+1F600 becomes f0 9f 98 80.
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    // An empty name becomes a dash, so the name column and the brackets in the warnings are never
    // blank.
    return out.empty() ? "-" : out;
}

}  // namespace gptl_tools
