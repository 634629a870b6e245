// Fault soak: a long run of requests from a secure side in another process
// (gptl_soak_peer, through the stand-in channel) to the listener in this
// process, on a device of several disks, UFS (4096-byte sectors, SCSI through
// the emulator) and eMMC (512). Valid lookups, reads and writes are mixed
// with invalid ones, and faults are injected while it runs. A model of the
// device (the images and the registry, built here) predicts every answer,
// including whether each armed fault fires; the disks are compared with the
// model at 10% and at the end.
//
// GPTL_SOAK_REQUESTS sets the number of requests per medium (default
// kDefaultRequests); GPTL_SOAK_SEED the generator's seed.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "child_process.h"
#include "faults.h"
#include "registry_rules.h"
#include "soak_proto.h"
#include "svc_test_util.h"
#include "ufs_emu.h"

namespace {

using namespace gptl::test::soak;
namespace soak_faults = gptl::test::soak_faults;
using gptl::test::Guid;
using Faults = soak_faults::Kind;

constexpr uint64_t kDefaultRequests = 5000;
// Growth of the resident set from 10% to the end that counts as noise: the
// emulator's record of the last 4096 commands fills up meanwhile.
constexpr long kRssNoiseKb = 4096;
constexpr uint32_t kBuf = GPT_LISTENER_BUF_SIZE;
// The answer to a transfer is five 32-bit words, 20 bytes. Read data follows right behind it in
// the shared buffer, and the peer hashes from that same offset, so the two must stay equal.
constexpr uint32_t kTransferRsp = 20;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

long rss_kb() {
    const gptl::UniqueFile f(fopen("/proc/self/status", "re"));
    if (!f.ok()) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f.get()) != nullptr)
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    return kb;
}

std::vector<uint8_t> le_words(std::initializer_list<uint32_t> ws) {
    return gptl::test::msg::words(ws);
}

// ---- The device and its model ----

struct PartModel {
    // disk indexes Model::disks_, which follows the registry's order and not the order of
    // creation; entry is the index in that disk's partition table. first and last are both
    // inclusive, so first 6 and last 13 make a length of 8.
    uint32_t disk, entry;
    Guid type;
    bool ghost;  // all-zero unique GUID: no lookup finds it, no handle reaches it
    uint64_t first, last;
    uint64_t length() const { return last - first + 1; }
};

struct DiskModel {
    std::string name;
    gptl::test::Disk *dev;
    std::vector<uint8_t> image;
    uint32_t slots;  // NumberOfPartitionEntries
};

struct DiskPlan {
    const char *name;
    uint64_t bytes;
    uint32_t slots;
};

const Guid kTypes[] = {
    gptl::test::guid("EF32A33B-A409-486C-9141-9FFB711F6266"),
    gptl::test::guid("0D1E2F30-4152-4637-8899-AABBCCDDEEFF"),
    gptl::test::guid("8A4B2C5E-61D7-4F1C-9E33-2B0C7D8E9F10"),
    gptl::test::guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    gptl::test::guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
};
const Guid kMissingType = gptl::test::guid("11111111-2222-3333-4444-555555555555");

