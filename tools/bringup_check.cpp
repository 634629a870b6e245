#include "bringup_check.h"

#include <fcntl.h>
#include <grp.h>
#include <inttypes.h>
#include <limits.h>
#include <linux/bsg.h>
#include <pwd.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpt/format.h"
#include "gpt/registry_rules.h"
#include "gpt_listener.h"
#include "gpt_map.h"
#include "guid.h"
#include "sg_read10.h"
#include "util/util.h"

namespace gptl_tools {
namespace {

// The largest transfer a request can ask for: the shared buffer holds 128
// sectors of 4096 bytes behind the answer.
constexpr uint32_t kLargestRequestSectors = 128;
// 128 * 4096 = 524288 bytes, so a queue passes with max_hw_sectors_kb of at least 512 and, with
// 4096-byte pages, max_segments of at least 128.
constexpr uint64_t kLargestRequestBytes = uint64_t{kLargestRequestSectors} * 4096;

std::string errno_text(int err) {
    char t[96];
    snprintf(t, sizeof t, "%s (errno %d)", strerror(err), err);
    return t;
}

// A number from a one-line sysfs attribute; false when absent or malformed.
bool read_sysfs_u64(const std::string &path, uint64_t *v) {
    // On any failure *v keeps the caller's value, so callers must go by the return value and not
    // by the number.
    const gptl::UniqueFile f(fopen(path.c_str(), "re"));
    if (!f.ok()) return false;
    char line[64] = {};
    if (fgets(line, sizeof line, f.get()) == nullptr) return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno, which it leaves alone on success, so a stale
    // value has to be cleared first.
    errno = 0;
    const unsigned long long n = strtoull(line, &end, 10);
    // end == line means no digits were found. Only a newline or the end of the text may follow the
    // number: "4096\n" gives 4096, "4096 kB" is refused.
    if (errno != 0 || end == line || (*end != '\0' && *end != '\n')) return false;
    *v = n;
    return true;
}

std::string user_name(uid_t uid) {
    // getpwuid returns storage that a later call may overwrite, so the name is copied into a
    // string at once. An id without an account entry is shown as its number.
    const passwd *p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group *g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

class Check {
  public:
    explicit Check(FILE *out) : out_(out) {}
    int run(const std::vector<std::string> &types);

  private:
    // A device node seen by disk() or ufs_path(), kept so that nodes() can report its owner, mode
    // and access at the end. The role is the label used in messages.
    struct Node {
        std::string path, role;
        bool need_write;
        bool open_reported = false;  // its failed open is a problem already
    };

    __attribute__((format(printf, 2, 3))) void say(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        fputs("  ", out_);
        vfprintf(out_, fmt, ap);
        fputc('\n', out_);
        va_end(ap);
    }
    __attribute__((format(printf, 2, 3))) void problem(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        char t[512];
        vsnprintf(t, sizeof t, fmt, ap);
        va_end(ap);
        fprintf(out_, "  PROBLEM: %s\n", t);
        problems_.push_back(subject_.empty() ? t : subject_ + ": " + t);
    }
    void boot_device(int32_t init);
    // A disk's bsg node and how its open went; node: its place in nodes_.
    struct UfsNode {
        std::string path;  // empty: the disk has none
        size_t node = 0;
        gptl::UniqueFd fd;
        int err = 0;
    };
    void disk(uint32_t d);
    void ufs_path(const std::string &name, const UfsNode &bsg, int block_fd);
    void queue_limits(const std::string &name);
    void gpt_health();
    void lookup(const std::string &type);
    void nodes();

    // Borrowed from the caller and never closed here.
    FILE *out_;
    std::string subject_;  // what the problems found now are about, for the summary
    // Its size is the result of run(), so each problem() call raises the return value by one.
    std::vector<std::string> problems_;
    std::vector<Node> nodes_;
    UnreadDisks unread_;  // disks whose GPT discovery could not read, with why
};

void Check::boot_device(int32_t init) {
    fprintf(out_, "boot device\n");
    subject_ = "boot device";
    char target[PATH_MAX];
    const ssize_t n = readlink(gptl::kBootDeviceLink, target, sizeof target - 1);
    if (n < 0) {
        problem("no %s link (%s): the listener cannot tell UFS from eMMC", gptl::kBootDeviceLink,
                errno_text(errno).c_str());
    } else {
        target[n] = '\0';
        struct stat st;
        const bool exists = stat(gptl::kBootDeviceLink, &st) == 0;
        say("%s -> %s%s", gptl::kBootDeviceLink, target, exists ? "" : " (target missing)");
    }
    const char *type = gpt.dev_type == GPT_DEV_UFS    ? "UFS"
                       : gpt.dev_type == GPT_DEV_EMMC ? "eMMC"
                                                      : nullptr;
    if (type == nullptr)
        problem("detection chose no device type (dev_type %d): every lookup answers -22",
                gpt.dev_type);
    else
        say("detection chose %s, %u-byte sectors; discovery found %u disk%s", type, gpt.sector_size,
            gpt.num_disks, gpt.num_disks == 1 ? "" : "s");
    if (init != 0)
        problem("discovery failed: gpt_init_service returned %d", init);
    else if (type != nullptr && gpt.num_disks == 0)
        problem("discovery took no disk from /sys/block: every lookup answers -22");
}

// The disk's bsg node as the library finds it: the first entry of its
// sysfs bsg folder, under /dev; empty when there is none.
std::string bsg_node_of(const std::string &name) {
    const gptl::UniqueDir d(opendir((gptl::kSysBlockDir + name + gptl::kDiskBsgDir).c_str()));
    while (d.ok()) {
        const dirent *e = readdir(d.get());
        if (e == nullptr) break;
        if (e->d_name[0] != '.') return gptl::kDevDir + std::string(e->d_name);
    }
    return {};
}

// On UFS discovery and transfers go through the bsg node first and fall back
// to the block node; on eMMC the block node is the only way. A disk neither
// opens is one problem, however many nodes refused.
void Check::disk(uint32_t d) {
    const std::string name(disk_array[d].name,
                           strnlen(disk_array[d].name, sizeof disk_array[d].name));
    fprintf(out_, "disk %u %s\n", d, name.c_str());
    subject_ = name;
    const bool ufs = gpt.dev_type == GPT_DEV_UFS;
    const std::string block = gptl::kBlockNodeDir + name;
    nodes_.push_back({block, "block node", true});
    const size_t block_node = nodes_.size() - 1;
    const gptl::UniqueFd fd(open(block.c_str(), O_RDONLY | O_CLOEXEC));
    const int block_err = fd.ok() ? 0 : errno;
    UfsNode bsg;
    if (ufs) {
        bsg.path = bsg_node_of(name);
        if (!bsg.path.empty()) {
            nodes_.push_back({bsg.path, "bsg node", true});
            bsg.node = nodes_.size() - 1;
            // Read-write, as the library opens it; only READ(10) is sent.
            bsg.fd.reset(open(bsg.path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
            bsg.err = bsg.fd.ok() ? 0 : errno;
        }
    }
    if (block_err != 0) {
        nodes_[block_node].open_reported = true;
        std::string why = "cannot open " + block + ": " + errno_text(block_err);
        // Discovery passes over a disk whose node refuses it: its GPT is then
        // missing from the registry, not necessarily from the disk.
        const bool gpt_read = memcmp(disk_array[d].header + gptl::kHdrSignature,
                                     gptl::kGptSignature, sizeof gptl::kGptSignature) == 0;
        if (!gpt_read) unread_[d] = why;
        if (ufs && bsg.fd.ok()) {
            problem("%s: transfers cannot fall back to the block node when SG_IO fails",
                    why.c_str());
        } else {
            if (ufs && bsg.path.empty()) {
                why += ", and there is no bsg node";
            } else if (ufs) {
                why += ", nor " + bsg.path + ": " + errno_text(bsg.err);
                nodes_[bsg.node].open_reported = true;
            }
            if (!gpt_read) unread_[d] = why;
            problem(gpt_read ? "%s: nothing on this disk can be read"
                             : "%s: the GPT could not be read, nothing on this disk can be found",
                    why.c_str());
        }
    }

    uint64_t lbs = 0;
    const std::string queue = gptl::kSysBlockDir + name + "/queue/";
    if (!read_sysfs_u64(queue + "logical_block_size", &lbs))
        say("logical block size: not reported (no %slogical_block_size)", queue.c_str());
    else if (lbs != gpt.sector_size)
        problem("the kernel's logical block size is %" PRIu64
                ", the library's sector size %u: every offset on this disk would be wrong",
                lbs, gpt.sector_size);
    else
        say("logical block size %" PRIu64 ", as the library assumes", lbs);
    if (ufs) {
        ufs_path(name, bsg, fd.get());
        queue_limits(name);
    }
}

// The SCSI path the library takes on UFS: the disk's bsg node, one READ(10)
// of LBA 1 through SG_IO, and the same bytes through the block node. A node
// the disk's own problem already counts is only described here.
void Check::ufs_path(const std::string &name, const UfsNode &bsg, int block_fd) {
    const bool fallback = block_fd >= 0;
    const char *falls_back = fallback ? "every transfer falls back to the block node"
                                      : "nothing on this disk can be read (the block node does "
                                        "not open either)";
    if (bsg.path.empty()) {
        const std::string dir = gptl::kSysBlockDir + name + gptl::kDiskBsgDir;
        if (fallback)
            problem(
                "no bsg node (%s is missing or empty): every transfer falls back to the block "
                "node, writes without FUA",
                dir.c_str());
        else
            say("no bsg node (%s is missing or empty)", dir.c_str());
        return;
    }
    if (!bsg.fd.ok()) {
        if (fallback)
            problem("bsg node %s does not open read-write: %s: %s", bsg.path.c_str(),
                    errno_text(bsg.err).c_str(), falls_back);
        else
            say("bsg node %s does not open read-write: %s", bsg.path.c_str(),
                errno_text(bsg.err).c_str());
        return;
    }
    say("bsg node %s opens", bsg.path.c_str());

    const uint32_t ss = gpt.sector_size;
    std::vector<uint8_t> via_sg(ss), via_block(ss);
    // READ(10) of LBA 1, one block, with FUA as the library sends it: the
    // device must answer it from its medium, not from its cache.
    gptl_tools::SgRead10 r;
    const sg_io_v4 &h = r.hdr;
    if (gptl_tools::sg_read10(bsg.fd.get(), 1, via_sg.data(), ss, &r) != 0) {
        problem("SG_IO READ(10) of LBA 1 on %s failed: %s: %s", bsg.path.c_str(),
                errno_text(errno).c_str(), falls_back);
        return;
    }
    if (h.info != 0 || h.device_status != 0 || h.transport_status != 0 || h.driver_status != 0) {
        problem(
            "SG_IO READ(10) of LBA 1 on %s: device status 0x%x, transport 0x%x, driver 0x%x, "
            "sense key 0x%x: %s",
            bsg.path.c_str(), h.device_status, h.transport_status, h.driver_status,
            h.response_len > 2 ? r.sense[2] & 0x0f : 0, falls_back);
        return;
    }
    // The library takes GOOD with a residual for a failure, as it must.
    if (h.din_resid != 0) {
        problem("SG_IO READ(10) of LBA 1 on %s left %d of %u bytes unmoved: %s", bsg.path.c_str(),
                h.din_resid, ss, falls_back);
        return;
    }
    if (!fallback) {
        say("READ(10) of LBA 1 through SG_IO: %u bytes; not compared, the block node does not "
            "open",
            ss);
        return;
    }
    if (pread(block_fd, via_block.data(), ss, ss) != static_cast<ssize_t>(ss)) {
        problem("cannot read LBA 1 through the block node: %s", errno_text(errno).c_str());
        return;
    }
    if (via_sg != via_block)
        problem(
            "READ(10) of LBA 1 through %s differs from the block node's LBA 1: the bsg node "
            "is not this disk's, or its block size is not %u",
            bsg.path.c_str(), ss);
    else
        say("READ(10) of LBA 1 through SG_IO: %u bytes, the same as through the block node", ss);
}

// A request the queue cannot take in one command fails on the bsg node; the
// library then serves it through the block node.
void Check::queue_limits(const std::string &name) {
    const std::string queue = gptl::kSysBlockDir + name + "/queue/";
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t hw_kb = 0, segments = 0;
    const bool have_hw = read_sysfs_u64(queue + "max_hw_sectors_kb", &hw_kb);
    const bool have_seg = read_sysfs_u64(queue + "max_segments", &segments);
    // Gives up only if both limits are absent. With just one known, the check goes by that one and
    // prints the other as "?".
    if (!have_hw && !have_seg) {
        say("queue limits: not reported (no %smax_hw_sectors_kb, max_segments); page size %" PRIu64,
            queue.c_str(), page);
        return;
    }
    // The shared buffer is ordinary memory: in the worst case one segment
    // per page.
    uint64_t limit = UINT64_MAX;
    // The smaller limit wins. With max_hw_sectors_kb 256, max_segments 128 and 4096-byte pages,
    // the limits are 262144 and 524288 bytes; 262144 is below the largest request, so anything
    // above 64 sectors of 4096 bytes is reported as falling back.
    if (have_hw) limit = std::min(limit, hw_kb * 1024);
    if (have_seg) limit = std::min(limit, segments * page);
    char hw[32] = "?", seg[32] = "?";
    if (have_hw) snprintf(hw, sizeof hw, "%" PRIu64, hw_kb);
    if (have_seg) snprintf(seg, sizeof seg, "%" PRIu64, segments);
    if (limit >= kLargestRequestBytes)
        say("queue: max_hw_sectors_kb %s, max_segments %s, page size %" PRIu64
            ": fine for the largest request (%u sectors of 4096 bytes)",
            hw, seg, page, kLargestRequestSectors);
    else
        say("queue: max_hw_sectors_kb %s, max_segments %s, page size %" PRIu64
            ": requests above %" PRIu64 " sectors will fall back to the block node",
            hw, seg, page, limit / gpt.sector_size);
}

// Captures the partition map in memory and picks out its marked lines: warnings become problems,
// notes are passed on, and the rest is dropped.
void Check::gpt_health() {
    fprintf(out_, "GPT\n");
    subject_.clear();  // the map's lines name their disk
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    if (mem == nullptr) {
        problem("cannot build the partition map: %s", errno_text(errno).c_str());
        return;
    }
    const int warnings = print_gpt_map(mem, unread_);
    // The stream must be closed before text and len are read, as they are only brought up to date
    // by a flush or close. The buffer then belongs to this method, which frees it after copying.
    fclose(mem);
    std::string all(text, len);
    free(text);
    uint32_t partitions = 0;
    for (uint32_t d = 0; d < gptl::scanned_disks(); ++d)
        for (uint32_t k = 0; k < gptl::slot_count(disk_array[d]); ++k) {
            const uint8_t *e = disk_array[d].entries[k];
            // A slot with an all-zero type GUID is not counted as a partition.
            if (gptl::slot_in_use(e) && memcmp(e + gptl::kEntTypeGuid, null_guid, 16) != 0)
                ++partitions;
        }
    say("%u partition%s on %u disk%s, %d warning%s", partitions, partitions == 1 ? "" : "s",
        gpt.num_disks, gpt.num_disks == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        // A last line without a newline still counts; pos then moves past the end and stops the
        // loop.
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        // rfind with position 0 tests for a prefix. The 9 skips "warning: ", which the PROBLEM
        // label replaces; notes keep their prefix.
        if (line.rfind("warning: ", 0) == 0)
            problem("%s", line.c_str() + 9);
        else if (line.rfind("note: ", 0) == 0)
            say("%s", line.c_str());
    }
}

// Asks the library for the type as a client would, then scans the registry itself for other
// partitions of that type, which the lookup leaves out.
void Check::lookup(const std::string &type) {
    fprintf(out_, "type %s\n", type.c_str());
    subject_ = "type " + type;
    gpt_part_info pi{};
    if (!parse_guid(type.c_str(), pi.guid)) return;  // checked by the caller
    const int32_t rc = gpt_init(&pi);
    if (rc != 0) {
        problem("no partition of this type: a lookup answers %d", rc);
        return;
    }
    uint32_t d, k;
    // The id is decoded before use because d and k index the registry below.
    if (!gptl::decode_ctx_id(pi.ctx_id, &d, &k)) {
        problem("a lookup answers 0 with ctx_id 0x%08x, which names no partition", pi.ctx_id);
        return;
    }
    // The product is widened to 64 bits first: 1048576 sectors of 4096 bytes are 4 GiB, which
    // would wrap to 0 in 32 bits.
    say("a lookup returns ctx_id 0x%08x: %s entry %u (%s), %u sectors of %u bytes (%" PRIu64
        " bytes)",
        pi.ctx_id, disk_array[d].name, k, entry_name(disk_array[d].entries[k]).c_str(),
        pi.num_sectors, pi.sector_size, uint64_t{pi.num_sectors} * pi.sector_size);
    std::string others;
    for (uint32_t od = 0; od < gptl::scanned_disks(); ++od)
        for (uint32_t ok = 0; ok < gptl::slot_count(disk_array[od]); ++ok) {
            const uint8_t *e = disk_array[od].entries[ok];
            // Passes over the partition the lookup returned, entries of another type and slots not
            // in use.
            if ((od == d && ok == k) || memcmp(e + gptl::kEntTypeGuid, pi.guid, 16) != 0 ||
                !gptl::slot_in_use(e))
                continue;
            others += (others.empty() ? "" : ", ") + std::string(disk_array[od].name) + " entry " +
                      std::to_string(ok) + " (" + entry_name(e) + ")";
        }
    if (others.empty())
        say("no other partition has this type");
    else
        say("shared with %s: a lookup never returns those", others.c_str());
}

// Who may use what the listener opens, for the user this runs as.
void Check::nodes() {
    fprintf(out_, "nodes, for uid %u (%s) gid %u (%s)\n", geteuid(), user_name(geteuid()).c_str(),
            getegid(), group_name(getegid()).c_str());
    subject_.clear();  // the lines name their node
    for (const Node &n : nodes_) {
        struct stat st;
        if (stat(n.path.c_str(), &st) != 0) {
            problem("%s %s: %s", n.role.c_str(), n.path.c_str(), errno_text(errno).c_str());
            continue;
        }
        const bool r = faccessat(AT_FDCWD, n.path.c_str(), R_OK, AT_EACCESS) == 0;
        const bool w = faccessat(AT_FDCWD, n.path.c_str(), W_OK, AT_EACCESS) == 0;
        const char *kind = S_ISBLK(st.st_mode)   ? "block"
                           : S_ISCHR(st.st_mode) ? "char"
                                                 : "not a device";
        say("%-22s %-5s %s:%s %04o: %s", n.path.c_str(), kind, user_name(st.st_uid).c_str(),
            group_name(st.st_gid).c_str(), st.st_mode & 07777,
            r && w ? "read-write"
            : r    ? "read-only"
                   : "no access");
        if (n.open_reported) continue;
        if (!r)
            problem("%s %s is not readable by this user: nothing on it can be read", n.role.c_str(),
                    n.path.c_str());
        else if (n.need_write && !w)
            problem("%s %s is not writable by this user: writes through it fail", n.role.c_str(),
                    n.path.c_str());
    }
}

int Check::run(const std::vector<std::string> &types) {
    const int32_t init = gpt_init_service();
    boot_device(init);
    for (uint32_t d = 0; d < gptl::scanned_disks(); ++d) disk(d);
    if (gpt.num_disks > 0) gpt_health();
    for (const std::string &t : types) lookup(t);
    nodes();
    if (problems_.empty()) {
        fprintf(out_, "result: ready, nothing stands in the way\n");
    } else {
        fprintf(out_, "result: %zu problem%s\n", problems_.size(),
                problems_.size() == 1 ? "" : "s");
        for (const std::string &p : problems_) fprintf(out_, "  - %s\n", p.c_str());
    }
    return static_cast<int>(problems_.size());
}

}  // namespace

// Each call works on a new Check, so no problems or nodes carry over from an earlier run.
int run_bringup_check(FILE *out, const std::vector<std::string> &types) {
    return Check(out).run(types);
}

}  // namespace gptl_tools
