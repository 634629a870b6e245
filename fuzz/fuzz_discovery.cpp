// Discovery through the real read path: every input builds a device of image
// files behind "/dev/block/bootdevice", "/dev/block/<disk>" and
// "/sys/block/<disk>" (and, on UFS, emulated bsg nodes), runs gpt_init(NULL)
// on a fresh registry, checks the registry byte for byte against the images
// and then a lookup against the entries read. The library has no path prefix, so the target changes
// the world around it: a private mount namespace with tmpfs over /dev and /sys/block, entered once
// per process.
//
// Input, read front to back (zero past its end): the boot device, the disk
// count, then per disk its name and kind, the image size, the GPT header and
// a few partition entries; last the type GUID of a lookup that follows.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry_model.h"
#include "tests/support/gpt_layout.h"
#include "tests/support/mount_namespace.h"
#include "ufs_emu.h"
#include "util/util.h"

namespace fuzz = gptl::test::fuzz;
namespace gl = gptl::test::gpt_layout;

namespace {

constexpr uint8_t kMark = 0x5a;  // registry bytes discovery must not write
constexpr size_t kHeaderLen = 512;
constexpr size_t kArrayLen = GPT_MAX_ENTRIES * 128;
constexpr uint64_t kMaxImage = uint64_t{1} << 40;  // sparse: only the pieces are stored
constexpr int kMaxDisks = 4;
constexpr uint8_t kRead10 = 0x28;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "fuzz_discovery: %s: %s\n", what, strerror(errno));
    abort();
}

bool write_file(const char *path, const char *text) {
    const gptl::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    const size_t n = strlen(text);
    return write(fd.get(), text, n) == static_cast<ssize_t>(n);
}