class Model {
  public:
    Model(gptl::test::Sandbox &sb, bool ufs) : ufs_(ufs), ss_(ufs ? 4096 : 512) {
        const std::vector<DiskPlan> plans = ufs ? std::vector<DiskPlan>{{"sda", 4u << 20, 128},
                                                                        {"sdb", 2u << 20, 16},
                                                                        {"sdc", 2u << 20, 128},
                                                                        {"sdd", 1u << 20, 64}}
                                                : std::vector<DiskPlan>{{"mmcblk0", 4u << 20, 128},
                                                                        {"mmcblk1", 2u << 20, 16},
                                                                        {"mmcblk2", 1u << 20, 64}};
        if (ufs)
            sb.boot_ufs();
        else
            sb.boot_emmc();
        std::vector<std::pair<std::string, gptl::test::GptBuilder>> tables;
        for (size_t i = 0; i < plans.size(); ++i) {
            const DiskPlan &p = plans[i];
            gptl::test::Disk &d =
                ufs ? sb.add_ufs_disk(p.name, p.bytes) : sb.add_emmc_disk(p.name, p.bytes);
            std::vector<uint8_t> content(p.bytes);
            fill(content.data(), content.size(), 0x5eed0000 + i);
            d.write(0, content);
            gptl::test::GptBuilder b(ss_, d.sectors());
            b.num_partition_entries = p.slots;
            b.first_usable_lba = 2 + (uint64_t{p.slots} * 128 + ss_ - 1) / ss_;
            // One sector, a few, a slot with a zero unique GUID, one longer
            // than the shared buffer holds, and the rest.
            const uint64_t sizes[] = {1, 8, 16, max_read() + 37, 0};
            uint64_t at = b.first_usable_lba;
            for (size_t k = 0; k < std::size(sizes); ++k) {
                const uint64_t end = sizes[k] != 0 ? at + sizes[k] - 1 : b.last_usable_lba;
                if (end > b.last_usable_lba || end < at) break;
                gptl::test::GptEntry e;
                e.type_guid = kTypes[(i + k) % std::size(kTypes)];
                e.first_lba = at;
                e.last_lba = end;
                b.add(e, k == 2);
                at = end + 3;
            }
            d.write_gpt(b);
            tables.emplace_back(p.name, b);
            disks_by_name_.push_back({p.name, &d, {}, p.slots});
        }
        // The registry lists the disks in the order /sys/block yields them.
        const gptl::UniqueDir dir(opendir("/sys/block"));
        if (!dir.ok()) throw std::runtime_error("opendir /sys/block");
        while (dirent *e = readdir(dir.get())) {
            for (auto &dm : disks_by_name_)
                if (dm.name == e->d_name) disks_.push_back(dm);
        }
        for (uint32_t d = 0; d < disks_.size(); ++d) {
            auto &dm = disks_[d];
            dm.image = dm.dev->read(0, dm.dev->size_bytes());
            for (auto &[name, b] : tables) {
                if (name != dm.name) continue;
                for (uint32_t k = 0; k < b.entries.size(); ++k) {
                    const auto &e = b.entries[k];
                    const bool ghost = e.unique_guid == Guid{};
                    parts_.push_back({d, k, e.type_guid, ghost, e.first_lba, e.last_lba});
                }
            }
        }
    }

    bool ufs() const { return ufs_; }
    uint32_t ss() const { return ss_; }
    uint32_t max_read() const { return (kBuf - kTransferRsp) / ss_; }
    const std::vector<DiskModel> &disks() const { return disks_; }
    const std::vector<PartModel> &parts() const { return parts_; }

    // The part a handle names, if it is one the library must serve.
    const PartModel *resolve(uint32_t ctx) const {
        namespace rules = gptl::test::registry_rules;
        const auto s =
            rules::slot_in_scan(ctx, static_cast<uint32_t>(disks_.size()),
                                [&](uint32_t d) { return rules::slot_count(disks_[d].slots); });
        return s ? part_at(*s) : nullptr;
    }
    const PartModel *lookup(const Guid &type) const {
        namespace rules = gptl::test::registry_rules;
        if (type == Guid{}) return nullptr;
        const auto s = rules::lookup_order(
            static_cast<uint32_t>(disks_.size()), [&](uint32_t d) -> std::optional<uint32_t> {
                std::optional<uint32_t> lowest;
                for (const auto &p : parts_) {
                    if (p.disk == d && !p.ghost && p.type == type && (!lowest || p.entry < *lowest))
                        lowest = p.entry;
                }
                return lowest;
            });
        return s ? part_at(*s) : nullptr;
    }

    // Pointer into the disk's image for a sector counted from the start of the partition: with
    // first 6 and start 2 it is sector 8 of the disk. It checks no range, so callers pass only
    // transfers that were found valid.
    uint8_t *at(const PartModel &p, uint32_t start) {
        return disks_[p.disk].image.data() + (p.first + start) * ss_;
    }

    // Every disk's bytes (through its device, or in its image file after a
    // flush) against the model; the first difference, or "".
    std::string compare(bool image_files = false) const {
        for (const auto &d : disks_) {
            if (image_files) d.dev->flush();
            const auto got =
                image_files ? d.dev->read_image(0, d.image.size()) : d.dev->read(0, d.image.size());
            if (got == d.image) continue;
            const size_t i =
                std::mismatch(got.begin(), got.end(), d.image.begin()).first - got.begin();
            return d.name + " differs first at byte " + std::to_string(i) + " (sector " +
                   std::to_string(i / ss_) + ")";
        }
        return "";
    }

