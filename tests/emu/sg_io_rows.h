// SG_IO rows with the answers a real kernel gives (Debian's arm64 6.1 with
// qemu's scsi-hd behind virtio-scsi, 4096-byte blocks, seen in the device
// tier). The device test runs them against the kernel, the emulator's tests
// against the emulator, so the two cannot drift apart unnoticed.
#pragma once

#include <errno.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ufs_emu.h"

namespace gptl::test::sg_io_rows {

// The rows speak the emulator's SCSI vocabulary.
using namespace ::ufs_emu;

// Where the row's command goes.
enum class Target { kReadWrite, kReadOnly };
// Where its LBA lies: an early block, the last block, or the first one past the end.
enum class Lba { kEarly, kLast, kPastEnd };

struct Outcome {
    int result = 0, error = 0;
    uint32_t device_status = 0, transport_status = 0, driver_status = 0, info = 0;
    uint32_t sense_key = 0, asc = 0, response_len = 0;
    int32_t din_resid = 0, dout_resid = 0;
    bool data_in = false;           // a read's buffer was written to
    bool header_untouched = false;  // only checked when result is -1
    // What a read's buffer holds after a failed command is not defined: the
    // kernel may have copied bytes into it.
    bool completed_good() const {
        return result == 0 && (device_status | transport_status | driver_status) == 0;
    }
    bool operator==(const Outcome &o) const {
        if (result != o.result || error != o.error) return false;
        if (result != 0) return header_untouched == o.header_untouched;
        return device_status == o.device_status && transport_status == o.transport_status &&
               driver_status == o.driver_status && info == o.info && sense_key == o.sense_key &&
               asc == o.asc && response_len == o.response_len && din_resid == o.din_resid &&
               dout_resid == o.dout_resid && (data_in == o.data_in || !completed_good());
    }
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "{result " << o.result << ", errno " << o.error;
    if (o.result != 0)
        return os << (o.header_untouched ? ", header untouched}" : ", header written}");
    return os << ", device_status 0x" << std::hex << o.device_status << ", transport_status 0x"
              << o.transport_status << ", driver_status 0x" << o.driver_status << ", info 0x"
              << o.info << ", sense key 0x" << o.sense_key << ", asc 0x" << o.asc << std::dec
              << ", response_len " << o.response_len << ", din_resid " << o.din_resid
              << ", dout_resid " << o.dout_resid << (o.data_in ? ", data in}" : ", no data in}");
}

struct Row {
    const char *what;
    Target target;
    uint8_t opcode;
    Lba lba;
    uint16_t blocks;     // the CDB's transfer length
    uint32_t din, dout;  // data lengths in bytes
    uint32_t guard = 'Q', protocol = BSG_PROTOCOL_SCSI, request_len = 10;
    Outcome want;
};

inline constexpr uint32_t kBlock = 4096;
inline constexpr uint8_t kUnwritten = 0xEE;  // a read buffer's bytes before the call
// The queue limit the rows assume, in bytes (virtio-scsi max_sectors=512).
inline constexpr uint32_t kQueueLimit = 512 * 512;

inline Outcome good(bool data_in, int32_t din_resid = 0, int32_t dout_resid = 0) {
    Outcome o;
    o.data_in = data_in;
    o.din_resid = din_resid;
    o.dout_resid = dout_resid;
    return o;
}
// A failed command reports no residual, whatever its data length.
inline Outcome check(uint32_t key, uint32_t asc) {
    Outcome o;
    o.device_status = kStatusCheckCondition;
    o.driver_status = kDriverSense;
    o.info = kInfoCheck;
    o.sense_key = key;
    o.asc = asc;
    o.response_len = kSenseLen;
    return o;
}
// A data length that disagrees with the CDB's: the host adapter's error.
inline Outcome transport_error() {
    Outcome o;
    o.transport_status = kDidError;
    o.info = kInfoCheck;
    return o;
}
inline Outcome refused(int err) {
    Outcome o;
    o.result = -1;
    o.error = err;
    o.header_untouched = true;
    return o;
}

inline const std::vector<Row> &table() {
    static const std::vector<Row> t = {
        {"write one block", Target::kReadWrite, 0x2A, Lba::kEarly, 1, 0, kBlock, 'Q', 0, 10,
         good(false)},
        {"read one block", Target::kReadWrite, 0x28, Lba::kEarly, 1, kBlock, 0, 'Q', 0, 10,
         good(true)},
        {"read the last block", Target::kReadWrite, 0x28, Lba::kLast, 1, kBlock, 0, 'Q', 0, 10,
         good(true)},
        {"read past the end", Target::kReadWrite, 0x28, Lba::kPastEnd, 1, kBlock, 0, 'Q', 0, 10,
         check(kSenseIllegalRequest, kAscLbaOutOfRange)},
        {"read of no blocks", Target::kReadWrite, 0x28, Lba::kEarly, 0, 0, 0, 'Q', 0, 10,
         good(false)},
        {"unknown operation code", Target::kReadWrite, 0xC8, Lba::kEarly, 0, 0, 0, 'Q', 0, 10,
         check(kSenseIllegalRequest, kAscInvalidOpcode)},
        {"write on the read-only LUN", Target::kReadOnly, 0x2A, Lba::kEarly, 1, 0, kBlock, 'Q', 0,
         10, check(kSenseDataProtect, kAscWriteProtected)},
        {"read on the read-only LUN", Target::kReadOnly, 0x28, Lba::kEarly, 1, kBlock, 0, 'Q', 0,
         10, good(true)},
        {"buffer larger than the transfer", Target::kReadWrite, 0x28, Lba::kEarly, 1, 2 * kBlock, 0,
         'Q', 0, 10, good(true, 2 * kBlock)},
        {"write buffer larger than the transfer", Target::kReadWrite, 0x2A, Lba::kEarly, 1, 0,
         2 * kBlock, 'Q', 0, 10, good(false, 0, 2 * kBlock)},
        {"buffer smaller than the transfer", Target::kReadWrite, 0x28, Lba::kEarly, 2, kBlock, 0,
         'Q', 0, 10, transport_error()},
        {"read over the queue limit", Target::kReadWrite, 0x28, Lba::kEarly, 128, 128 * kBlock, 0,
         'Q', 0, 10, refused(EINVAL)},
        {"write over the queue limit", Target::kReadWrite, 0x2A, Lba::kEarly, 128, 0, 128 * kBlock,
         'Q', 0, 10, refused(EINVAL)},
        {"read at the queue limit", Target::kReadWrite, 0x28, Lba::kEarly, kQueueLimit / kBlock,
         kQueueLimit, 0, 'Q', 0, 10, good(true)},
        {"bad guard", Target::kReadWrite, 0x28, Lba::kEarly, 1, kBlock, 0, 'S', 0, 10,
         refused(EINVAL)},
        {"other protocol", Target::kReadWrite, 0x28, Lba::kEarly, 1, kBlock, 0, 'Q', 1, 10,
         refused(EINVAL)},
        {"CDB longer than 32 bytes", Target::kReadWrite, 0x28, Lba::kEarly, 1, kBlock, 0, 'Q', 0,
         33, refused(EINVAL)},
        {"data both ways", Target::kReadWrite, 0x28, Lba::kEarly, 1, kBlock, kBlock, 'Q', 0, 10,
         refused(EOPNOTSUPP)},
    };
    return t;
}

// Issues the row on fd (a bsg node of `capacity` blocks). Writes go to the
// early block, whose bytes the caller may want back: `data` is what a write
// sends and what a read fills.
inline Outcome run(const Row &r, int fd, uint64_t capacity, std::vector<uint8_t> &data) {
    uint32_t lba = 16;
    if (r.lba == Lba::kLast) lba = static_cast<uint32_t>(capacity - 1);
    if (r.lba == Lba::kPastEnd) lba = static_cast<uint32_t>(capacity);
    uint8_t cdb[33] = {};
    const auto c = rw10(r.opcode, lba, r.blocks, 0);
    memcpy(cdb, c.data(), c.size());
    uint8_t sense[96] = {};
    // Page-aligned, so that a row's pages are as many as its blocks need: a
    // malloc'd buffer starts into a page, and one page more than the UFS
    // host's 128 segments fails SG_IO unless the guest's pages happen to be
    // contiguous.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto aligned = [page](size_t n) {
        return std::unique_ptr<uint8_t, decltype(&free)>(
            static_cast<uint8_t *>(aligned_alloc(page, (n + page - 1) / page * page + page)),
            &free);
    };
    const auto din_buf = aligned(r.din), dout_buf = aligned(r.dout);
    if (!din_buf || !dout_buf) return Outcome{-1, ENOMEM};
    uint8_t *const din = din_buf.get(), *const dout = dout_buf.get();
    memset(din, kUnwritten, r.din);
    memset(dout, 0, r.dout);
    if (!data.empty() && r.dout != 0)
        memcpy(dout, data.data(), std::min<size_t>(data.size(), r.dout));
    sg_io_v4 h{};
    h.guard = r.guard;
    h.protocol = r.protocol;
    h.request_len = r.request_len;
    h.request = reinterpret_cast<uintptr_t>(cdb);
    h.max_response_len = sizeof sense;
    h.response = reinterpret_cast<uintptr_t>(sense);
    h.din_xfer_len = r.din;
    h.din_xferp = r.din != 0 ? reinterpret_cast<uintptr_t>(din) : 0;
    h.dout_xfer_len = r.dout;
    h.dout_xferp = r.dout != 0 ? reinterpret_cast<uintptr_t>(dout) : 0;
    h.timeout = 30000;
    h.info = 0xA5;
    const sg_io_v4 before = h;
    Outcome o;
    o.result = ioctl(fd, SG_IO, &h);
    o.error = o.result < 0 ? errno : 0;
    o.header_untouched = memcmp(&before, &h, sizeof h) == 0;
    o.device_status = h.device_status;
    o.transport_status = h.transport_status;
    o.driver_status = h.driver_status;
    o.info = h.info;
    o.sense_key = sense[2] & 0x0f;
    o.asc = sense[12];
    o.response_len = h.response_len;
    o.din_resid = h.din_resid;
    o.dout_resid = h.dout_resid;
    for (size_t i = 0; i < r.din; i++) o.data_in |= din[i] != kUnwritten;
    if (r.din != 0) data.assign(din, din + r.din);
    return o;
}

}  // namespace gptl::test::sg_io_rows
