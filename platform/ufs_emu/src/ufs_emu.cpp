#include "ufs_emu.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace ufs_emu {
namespace {

constexpr unsigned kMaxCdb = 32;  // the kernel's scsi_cmnd.cmnd
constexpr size_t kMaxRecords = 4096;

// A plain record without a destructor: erasing one does not close fd, so close_node has to come
// first.
struct Node {
    std::string path;
    dev_t dev;
    ino_t ino;
    // The emulator's own duplicate, independent of the descriptor passed in.
    int fd;
    uint32_t block_size;
    uint64_t blocks;
    Limits limits;
};

// A registration that has not succeeded yet, retried by resolve_pending_locked.
struct Pending {
    std::string node, backing;
    uint32_t block_size;
};

struct ArmedFault {
    // A private copy, whose `times` counts down as the fault fires.
    Fault fault;
    // Matching commands let through so far; stops growing at after_n.
    uint64_t seen = 0;
};

struct State {
    std::mutex mu;
    std::vector<Node> nodes;
    std::vector<Pending> pending;
    std::vector<ArmedFault> faults;
    // A deque: once full, each command drops the oldest record in constant
    // time instead of shifting the other 4095 (which timed runs would pay).
    std::deque<Command> commands;
    // Goes on counting when old records are dropped, so it can exceed commands.size().
    uint64_t count = 0;
};

// Never destroyed: ioctl may still be called by exit handlers.
State &state() {
    // Built on first use, so the preload build's constructor function can reach it whatever the
    // order of static initialisation.
    static State *s = new State;
    return *s;
}

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn next_ioctl() {
    // RTLD_NEXT skips the definition in this file; a plain lookup could return it and forwarding
    // would recurse.
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

bool backing_size(int fd, uint64_t *size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // fstat gives no size for a block device, so the driver is asked, bypassing the interposer
    // below.
    if (S_ISBLK(st.st_mode)) return next_ioctl()(fd, BLKGETSIZE64, size) == 0;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

void close_node(Node &n) {
    if (n.fd >= 0) ::close(n.fd);
    n.fd = -1;
}

// Caller holds the mutex.
bool add_locked(State &s, const char *path, int fd, uint32_t block_size) {
    struct stat st;
    if (path == nullptr || block_size == 0 || stat(path, &st) != 0) {
        if (path == nullptr || block_size == 0) errno = EINVAL;
        return false;
    }
    // The minimum of 3 keeps the duplicate off the standard descriptors. It is made before old
    // entries are dropped, so a failure leaves an earlier registration in place.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return false;
    uint64_t size = 0;
    if (!backing_size(own, &size)) {
        // close may change errno, and the caller needs the reason the size was not found.
        int e = errno;
        ::close(own);
        errno = e;
        return false;
    }
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
        // Path and inode both count: a node file deleted and created again keeps its path but may
        // get a new inode, while a second path to one file shares the inode. Leaving either entry
        // would let the lookup find a stale node.
        if (it->path == path || (it->dev == st.st_dev && it->ino == st.st_ino)) {
            close_node(*it);
            it = s.nodes.erase(it);
        } else {
            ++it;
        }
    }
    // The division drops a partial last block: 10000 bytes in blocks of 4096 give 2. Limits start
    // out empty, so registering a node again clears those set before.
    s.nodes.push_back(Node{path, st.st_dev, st.st_ino, own, block_size, size / block_size, {}});
    return true;
}

bool add_path_locked(State &s, const char *node, const char *backing, uint32_t block_size) {
    int fd = ::open(backing, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // add_locked duplicates the descriptor, so this one is closed whether or not it succeeds.
    bool ok = add_locked(s, node, fd, block_size);
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

void resolve_pending_locked(State &s) {
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        // Adding changes s.nodes but not s.pending, so the iterator stays valid. An entry that
        // fails stays queued without a message.
        if (add_path_locked(s, it->node.c_str(), it->backing.c_str(), it->block_size))
            it = s.pending.erase(it);
        else
            ++it;
    }
}

uint32_t be32(const uint8_t *p) {
    // Bytes 00 01 02 03 give 0x00010203. Widening to uint32_t first keeps a top byte of 0x80 or
    // more from being shifted into a signed int's sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Fills the completion fields as the kernel's SCSI bsg does.
void complete(sg_io_v4 &h, uint8_t device_status, uint8_t transport_status, uint8_t driver_status,
              uint8_t sense_key, uint8_t asc, uint8_t ascq, uint32_t info) {
    h.device_status = device_status;
    h.transport_status = transport_status;
    h.driver_status = driver_status;
    h.info = (device_status | transport_status | driver_status) ? SG_INFO_CHECK : 0;
    if (info != 0) h.info = info;
    h.response_len = 0;
    h.duration = 0;
    if (sense_key != 0 && h.response != 0) {
        uint8_t sense[kSenseLen] = {};
        sense[0] = 0x70;
        sense[2] = sense_key;  // the key in the low nibble, FILEMARK/EOM/ILI above
        // Additional length, the number of bytes after byte 7: 18 - 8 = 10.
        sense[7] = kSenseLen - 8;
        sense[12] = asc;
        sense[13] = ascq;
        // A short response buffer gets the beginning only: with max_response_len 8, eight bytes
        // are copied, response_len is 8 and the ASC in byte 12 is lost.
        uint32_t n = std::min<uint32_t>(h.max_response_len, kSenseLen);
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(h.response)), sense, n);
        h.response_len = n;
    }
}

void check_condition(sg_io_v4 &h, uint8_t key, uint8_t asc, uint8_t ascq) {
    complete(h, kStatusCheckCondition, 0, kDriverSense, key, asc, ascq, 0);
}

bool transfer(const Node &n, bool read, void *buf, uint64_t off, uint64_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        // A call may move less than asked, so the loop carries on behind the part done. Explicit
        // offsets matter because a duplicated descriptor shares its file position with the
        // original.
        ssize_t r = read ? pread(n.fd, p, len, static_cast<off_t>(off))
                         : pwrite(n.fd, p, len, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        // 0 means the end of the backing was reached; trying again would loop forever.
        if (r <= 0) return false;
        p += r;
        off += static_cast<uint64_t>(r);
        len -= static_cast<uint64_t>(r);
    }
    return true;
}

// Runs one accepted command; fills the completion fields of h. The checks
// come in the target's order: operation code, write protection, LBA range;
// a buffer too short for the transfer shows when the data moves. An
// underrun moves only the first bytes - underrun of the transfer.
void execute(const Node &n, const uint8_t *cdb, sg_io_v4 &h, uint32_t underrun) {
    // A failed command reports no residual.
    h.din_resid = 0;
    h.dout_resid = 0;
    const uint8_t op = cdb[0];
    if (op != 0x28 && op != 0x2A) {
        check_condition(h, kSenseIllegalRequest, kAscInvalidOpcode, 0);
        return;
    }
    const bool read = op == 0x28;
    if (!read && n.limits.read_only) {
        check_condition(h, kSenseDataProtect, kAscWriteProtected, 0);
        return;
    }
    const uint64_t lba = be32(cdb + 2);
    const uint64_t count = (uint64_t{cdb[7]} << 8) | cdb[8];
    const uint64_t bytes = count * n.block_size;
    const uint32_t mine = read ? h.din_xfer_len : h.dout_xfer_len;
    const uint32_t other = read ? h.dout_xfer_len : h.din_xfer_len;
    if (lba + count > n.blocks) {
        check_condition(h, kSenseIllegalRequest, kAscLbaOutOfRange, 0);
        return;
    }
    if (mine < bytes || other != 0) {
        complete(h, 0, kDidError, 0, 0, 0, 0, 0);
        return;
    }
    void *buf = reinterpret_cast<void *>(static_cast<uintptr_t>(read ? h.din_xferp : h.dout_xferp));
    const uint64_t moved = bytes - std::min<uint64_t>(underrun, bytes);
    if (!transfer(n, read, buf, lba * n.block_size, moved)) {
        // Unrecovered read error / write error.
        check_condition(h, kSenseMediumError, read ? 0x11 : 0x0C, 0);
        return;
    }
    if (!read && (cdb[1] & 0x08) && moved > 0 && fdatasync(n.fd) != 0) {
        check_condition(h, kSenseMediumError, 0x0C, 0);
        return;
    }
    int32_t &resid = read ? h.din_resid : h.dout_resid;
    if (moved < bytes)
        resid = static_cast<int32_t>(mine - moved);
    else if (mine > bytes)  // a longer buffer: all of it counts as residual
        resid = static_cast<int32_t>(mine);
    complete(h, 0, 0, 0, 0, 0, 0, 0);
}

// Returns the fault that fires for this command, or nullptr. Caller locks.
const Fault *take_fault(State &s, const std::string &node, uint8_t opcode) {
    // The first fault that fires ends the search, so later ones neither fire on nor count that
    // command. The pointer returned refers into s.faults and holds only while the mutex is held.
    for (auto &a : s.faults) {
        if (!a.fault.node.empty() && a.fault.node != node) continue;
        if (a.fault.opcode != 0 && a.fault.opcode != opcode) continue;
        // A used-up fault stays in the list until clear_faults or reset. A count of -1 is never
        // lowered, so it does not get here.
        if (a.fault.times == 0) continue;
        // With after_n 2, the first two matching commands raise `seen` and go on to the later
        // faults; the third fires.
        if (a.seen < a.fault.after_n) {
            ++a.seen;
            continue;
        }
        if (a.fault.times > 0) --a.fault.times;
        return &a.fault;
    }
    return nullptr;
}

int fail(int err) {
    errno = err;
    return -1;
}

// SG_IO on an emulated node; caller holds the mutex. Returns the ioctl result.
int sg_io(State &s, const Node &n, void *arg, Command &rec) {
    if (arg == nullptr) return fail(EFAULT);
    sg_io_v4 h;
    memcpy(&h, arg, sizeof h);
    rec.header = h;
    rec.out = h;
    if (h.guard != 'Q') return fail(EINVAL);
    if (h.protocol != BSG_PROTOCOL_SCSI || h.subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD)
        return fail(EINVAL);
    if (h.dout_xfer_len != 0 && h.din_xfer_len != 0) return fail(EOPNOTSUPP);
    if (h.request_len == 0 || h.request_len > kMaxCdb) return fail(EINVAL);
    if (h.request == 0) return fail(EFAULT);
    // Scatter lists are not emulated; the library sends flat buffers.
    if (h.dout_iovec_count != 0 || h.din_iovec_count != 0) return fail(EINVAL);
    if ((h.dout_xfer_len != 0 && h.dout_xferp == 0) || (h.din_xfer_len != 0 && h.din_xferp == 0))
        return fail(EFAULT);
    // The queue's max_hw_sectors_kb: mapping a larger buffer fails.
    if (n.limits.max_transfer_bytes != 0 &&
        std::max(h.din_xfer_len, h.dout_xfer_len) > n.limits.max_transfer_bytes)
        return fail(EINVAL);
    uint8_t cdb[kMaxCdb] = {};
    memcpy(cdb, reinterpret_cast<const void *>(static_cast<uintptr_t>(h.request)), h.request_len);
    rec.cdb.assign(cdb, cdb + h.request_len);

    const Fault *f = take_fault(s, n.path, cdb[0]);
    if (f != nullptr && f->underrun != 0) {
        execute(n, cdb, h, f->underrun);
    } else if (f != nullptr) {
        if (f->errno_value != 0) return fail(f->errno_value);
        h.din_resid = 0;
        h.dout_resid = 0;
        complete(h, f->device_status, f->transport_status, f->driver_status, f->sense_key, f->asc,
                 f->ascq, f->info);
        if (f->ioctl_result_too) {
            memcpy(arg, &h, sizeof h);
            rec.out = h;
            return fail(f->errno_after);
        }
    } else {
        execute(n, cdb, h, 0);
    }
    memcpy(arg, &h, sizeof h);
    rec.out = h;
    return 0;
}

}  // namespace

namespace detail {
// Registers a node that may not exist yet; resolved on the next SG_IO.
void add_pending(const char *node, const char *backing, uint32_t block_size) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Tried at once; any failure queues the entry, be it a missing node or a backing that cannot
    // be opened.
    if (!add_path_locked(s, node, backing, block_size))
        s.pending.push_back(Pending{node, backing, block_size});
}
}  // namespace detail