  private:
    // The live partition in a slot; null for an empty slot or a ghost.
    const PartModel *part_at(gptl::test::registry_rules::Slot s) const {
        for (const auto &p : parts_)
            if (p.disk == s.disk && p.entry == s.entry) return p.ghost ? nullptr : &p;
        return nullptr;
    }

    bool ufs_;
    uint32_t ss_;
    std::vector<DiskModel> disks_by_name_, disks_;
    std::vector<PartModel> parts_;
};

// ---- One request: what is sent, armed and expected ----

enum Scsi { kNoScsi, kCheckCondition, kIoctlFails, kUnderrun };

enum class Cat { kRead, kWrite, kLookup, kRefused, kOther };

// A request with its expected outcome, complete before anything is sent. Faults may be armed that
// must stay silent, so what is armed and what is expected to fire are kept apart.
struct Planned {
    std::string what;
    Cat cat = Cat::kOther;
    int32_t status = 0;  // of a transfer
    Op op{};
    // Faults to arm.
    int block_open_errno = 0, bsg_open_errno = 0;
    bool short_read = false, send_fails = false;
    Scsi scsi = kNoScsi;
    uint8_t sense_key = 0, asc = 0;
    int ioctl_errno = 0;
    uint32_t underrun = 0;  // bytes the first command leaves unmoved
    // Expected.
    std::vector<uint8_t> rsp;
    int32_t rsp_offset = 0;
    bool check_hash = false;
    uint64_t hash = 0;
    uint32_t fired = 0;  // bits of soak_faults::Kind
    bool scsi_fires = false;
    // A write that succeeds changes the model here.
    const PartModel *write_part = nullptr;
    uint32_t write_start = 0;
    // A write that fails after an underrun leaves the bytes the device took:
    // the first partial_write bytes of the data.
    bool partial = false;
    uint32_t partial_write = 0;
};

struct Figures {
    uint64_t served = 0, wrong = 0, no_answer = 0, interrupts = 0, bursts = 0, reconnects = 0,
             restarts = 0;
    uint64_t fired[soak_faults::kKinds] = {};
    uint64_t check_conditions = 0, ioctl_failures = 0, underruns = 0;
    uint64_t valid_reads = 0, valid_writes = 0, lookups = 0, refused = 0;
};

class Generator {
  public:
    Generator(Model &m, uint64_t seed) : m_(m), rng_(seed) {}

    // The expected hash of a read is taken from the model as it stands now, so the write of one
    // request has to be in the model before the following one is planned. The same seed gives the
    // same requests, and a draw added anywhere shifts those after it.
    Planned next() {
        Planned p;
        const unsigned c = pick(100);
        if (c < 30)
            valid_transfer(p, GPT_CMD_READ);
        else if (c < 52)
            valid_transfer(p, GPT_CMD_WRITE);
        else if (c < 70)
            lookup(p);
        else if (c < 90)
            invalid_transfer(p);
        else if (c < 95)
            partition_request(p);
        else
            unknown_command(p);
        // Every kind of request is answered, refused ones too, so a failing send is expected to
        // fire whichever was drawn.
        if (pick(100) < 4) {
            p.send_fails = true;
            p.fired |= 1u << Faults::kSend;
        }
        if (pick(100) < 5) p.op.interrupts = 1 + pick(8);
        return p;
    }

  private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    const PartModel &any_part() {
        std::vector<const PartModel *> live;
        for (const auto &p : m_.parts())
            if (!p.ghost) live.push_back(&p);
        return *live[pick(static_cast<unsigned>(live.size()))];
    }
    static uint32_t ctx_id_of(const PartModel &p) { return (p.disk << 16) | p.entry; }

    // Out of 100 runs, 5 are empty, 70 have 1 to 8 sectors, 18 have 9 to 64 and 7 go up to the
    // limit; all are capped at the limit. limit must not be 0, as it serves as a divisor.
    uint32_t run_length(uint64_t limit) {
        const unsigned r = pick(100);
        uint64_t n = r < 5 ? 0 : r < 75 ? 1 + pick(8) : r < 93 ? 9 + pick(56) : 1 + rng_() % limit;
        return static_cast<uint32_t>(std::min<uint64_t>(n, limit));
    }