// The namespace and the fixed part of the world: /dev keeps null, zero and
// urandom; the link targets of the boot device exist.
void enter_world() {
    if (!gptl::test::unshare_private_mounts()) die("private mount namespace");
    static const char *const kKeep[] = {"null", "zero", "urandom"};
    int keep[3];
    for (int i = 0; i < 3; ++i) {
        char path[32];
        snprintf(path, sizeof path, "/dev/%s", kKeep[i]);
        keep[i] = open(path, O_PATH | O_CLOEXEC);
        if (keep[i] < 0) die(path);
    }
    if (mount("gptl-fuzz-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) die("tmpfs on /dev");
    for (int i = 0; i < 3; ++i) {
        char dst[32], src[48];
        snprintf(dst, sizeof dst, "/dev/%s", kKeep[i]);
        snprintf(src, sizeof src, "/proc/self/fd/%d", keep[i]);
        if (!write_file(dst, "") || mount(src, dst, nullptr, MS_BIND, nullptr) != 0) die(dst);
        close(keep[i]);
    }
    if (mount("gptl-fuzz-sys", "/sys/block", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755") != 0)
        die("tmpfs on /sys/block");
    if (mkdir("/dev/block", 0755) != 0 || mkdir("/dev/block/platform", 0755) != 0)
        die("/dev/block");
    for (const char *t : {"/dev/block/platform/7824900.sdhci", "/dev/block/platform/1d84000.ufshc",
                          "/dev/block/platform/ufshc.sdhci", "/dev/block/platform/1c00000.nvme"})
        if (mkdir(t, 0755) != 0) die(t);
}

// Paths made for one input, removed in reverse order afterwards.
struct Made {
    std::vector<std::pair<std::string, bool>> paths;  // path, is a directory
    void add(const std::string &p) { paths.emplace_back(p, false); }
    void dir(const std::string &p) {
        if (mkdir(p.c_str(), 0755) != 0) die(p.c_str());
        paths.emplace_back(p, true);
    }
    void file(const std::string &p, const char *text) {
        if (!write_file(p.c_str(), text)) die(p.c_str());
        add(p);
    }
    ~Made() {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it)
            if ((it->second ? rmdir(it->first.c_str()) : unlink(it->first.c_str())) != 0)
                die(it->first.c_str());
    }
};

// One disk of the input: what exists in the world, and the image's content
// as two pieces (the entry array's 32 KiB from its LBA, and the header
// sector's first 512 bytes at LBA 1, written last) over zeros.
struct Disk {
    std::string name;
    std::string type;  // eMMC type attribute; empty: none
    bool type_file = false;
    bool bsg = false;        // UFS: an emulated bsg node
    bool bsg_fails = false;  // every SCSI command ends in CHECK CONDITION
    bool node = false;       // the image is behind /dev/block/<name>
    uint64_t size = 0;
    uint64_t entry_lba = 0;
    uint8_t header[kHeaderLen] = {};
    fuzz::u128 array_at = 0;
    uint8_t array[kArrayLen] = {};
    uint32_t ss = 0;  // the boot medium's sector size
    int fd = -1;

    // The image's bytes [off, off + len) into out; returns how many of them
    // exist (a prefix: the rest lies beyond the image's end).
    size_t bytes(fuzz::u128 off, size_t len, uint8_t *out) const {
        memset(out, 0, len);
        overlay(array, kArrayLen, array_at, off, len, out);
        overlay(header, kHeaderLen, ss, off, len, out);
        if (off >= size) return 0;
        return size - off < len ? static_cast<size_t>(size - off) : len;
    }

  private:
    static void overlay(const uint8_t *piece, size_t n, fuzz::u128 at, fuzz::u128 off, size_t len,
                        uint8_t *out) {
        const fuzz::u128 lo = at > off ? at : off;
        const fuzz::u128 hi = at + n < off + len ? at + n : off + len;
        if (lo < hi)
            memcpy(out + static_cast<size_t>(lo - off), piece + static_cast<size_t>(lo - at),
                   static_cast<size_t>(hi - lo));
    }
};

struct World {
    int boot = 0;  // 0 eMMC, 1 UFS, 2 unknown
    int link = 0;  // index of the link target, -1 for no link
    int num = 0;
    Disk disks[kMaxDisks];
};

const char *const kTargets[] = {
    "/dev/block/platform/7824900.sdhci", "/dev/block/platform/1d84000.ufshc",
    "/dev/block/platform/ufshc.sdhci",                                      // both words: eMMC
    "/dev/block/platform/1c00000.nvme", "/dev/block/platform/gone.ufshc"};  // dangling

uint64_t pick_lba(fuzz::Reader &r, uint32_t ss) {
    const uint8_t sel = r.u8();
    const uint64_t raw = r.u64();
    switch (sel & 3) {
        case 0:
            return 2 + (raw & 63);
        case 1:
            return raw;
        case 2:
            return 0xffffffffu - (raw & 15);  // the last 32-bit LBAs
        default:
            return static_cast<uint64_t>(INT64_MAX) / ss - 2 + (raw & 7);  // off_t's end
    }
}

uint32_t pick_count(fuzz::Reader &r) {
    const uint8_t sel = r.u8();
    const uint32_t raw = r.u32();
    switch (sel & 3) {
        case 0:
            return raw % 300;
        case 1:
            return raw;
        case 2:
            return 128;
        default:
            return (sel >> 2) & 1 ? 256 : 0;
    }
}

void read_disk(fuzz::Reader &r, int i, int boot, uint32_t ss, Disk *d) {
    d->ss = ss;
    const uint8_t kind = r.u8();
    const bool ufs = boot == 1;
    char name[256];
    switch (kind & 3) {
        case 0:  // the boot medium's own form
            snprintf(name, sizeof name, ufs ? "sd%c" : "mmcblk%d", ufs ? 'a' + i : i);
            break;
        case 1:  // the other medium's, or no disk at all
            snprintf(name, sizeof name,
                     (kind & 4) ? "loop%d"
                     : ufs      ? "mmcblk%d"
                                : "sd%c",
                     (kind & 4) || ufs ? i : 'a' + i);
            break;
        case 2: {  // long: cut in the 35-byte type path, or in the 128-byte fields
            const size_t len = 12 + r.u8() % 240;
            snprintf(name, sizeof name, ufs ? "sd%c" : "mmcblk%d", ufs ? 'a' + i : i);
            size_t n = strlen(name);
            while (n < len) name[n++] = static_cast<char>('a' + n % 26);
            name[n] = '\0';
            break;
        }
        default:
            snprintf(name, sizeof name, ufs ? "sd%cboot%d" : "mmcblk%dboot0", ufs ? 'a' + i : i, i);
            break;
    }
    d->name = name;
    static const char *const kTypeAttr[] = {"MMC\n", "SD\n", "SDIO\n", ""};
    d->type_file = ((kind >> 3) & 1) == 0;
    d->type = kTypeAttr[(kind >> 4) & 3];
    d->bsg = ufs && (kind & 0x40) == 0;
    d->bsg_fails = d->bsg && (kind & 0x80) != 0;
    const uint8_t shape = r.u8();
    d->node = (shape & 1) == 0 || (shape & 2) == 0;  // mostly there

    // Header: signature, 64 bytes of any content, PartitionEntryLBA,
    // NumberOfPartitionEntries, then a fill.
    memcpy(d->header, "EFI PART", 8);
    if (shape & 4) d->header[r.u8() & 7] ^= static_cast<uint8_t>(1 + (r.u8() % 255));
    r.bytes(d->header + gl::kHdrRevision, 64);
    d->entry_lba = pick_lba(r, ss);
    gl::store_le64(d->header + gl::kHdrPartitionEntryLba, d->entry_lba);
    const uint32_t count = pick_count(r);
    gl::store_le32(d->header + gl::kHdrNumPartitionEntries, count);
    memset(d->header + gl::kHdrSizeOfPartitionEntry, r.u8(),
           kHeaderLen - gl::kHdrSizeOfPartitionEntry);

    // Entry array: a fill over its whole span, then a few entries.
    d->array_at = fuzz::u128{d->entry_lba} * ss;
    memset(d->array, (shape & 8) ? r.u8() : 0, sizeof d->array);
    const int nent = r.u8() % 9;
    for (int k = 0; k < nent; ++k) {
        uint8_t *e = d->array + size_t{r.u8()} * gl::kEntrySize;
        const uint8_t f = r.u8();
        memcpy(e + gl::kEntTypeGuid, fuzz::kTypes[f & 3], 16);
        memset(e + gl::kEntUniqueGuid, 0, 16);
        if ((f & 4) == 0) e[gl::kEntUniqueGuid + k] = static_cast<uint8_t>(0xa0 + k);
        gl::store_le64(e + gl::kEntStartingLba, r.u64());
        gl::store_le64(e + gl::kEntEndingLba, r.u64());
        memset(e + gl::kEntAttributes, f, gl::kEntrySize - gl::kEntAttributes);
    }

    // Image size: cut through the header or the array, any small size, or
    // whole with a few sectors to spare.
    const uint8_t sz = r.u8();
    const int8_t delta = static_cast<int8_t>(r.u8());
    const uint32_t raw = r.u32();
    const fuzz::u128 hdr_end = fuzz::u128{ss} + kHeaderLen;
    const fuzz::u128 arr_end = d->array_at + fuzz::u128{count > 256 ? 256 : count} * 128;
    fuzz::u128 size;
    switch (sz & 3) {
        case 0:
            size = hdr_end + delta;
            break;
        case 1:
            size = arr_end + delta;
            break;
        case 2:
            size = raw & 0xffffff;
            break;
        default: {
            const fuzz::u128 end = arr_end > hdr_end ? arr_end : hdr_end;
            size = (end + ss - 1) / ss * ss + fuzz::u128{raw & 3} * ss;
            break;
        }
    }
    if (size > kMaxImage) size = raw & 0xffffff;
    d->size = static_cast<uint64_t>(size);
}

void read_world(fuzz::Reader &r, World *w) {
    const uint8_t b = r.u8();
    w->link = (b & 0x80) ? -1 : (b & 7) % 5;
    // The target names the medium: sdhci first, then ufshc.
    static const int kBoot[] = {0, 1, 0, 2, 2};
    w->boot = w->link < 0 ? 2 : kBoot[w->link];
    const uint32_t ss = w->boot == 1 ? 4096 : 512;
    w->num = r.u8() % (kMaxDisks + 1);
    for (int i = 0; i < w->num; ++i) read_disk(r, i, w->boot, ss, &w->disks[i]);
}

// Writes the pieces that lie inside the image, the array first.
void write_image(Disk &d, const std::string &path) {
    d.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (d.fd < 0 || ftruncate(d.fd, static_cast<off_t>(d.size)) != 0) die(path.c_str());
    auto put = [&](const uint8_t *p, size_t len, fuzz::u128 at) {
        if (at >= d.size) return;
        const size_t n = static_cast<size_t>(at + len > d.size ? d.size - at : len);
        if (pwrite(d.fd, p, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            die(path.c_str());
    };
    put(d.array, kArrayLen, d.array_at);
    put(d.header, kHeaderLen, d.ss);
}

void build(World &w, Made &made) {
    if (w.link >= 0) {
        if (symlink(kTargets[w.link], "/dev/block/bootdevice") != 0) die("bootdevice");
        made.add("/dev/block/bootdevice");
    }
    ufs_emu::reset();
    for (int i = 0; i < w.num; ++i) {
        Disk &d = w.disks[i];
        const std::string sys = "/sys/block/" + d.name;
        made.dir(sys);
        made.dir(sys + "/device");
        if (d.type_file) made.file(sys + "/device/type", d.type.c_str());
        if (!d.node) continue;
        const std::string node = "/dev/block/" + d.name;
        write_image(d, node);
        made.add(node);
        if (!d.bsg) continue;
        const std::string entry = "0:0:0:" + std::to_string(i);
        made.dir(sys + "/device/bsg");
        made.dir(sys + "/device/bsg/" + entry);
        made.file("/dev/" + entry, "");
        if (!ufs_emu::add_node(("/dev/" + entry).c_str(), d.fd, d.ss)) die("ufs_emu::add_node");
        if (d.bsg_fails) {
            ufs_emu::Fault f;
            f.node = "/dev/" + entry;
            f.device_status = ufs_emu::kStatusCheckCondition;
            f.driver_status = ufs_emu::kDriverSense;
            f.sense_key = ufs_emu::kSenseMediumError;
            ufs_emu::inject(f);
        }
    }
}

// What the scan must store: qualifying entries of /sys/block in the order
// the directory lists them (read here, as the library will).
std::vector<const Disk *> expected_scan(const World &w) {
    std::vector<const Disk *> out;
    const gptl::UniqueDir dir(opendir("/sys/block"));
    if (!dir.ok()) die("/sys/block");
    while (const dirent *e = readdir(dir.get())) {
        const Disk *d = nullptr;
        for (int i = 0; i < w.num; ++i)
            if (w.disks[i].name == e->d_name) d = &w.disks[i];
        if (d == nullptr) continue;
        bool q;
        if (w.boot == 1) {
            q = d->name.compare(0, 2, "sd") == 0;
        } else {
            // The type path is cut at 34 characters: longer names find none.
            q = d->name.compare(0, 6, "mmcblk") == 0 && d->name.size() <= 11 && d->type_file &&
                !d->type.empty() && d->type.compare(0, 2, "SD") != 0;
        }
        if (q && out.size() < GPT_MAX_DISKS) out.push_back(d);
    }
    return out;
}

// Status of a read of len bytes at lba through read_lba: the bytes exist or
// the read fails; which failure follows from where it ends.
int32_t expected_read(const Disk &d, uint64_t lba, size_t len) {
    // The block node's path is cut to 127 characters; the bsg node needs a
    // shorter name still, and serves nothing the block node could not.
    if (!d.node || 11 + d.name.size() > 127) return ENOENT;
    const fuzz::u128 off = fuzz::u128{lba} * d.ss;
    if (off > static_cast<fuzz::u128>(INT64_MAX)) return -EINVAL;
    if (len == 0) return 0;
    return off + len <= d.size ? 0 : -EIO;
}

bool only_mark(const uint8_t *p, size_t n) { return fuzz::only_byte(p, n, kMark); }

// The registry area a read targets: its image bytes after success; after a
// failure, each byte either unwritten or the image's own, and nothing from
// beyond the image's end.
void check_area(const uint8_t *got, const Disk &d, fuzz::u128 off, size_t len, bool ok) {
    static uint8_t want[kArrayLen];
    const size_t present = d.bytes(off, len, want);
    if (ok) {
        FUZZ_CHECK(present == len && memcmp(got, want, len) == 0);
        return;
    }
    for (size_t i = 0; i < present; ++i) FUZZ_CHECK(got[i] == kMark || got[i] == want[i]);
    FUZZ_CHECK(only_mark(got + present, len - present));
}

// The lookup over what discovery read: highest disk first, lowest entry
// first, empty slots and entries without a valid length passed over. A disk
// without a signature has unwritten entries, which match no type.
fuzz::LookupAnswer expected_lookup(const std::vector<const Disk *> &scan, const uint8_t *target) {
    namespace rules = gptl::test::registry_rules;
    static const uint8_t zero[16] = {};
    if (memcmp(target, zero, 16) == 0) return {-EINVAL, GPT_CTX_ID_NONE, 0};
    uint32_t length = 0;
    const auto hit = rules::lookup_order(
        static_cast<uint32_t>(scan.size()), [&](uint32_t d) -> std::optional<uint32_t> {
            const Disk &disk = *scan[d];
            if (memcmp(disk.header, "EFI PART", 8) != 0) return std::nullopt;
            const uint32_t n =
                rules::slot_count(gl::load_le32(disk.header + gl::kHdrNumPartitionEntries));
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t e[gl::kEntrySize];
                disk.bytes(disk.array_at + fuzz::u128{k} * gl::kEntrySize, sizeof e, e);
                if (memcmp(e + gl::kEntUniqueGuid, zero, 16) == 0 ||
                    memcmp(e + gl::kEntTypeGuid, target, 16) != 0)
                    continue;
                const uint64_t first = gl::load_le64(e + gl::kEntStartingLba);
                const uint64_t last = gl::load_le64(e + gl::kEntEndingLba);
                if (last < first || last - first == UINT64_MAX) continue;
                length = static_cast<uint32_t>(last - first + 1);
                return k;
            }
            return std::nullopt;
        });
    if (!hit) return {-EINVAL, GPT_CTX_ID_NONE, 0};
    return {0, rules::ctx_id_of(*hit), length};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_world();
    memset(disk_array, kMark, sizeof disk_array);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    static World w;
    w = World{};
    read_world(r, &w);
    // Then a lookup: a failed discovery runs again in full first.
    const uint8_t *target = fuzz::kTypes[r.u8() & 3];
    const uint32_t preset = r.u32();
    gpt_part_info info;
    info.sector_size = ~preset;
    info.ctx_id = preset;
    info.num_sectors = preset ^ 0x5a5a5a5a;
    memcpy(info.guid, target, sizeof info.guid);
    const gpt_part_info before = info;

    int32_t ret, looked;
    std::vector<const Disk *> scan;
    {
        Made made;
        build(w, made);
        scan = w.boot == 2 ? std::vector<const Disk *>{} : expected_scan(w);
        memset(&gpt, 0, sizeof gpt);
        ret = gpt_init(nullptr);
        looked = gpt_init(&info);
        for (int i = 0; i < w.num; ++i) {
            Disk &d = w.disks[i];
            if (d.fd < 0) continue;
            struct stat st;
            FUZZ_CHECK(fstat(d.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == d.size);
            close(d.fd);
            d.fd = -1;
        }
        // Discovery only reads.
        for (const ufs_emu::Command &c : ufs_emu::commands())
            FUZZ_CHECK(!c.cdb.empty() && c.cdb[0] == kRead10);
        // Within the input, so that the fuzzer's leak check finds nothing held.
        ufs_emu::reset();
    }

    static const uint8_t zero[16] = {};
    FUZZ_CHECK(memcmp(null_guid, zero, sizeof zero) == 0);
    if (w.boot == 2) {
        FUZZ_CHECK(ret == 0);
        // Discovery ended: the lookup finds no disk.
        FUZZ_CHECK(looked == -EINVAL && info.sector_size == 0 && info.ctx_id == GPT_CTX_ID_NONE &&
                   info.num_sectors == before.num_sectors);
        FUZZ_CHECK(gpt.initialized == 1 && gpt.dev_type == GPT_DEV_UNKNOWN);
        FUZZ_CHECK(gpt.sector_size == 0 && gpt.num_disks == 0);
        FUZZ_CHECK(only_mark(reinterpret_cast<const uint8_t *>(disk_array), sizeof disk_array));
        return 0;
    }
    const uint32_t ss = w.boot == 1 ? 4096 : 512;
    FUZZ_CHECK(gpt.dev_type == (w.boot == 1 ? GPT_DEV_UFS : GPT_DEV_EMMC));
    FUZZ_CHECK(gpt.sector_size == ss);
    FUZZ_CHECK(gpt.num_disks == scan.size());

    for (size_t i = 0; i < scan.size(); ++i) {
        const std::string &name = scan[i]->name;
        const auto *rec = reinterpret_cast<const uint8_t *>(disk_array[i].name);
        const size_t nl = name.size() > 127 ? 127 : name.size();
        FUZZ_CHECK(memcmp(rec, name.data(), nl) == 0 && rec[nl] == '\0');
        FUZZ_CHECK(only_mark(rec + nl + 1, 127 - nl));
    }

    // Last disk first; the first failure ends discovery with its status.
    int32_t want = 0;
    size_t failed_at = scan.size();  // disks below it are not read
    for (size_t i = scan.size(); i-- > 0;) {
        const Disk &d = *scan[i];
        gpt_disk &rec = disk_array[i];
        const int32_t h = expected_read(d, 1, kHeaderLen);
        check_area(rec.header, d, fuzz::u128{ss}, kHeaderLen, h == 0);
        int32_t a = 0;
        size_t alen = 0;
        if (h == 0 && memcmp(d.header, "EFI PART", 8) == 0) {
            const uint32_t n = gl::load_le32(d.header + gl::kHdrNumPartitionEntries);
            alen = size_t{n > GPT_MAX_ENTRIES ? GPT_MAX_ENTRIES : n} * gl::kEntrySize;
            a = expected_read(d, d.entry_lba, alen);
            check_area(&rec.entries[0][0], d, d.array_at, alen, a == 0);
        }
        FUZZ_CHECK(only_mark(&rec.entries[0][0] + alen, kArrayLen - alen));
        if (h != 0 || a != 0) {
            want = h != 0 ? h : a;
            failed_at = i;
            break;
        }
    }
    FUZZ_CHECK(ret == want);
    FUZZ_CHECK(gpt.initialized == (want == 0 ? 1u : 0u));
    if (want != 0) {
        // The repeated discovery failed alike and left the record alone.
        FUZZ_CHECK(looked == want && memcmp(&info, &before, sizeof info) == 0);
    } else {
        const fuzz::LookupAnswer a = expected_lookup(scan, target);
        FUZZ_CHECK(looked == a.status && info.sector_size == ss && info.ctx_id == a.ctx_id);
        FUZZ_CHECK(info.num_sectors == (a.status == 0 ? a.num_sectors : before.num_sectors));
    }
    // Disks below a failure keep their names and nothing else; records past
    // the scan stay as they were.
    for (size_t i = 0; want != 0 && i < failed_at; ++i)
        FUZZ_CHECK(only_mark(
            reinterpret_cast<const uint8_t *>(&disk_array[i]) + offsetof(gpt_disk, header),
            sizeof(gpt_disk) - offsetof(gpt_disk, header)));
    FUZZ_CHECK(only_mark(reinterpret_cast<const uint8_t *>(&disk_array[scan.size()]),
                         sizeof(gpt_disk) * (GPT_MAX_DISKS - scan.size())));
    memset(disk_array, kMark, sizeof(gpt_disk) * scan.size());
    return 0;
}