bool add_node(const char *bsg_node_path, int backing_fd, uint32_t block_size) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return add_locked(s, bsg_node_path, backing_fd, block_size);
}

bool add_node(const char *bsg_node_path, const char *backing_path, uint32_t block_size) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return add_path_locked(s, bsg_node_path, backing_path, block_size);
}

bool set_limits(const char *bsg_node_path, const Limits &limits) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto &n : s.nodes) {
        // Compares the string given at registration, so another spelling of the same path is not
        // found.
        if (n.path == bsg_node_path) {
            n.limits = limits;
            return true;
        }
    }
    return false;
}

bool remove_node(const char *bsg_node_path) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.nodes.begin(); it != s.nodes.end(); ++it) {
        if (it->path == bsg_node_path) {
            close_node(*it);
            // The erase invalidates the iterator, which is why the function returns straight away.
            s.nodes.erase(it);
            return true;
        }
    }
    return false;
}

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Has to come before the clear, which would lose the descriptors without closing them.
    for (auto &n : s.nodes) close_node(n);
    s.nodes.clear();
    s.pending.clear();
    s.faults.clear();
    s.commands.clear();
    s.count = 0;
}

void inject(const Fault &fault) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults.push_back(ArmedFault{fault, 0});
}

void inject_ioctl_errno(int err, uint32_t after_n, int32_t times) {
    // `node` and `opcode` keep their defaults, so the fault applies to commands of any code on all
    // emulated nodes.
    Fault f;
    f.errno_value = err;
    f.after_n = after_n;
    f.times = times;
    inject(f);
}