    // req must fit the 28 bytes of Op::req. The longest, the lookup, fills them exactly with three
    // words and a 16-byte GUID.
    void set_request(Planned &p, const std::vector<uint8_t> &req) {
        p.op.kind = OpKind::kCall;
        p.op.req_len = static_cast<uint32_t>(req.size());
        memcpy(p.op.req, req.data(), req.size());
    }

    // Storage faults for a transfer the library will carry out, and the
    // status they lead to; nothing fires for one refused before storage.
    int32_t storage_faults(Planned &p, bool is_read, uint32_t bytes, bool reaches_storage) {
        if (pick(100) >= 30) return 0;
        static const int kOpenErrnos[] = {EACCES, EIO, ENOENT, ENXIO, EBUSY};
        bool bsg_failed = false;
        if (m_.ufs()) {
            switch (pick(5)) {
                case 0:
                    p.bsg_open_errno = kOpenErrnos[pick(5)];
                    if (reaches_storage) p.fired |= 1u << Faults::kBsgOpen;
                    break;
                case 1: {
                    static const uint8_t kKeys[][2] = {{0x03, 0x11}, {0x04, 0x44}, {0x06, 0x29},
                                                       {0x02, 0x04}, {0x05, 0x21}, {0x0b, 0x47}};
                    const auto &k = kKeys[pick(6)];
                    p.scsi = kCheckCondition;
                    p.sense_key = k[0];
                    p.asc = k[1];
                    break;
                }
                case 2:
                    p.scsi = kIoctlFails;
                    p.ioctl_errno = pick(2) ? EIO : EINVAL;
                    break;
                case 3:
                    // At most a sector: never more than the first command moves.
                    p.scsi = kUnderrun;
                    p.underrun = 1 + pick(m_.ss());
                    break;
                default:
                    break;  // the UFS path works; a block-node fault below must not fire
            }
            p.scsi_fires = reaches_storage && p.scsi != kNoScsi;
            // An underrun of a command that moves nothing is no underrun.
            bsg_failed =
                p.bsg_open_errno != 0 || (p.scsi != kNoScsi && (p.scsi != kUnderrun || bytes > 0));
        }
        const bool block_path = reaches_storage && (!m_.ufs() || bsg_failed);
        if (m_.ufs() && pick(2) == 0) return 0;
        if (pick(2) == 0) {
            p.block_open_errno = kOpenErrnos[pick(5)];
            if (block_path) {
                p.fired |= 1u << Faults::kBlockOpen;
                return p.block_open_errno;
            }
        } else {
            p.short_read = true;
            if (block_path && is_read && bytes > 1) {
                p.fired |= 1u << Faults::kShortRead;
                return -EIO;
            }
        }
        return 0;
    }

    void transfer(Planned &p, uint32_t cmd, uint32_t ctx, uint32_t start, uint32_t n,
                  uint32_t off) {
        const bool rd = cmd == GPT_CMD_READ;
        if (rd) off = kTransferRsp;
        set_request(p, le_words({cmd, ctx, start, n, 0x66666666, off}));
        const uint64_t bytes = uint64_t{n} * m_.ss();
        const bool in_buffer = off + bytes <= kBuf;
        const PartModel *part = m_.resolve(ctx);
        const bool in_range =
            part != nullptr && start < part->length() && uint64_t{start} + n <= part->length();
        const bool valid = in_buffer && in_range;
        if (!rd && in_buffer && off >= 24) {
            p.op.data_offset = off;
            p.op.data_len = static_cast<uint32_t>(bytes);
            p.op.data_seed = rng_();
        }
        // Faults are armed for refused transfers too: none may fire.
        const int32_t fault_status = storage_faults(p, rd, static_cast<uint32_t>(bytes), valid);
        const int32_t status = valid ? fault_status : -EINVAL;
        p.status = status;
        if (!rd && valid && status != 0 && p.scsi == kUnderrun && bytes > 0) {
            const uint64_t first = std::min<uint64_t>(bytes, uint64_t{65535} * m_.ss());
            p.partial = true;
            p.partial_write = static_cast<uint32_t>(first - p.underrun);
            p.write_part = part;
            p.write_start = start;
        }
        const uint32_t num_bytes = rd && status == 0 ? static_cast<uint32_t>(bytes) : 0;
        p.rsp = le_words({cmd, ctx, static_cast<uint32_t>(status), num_bytes, kTransferRsp});
        p.rsp_offset = 0;
        if (valid && status == 0) {
            if (rd && n != 0) {
                p.op.read_len = static_cast<uint32_t>(bytes);
                p.check_hash = true;
                p.hash = hash(m_.at(*part, start), bytes);
            }
            if (!rd) {
                p.write_part = part;
                p.write_start = start;
            }
        }
    }

    void valid_transfer(Planned &p, uint32_t cmd) {
        const PartModel &part = any_part();
        const bool rd = cmd == GPT_CMD_READ;
        const uint64_t room = rd ? m_.max_read() : (kBuf - 24) / m_.ss();
        const uint32_t n = run_length(std::min<uint64_t>(room, part.length()));
        const uint32_t start =
            static_cast<uint32_t>(rng_() % (part.length() - n + (n == 0 ? 0 : 1)));
        const uint32_t span = kBuf - 24 - n * m_.ss();
        const uint32_t off = 24 + static_cast<uint32_t>(rng_() % (span + 1));
        p.what = rd ? "read" : "write";
        p.cat = rd ? Cat::kRead : Cat::kWrite;
        transfer(p, cmd, ctx_id_of(part), start, n, off);
    }

    void invalid_transfer(Planned &p) {
        const uint32_t cmd = pick(2) ? GPT_CMD_READ : GPT_CMD_WRITE;
        const PartModel &part = any_part();
        const auto len = static_cast<uint32_t>(part.length());
        const uint32_t disks = static_cast<uint32_t>(m_.disks().size());
        uint32_t ctx = ctx_id_of(part), start = 0, n = 1, off = 24;
        switch (pick(7)) {
            case 0:
                p.what = "handle with mask bits";
                ctx |= 1u << std::vector<int>{8, 9, 12, 15, 21, 24, 31}[pick(7)];
                break;
            case 1:
                p.what = "disk beyond the scan";
                ctx = ((disks + pick(32 - disks)) << 16) | pick(4);
                break;
            case 2:
                p.what = "entry beyond the count or an empty slot";
                ctx = (part.disk << 16) | (2 + pick(256 - 2));  // slot 2: the zero unique GUID
                if (m_.resolve(ctx) != nullptr) ctx = (part.disk << 16) | 255;
                break;
            case 3:
                p.what = "start past the end";
                start = len + pick(64);
                n = pick(4);
                break;
            case 4:
                p.what = "run past the end";
                n = std::min(len, 4u) + pick(4);
                start = len - std::min(len, 4u) + 1;
                break;
            case 5:
                p.what = "count near 2^32";
                start = pick(len);
                n = 0xffffffffu - pick(16);
                break;
            default:
                p.what = "past the shared buffer";
                if (cmd == GPT_CMD_READ) {
                    n = m_.max_read() + 1 + pick(8);
                } else {
                    n = 1 + pick(8);
                    off = kBuf - n * m_.ss() + 1 + pick(m_.ss());
                    if (pick(4) == 0) off = 0xffffffffu - pick(4096);
                }
                start = 0;
                break;
        }
        transfer(p, cmd, ctx, start, n, off);
        EXPECT_EQ(p.status, -EINVAL) << p.what << " planned as valid";
        p.cat = Cat::kRefused;
    }