void inject_check_condition(uint8_t sense_key, uint8_t asc, uint8_t ascq, uint32_t after_n,
                            int32_t times) {
    Fault f;
    // Both statuses are nonzero, which makes complete set SG_INFO_CHECK although `info` stays 0.
    f.device_status = kStatusCheckCondition;
    f.driver_status = kDriverSense;
    f.sense_key = sense_key;
    f.asc = asc;
    f.ascq = ascq;
    f.after_n = after_n;
    f.times = times;
    inject(f);
}

void inject_underrun(uint32_t bytes, uint8_t opcode, uint32_t after_n, int32_t times) {
    Fault f;
    f.underrun = bytes;
    f.opcode = opcode;
    f.after_n = after_n;
    f.times = times;
    inject(f);
}

void clear_faults() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults.clear();
}

uint64_t command_count() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.count;
}

std::vector<Command> commands() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Copied under the lock, so later commands do not change the caller's list.
    return {s.commands.begin(), s.commands.end()};
}

sg_io_v4 last_header() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    sg_io_v4 h{};
    if (!s.commands.empty()) h = s.commands.back().header;
    return h;
}

std::vector<uint8_t> last_cdb() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Also empty when the last command was refused before its CDB was read.
    return s.commands.empty() ? std::vector<uint8_t>{} : s.commands.back().cdb;
}

}  // namespace ufs_emu