    void lookup(Planned &p) {
        static const uint32_t kVersions[] = {0, 1, 1, 2, 2, 2, 3, 0xffffffff};
        const uint32_t version = kVersions[pick(8)];
        const unsigned which = pick(10);
        const Guid type = which < 7 ? kTypes[pick(5)] : which < 9 ? kMissingType : Guid{};
        std::vector<uint8_t> req = le_words({GPT_CMD_INIT, version, 0x5a5a5a5a});
        req.insert(req.end(), type.begin(), type.end());
        set_request(p, req);
        p.what = "lookup";
        p.cat = Cat::kLookup;
        p.rsp_offset = -1;
        const PartModel *hit = m_.lookup(type);
        const uint32_t status = hit != nullptr ? 0 : static_cast<uint32_t>(-EINVAL);
        const uint32_t ctx = hit != nullptr ? ctx_id_of(*hit) : GPT_CTX_ID_NONE;
        const uint32_t len = hit != nullptr ? static_cast<uint32_t>(hit->length()) : 0;
        if (version == 0)
            p.rsp =
                le_words({GPT_CMD_INIT, 1, static_cast<uint32_t>(-EIO), 0, kBuf, GPT_CTX_ID_NONE});
        else if (version == 1)
            p.rsp = le_words({GPT_CMD_INIT, 1, status, len, kBuf, ctx});
        else
            p.rsp = le_words({GPT_CMD_INIT, 2, status, len, kBuf, ctx, m_.ss(), 0, 0, 0, 0});
    }

    void partition_request(Planned &p) {
        set_request(p, le_words({GPT_CMD_PARTITION_REQ, static_cast<uint32_t>(rng_()),
                                 static_cast<uint32_t>(rng_())}));
        p.what = "partition request";
        p.rsp = le_words({GPT_CMD_PARTITION_REQ, 0xffffffff, 0, 16});
    }

    void unknown_command(Planned &p) {
        uint32_t cmd;
        // Half the draws are any 32-bit number and half lie between 0x3fe and 0x407; a draw that
        // hits a real command is repeated.
        do cmd = pick(2) ? static_cast<uint32_t>(rng_()) : 0x3fe + pick(10);
        while (cmd >= GPT_CMD_INIT && cmd <= GPT_CMD_PARTITION_REQ);
        const auto w4 = static_cast<uint32_t>(rng_());
        set_request(p, le_words({cmd, w4, 1, 2, 3}));
        p.what = "unknown command";
        p.rsp = le_words({cmd, w4, static_cast<uint32_t>(-7), 0, kTransferRsp});
    }

    Model &m_;
    std::mt19937_64 rng_;
};

// ---- The secure side's process ----

class Peer {
  public:
    explicit Peer(uint32_t id) : id_(id) { spawn(); }
    ~Peer() { stop(); }

    bool exchange(const Op &op, Result *r) {
        if (send(fd_.get(), &op, sizeof op, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof op))
            return false;
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (poll(&pfd, 1, 3 * kCallMs) != 1) return false;
        return recv(fd_.get(), r, sizeof *r, 0) == static_cast<ssize_t>(sizeof *r);
    }
    // Ends the process (bounded) and starts a new one.
    bool restart() {
        const bool clean = stop() == 0;
        spawn();
        return clean;
    }

  private:
    void spawn() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        const gptl::UniqueFd theirs(sv[1]);
        fd_.reset(sv[0]);
        proc_ = gptl::test::ChildProcess::exec(GPTL_SOAK_PEER,
                                               {"gptl_soak_peer", std::to_string(id_)}, nullptr,
                                               [&] { return dup2(theirs.get(), kPeerFd) >= 0; });
    }
    // The exit status; -2 when the process had to be killed.
    int stop() {
        if (!proc_.started()) return -1;
        Op quit{};
        quit.kind = OpKind::kQuit;
        send(fd_.get(), &quit, sizeof quit, MSG_NOSIGNAL);
        const int result = proc_.wait(5000);
        fd_.reset();
        return result;
    }

    uint32_t id_;
    gptl::test::ChildProcess proc_;
    gptl::UniqueFd fd_;
};

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        if (i % 4 == 3) s += ' ';
    }
    return s;
}

// ---- The run ----

class SoakTest : public gptl::test::SandboxTest, public ::testing::WithParamInterface<bool> {
  protected:
    void TearDown() override {
        // Faults are cleared first, so that closing the listener meets none. started_ is still
        // false when the test stopped before gpt_start() succeeded, and the close is then skipped.
        soak_faults::disarm();
        if (started_) gptl::test::close_bounded();
        SandboxTest::TearDown();
    }
    bool started_ = false;
};

const gptl::test::LogLine kRestartLine{ANDROID_LOG_ERROR, "ZentraGPT",
                                       "Trovix_rcv_req got restartsys, resending the request\n"};

TEST_P(SoakTest, EveryAnswerAsTheModelSaysUnderFaults) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const bool ufs = GetParam();
    const uint64_t total = env_number("GPTL_SOAK_REQUESTS", kDefaultRequests);
    const uint64_t seed = env_number("GPTL_SOAK_SEED", 20261222);
    const uint32_t id = ufs ? 3301 : 3302;
    const std::string dir = gptl::test::image_dir() + "/trovix-soak";
    ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
    setenv("TROVIX_SOCKET_DIR", dir.c_str(), 1);

    Model model(sandbox(), ufs);
    ASSERT_EQ(gpt_init_service(), 0);
    ASSERT_EQ(gpt.num_disks, model.disks().size());
    ASSERT_EQ(gpt_start(id), 0);
    started_ = true;
    Peer peer(id);

    // One answered request first, so that the listener's side of the
    // session exists when the descriptors are counted.
    Generator gen(model, seed);
    Result r{};
    Op warm{};
    warm.kind = OpKind::kCall;
    const auto part_req = le_words({GPT_CMD_PARTITION_REQ, 0, 0});
    warm.req_len = static_cast<uint32_t>(part_req.size());
    memcpy(warm.req, part_req.data(), part_req.size());
    ASSERT_TRUE(peer.exchange(warm, &r));
    ASSERT_EQ(r.rc, 0);
    gptl::test::clear_logs();
    const size_t fds_before = gptl::test::open_fds().size();
    long rss_10 = -1;

    Figures f;
    uint64_t restarts_seen = 0;
    std::mt19937_64 events(seed ^ 0xe4e4);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < total; ++i) {
        // The secure side goes away between requests now and then: a new
        // session of the same process, or a new process.
        if (i == total / 2 || (i != 0 && i % 20000 == 0)) {
            ASSERT_TRUE(peer.restart()) << "the secure side did not end cleanly";
            ++f.restarts;
        } else if (events() % 400 == 0) {
            Op op{};
            op.kind = OpKind::kReconnect;
            ASSERT_TRUE(peer.exchange(op, &r));
            ASSERT_EQ(r.rc, 0) << "reconnect";
            ++f.reconnects;
        }

        Planned p = gen.next();
        if (p.block_open_errno != 0) soak_faults::arm(Faults::kBlockOpen, p.block_open_errno);
        if (p.bsg_open_errno != 0) soak_faults::arm(Faults::kBsgOpen, p.bsg_open_errno);
        if (p.short_read) soak_faults::arm(Faults::kShortRead);
        if (p.send_fails) soak_faults::arm(Faults::kSend);
        if (p.scsi == kCheckCondition) ufs_emu::inject_check_condition(p.sense_key, p.asc, 0, 0, 1);
        if (p.scsi == kIoctlFails) ufs_emu::inject_ioctl_errno(p.ioctl_errno, 0, 1);
        if (p.scsi == kUnderrun) ufs_emu::inject_underrun(p.underrun, 0, 0, 1);
        const uint64_t cmds = ufs_emu::command_count();

        const bool exchanged = peer.exchange(p.op, &r);
        const uint32_t fired = soak_faults::disarm();
        const bool scsi_fired = p.scsi != kNoScsi && ufs_emu::command_count() > cmds;
        ufs_emu::clear_faults();
        ASSERT_TRUE(exchanged) << "request " << i << " (" << p.what
                               << "): no word from the secure side";
        ++f.served;
        f.interrupts += p.op.interrupts;
        f.bursts += p.op.interrupts != 0;
        for (int k = 0; k < soak_faults::kKinds; ++k) f.fired[k] += (fired >> k) & 1;
        if (scsi_fired) {
            ++(p.scsi == kCheckCondition ? f.check_conditions
               : p.scsi == kIoctlFails   ? f.ioctl_failures
                                         : f.underruns);
        }

        std::string why;
        if (fired != p.fired || scsi_fired != p.scsi_fires) {
            why = "faults fired 0x" + std::to_string(fired) + " scsi " +
                  std::to_string(scsi_fired) + ", expected 0x" + std::to_string(p.fired) +
                  " scsi " + std::to_string(p.scsi_fires);
        } else if (p.send_fails) {
            if (r.rc != -ENOMSG) why = "rc " + std::to_string(r.rc) + " after a failed send";
            ++f.no_answer;
        } else if (r.rc != 0) {
            why = "rc " + std::to_string(r.rc);
        } else if (r.rsp_len != p.rsp.size() || memcmp(r.rsp, p.rsp.data(), p.rsp.size()) != 0 ||
                   r.rsp_offset != p.rsp_offset) {
            why = "answer " + hex(r.rsp, std::min<size_t>(r.rsp_len, sizeof r.rsp)) + "at " +
                  std::to_string(r.rsp_offset) + ", expected " + hex(p.rsp.data(), p.rsp.size()) +
                  "at " + std::to_string(p.rsp_offset);
        } else if (p.check_hash && r.read_hash != p.hash) {
            why = "read data differs from the model";
        }
        if (!why.empty()) {
            if (++f.wrong <= 10) ADD_FAILURE() << "request " << i << " (" << p.what << "): " << why;
        }
        if (p.write_part != nullptr)
            fill(model.at(*p.write_part, p.write_start),
                 p.partial ? p.partial_write : p.op.data_len, p.op.data_seed);
        f.valid_reads += p.cat == Cat::kRead;
        f.valid_writes += p.cat == Cat::kWrite;
        f.lookups += p.cat == Cat::kLookup;
        f.refused += p.cat == Cat::kRefused;

        if (i % 256 == 255 || i + 1 == total) {
            restarts_seen += gptl::test::log_count(kRestartLine);
            gptl::test::clear_logs();
        }
        if (i + 1 == std::max<uint64_t>(total / 10, 1)) {
            EXPECT_EQ(model.compare(), "") << "at 10%";
            // After the comparison, whose buffers the heap keeps.
            rss_10 = rss_kb();
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss_100 = rss_kb();
    const size_t fds_after = gptl::test::open_fds().size();

    EXPECT_EQ(model.compare(), "") << "the disks hold what the model holds";
    EXPECT_EQ(model.compare(true), "") << "the image files hold what the model holds";
    EXPECT_EQ(restarts_seen, f.interrupts) << "every interrupt gave one restartsys";
    EXPECT_EQ(fds_before, fds_after);

    printf("soak %s: %llu requests served in %.1f s (%.0f/s), seed %llu\n", ufs ? "ufs" : "emmc",
           static_cast<unsigned long long>(f.served), secs, f.served / secs,
           static_cast<unsigned long long>(seed));
    printf(
        "  answers: wrong %llu; %llu valid reads, %llu valid writes, %llu lookups, %llu refused "
        "transfers, %llu unanswered (failed send)\n",
        static_cast<unsigned long long>(f.wrong), static_cast<unsigned long long>(f.valid_reads),
        static_cast<unsigned long long>(f.valid_writes), static_cast<unsigned long long>(f.lookups),
        static_cast<unsigned long long>(f.refused), static_cast<unsigned long long>(f.no_answer));
    printf(
        "  faults fired: block-node open %llu, bsg-node open %llu, short block read %llu, SCSI "
        "check condition %llu, SG_IO ioctl %llu, SCSI underrun %llu, send %llu, receive -512 %llu "
        "(in %llu bursts), "
        "reconnects %llu, secure-side restarts %llu\n",
        static_cast<unsigned long long>(f.fired[Faults::kBlockOpen]),
        static_cast<unsigned long long>(f.fired[Faults::kBsgOpen]),
        static_cast<unsigned long long>(f.fired[Faults::kShortRead]),
        static_cast<unsigned long long>(f.check_conditions),
        static_cast<unsigned long long>(f.ioctl_failures),
        static_cast<unsigned long long>(f.underruns),
        static_cast<unsigned long long>(f.fired[Faults::kSend]),
        static_cast<unsigned long long>(f.interrupts), static_cast<unsigned long long>(f.bursts),
        static_cast<unsigned long long>(f.reconnects), static_cast<unsigned long long>(f.restarts));
    printf("  descriptors before %zu, after %zu; resident set at 10%% %ld kB, at 100%% %ld kB\n",
           fds_before, fds_after, rss_10, rss_100);
    fflush(stdout);
    EXPECT_EQ(f.wrong, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory in quarantine.
    EXPECT_LE(rss_100 - rss_10, kRssNoiseKb) << "the resident set grew";
#endif
}

INSTANTIATE_TEST_SUITE_P(Devices, SoakTest, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Ufs" : "Emmc"; });

}  // namespace