// Interposes the C library's ioctl for the whole process.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    // The kernel compares the low 32 bits of the request.
    if (static_cast<unsigned>(request) == SG_IO) {
        struct stat st;
        // If fstat fails, the call falls through and the next ioctl reports the bad descriptor.
        if (fstat(fd, &st) == 0) {
            auto &s = ufs_emu::state();
            std::unique_lock<std::mutex> lock(s.mu);
            // Done before the search, so a node that has just appeared already serves this
            // command.
            if (!s.pending.empty()) ufs_emu::resolve_pending_locked(s);
            for (const auto &n : s.nodes) {
                if (n.dev != st.st_dev || n.ino != st.st_ino) continue;
                ufs_emu::Command rec{n.path, {}, {}, 0, 0, {}, fcntl(fd, F_GETFL)};
                int r = ufs_emu::sg_io(s, n, arg, rec);
                // Saved at once, because recording and unlocking may change errno before the
                // caller reads it.
                int e = errno;
                rec.result = r;
                rec.error = r < 0 ? e : 0;
                ++s.count;
                if (s.commands.size() == ufs_emu::kMaxRecords) s.commands.pop_front();
                s.commands.push_back(std::move(rec));
                lock.unlock();
                errno = e;
                return r;
            }
        }
    }
    // The lock's scope has ended here, so a forwarded call that blocks does not hold up the
    // emulator.
    auto next = ufs_emu::next_ioctl();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
