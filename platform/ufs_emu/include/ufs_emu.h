// UFS device emulation on a host: SCSI READ(10)/WRITE(10) over SG_IO on bsg
// nodes that exist only as files in the test's sandbox.
//
// The emulator defines `ioctl` itself. SG_IO on a descriptor whose (st_dev,
// st_ino) belongs to a registered node is executed here against that node's
// backing block device; every other call goes to the next `ioctl` in lookup
// order (libc, or a sanitizer's interceptor). Executables must export
// `ioctl` dynamically so that a dlopen'ed libgpt_listener.so binds to it; the
// gptl_ufs_emu target's link options do that.
//
// Header checks follow the kernel's bsg: guard 'Q', protocol 0, subprotocol
// 0, request_len 1..32, no bidirectional data, readable CDB and data
// pointers. A rejected header: ioctl returns -1 with errno EINVAL (EFAULT for
// a null pointer, EOPNOTSUPP for data in both directions) and the header is
// not written back. An accepted command returns 0 and fills the status
// fields the way the kernel's SCSI bsg does:
//   GOOD:            info 0, device/transport/driver status 0, response_len 0
//   CHECK CONDITION: device_status 0x02, driver_status 0x08 (DRIVER_SENSE),
//                    info 1 (SG_INFO_CHECK), fixed-format sense (18 bytes:
//                    0x70, key in byte 2, ASC byte 12, ASCQ byte 13) copied up
//                    to max_response_len into `response`, response_len set.
//   transport error: transport_status 0x07 (DID_ERROR), info 1, no sense.
// Semantics (tests/emu/sg_io_rows.h holds the rows a real kernel answered
// in the device tier; the emulator's tests run the same rows):
//   READ(10) 0x28 / WRITE(10) 0x2A: LBA bytes 2..5, transfer length bytes 7..8
//     (0 moves nothing and succeeds). A WRITE on a read-only node gives DATA
//     PROTECT (0x07), ASC 0x27. LBA + length beyond the capacity gives
//     ILLEGAL REQUEST (0x05), ASC 0x21. A data buffer shorter than length x
//     block size in the command's direction (din for READ, dout for WRITE),
//     or one in the other direction, is a transport error (DID_ERROR) with
//     no data moved; a longer one moves the transfer and completes GOOD with
//     the buffer's whole length as residual, as virtio-scsi reports it. A
//     failed command reports residual 0. WRITE with FUA (byte 1 bit 3) is
//     followed by fdatasync of the backing device.
//   Any other operation code: ILLEGAL REQUEST, ASC 0x20.
//   A buffer longer than the node's max_transfer_bytes: ioctl -1, EINVAL,
//   header not written back (the queue's max_hw_sectors_kb).
// Data moves with pread/pwrite on the backing descriptor (a loop device, or
// an image file without root); since every node of a block device shares
// one page cache, the disk's block node sees the same bytes at once. A real
// kernel's SG_IO passes that cache instead: to get that, back the node with
// the image file under the loop device (page_cache_test.cpp).
//
// All calls are thread-safe (one mutex); commands execute one at a time.
#pragma once

#include <errno.h>
#include <linux/bsg.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace ufs_emu {

inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kDriverSense = 0x08;
inline constexpr uint8_t kDidError = 0x07;
inline constexpr uint32_t kInfoCheck = 0x1;
inline constexpr uint8_t kSenseIllegalRequest = 0x05;
inline constexpr uint8_t kSenseMediumError = 0x03;
inline constexpr uint8_t kSenseHardwareError = 0x04;
inline constexpr uint8_t kSenseUnitAttention = 0x06;
inline constexpr uint8_t kSenseDataProtect = 0x07;
inline constexpr uint8_t kAscLbaOutOfRange = 0x21;
inline constexpr uint8_t kAscInvalidOpcode = 0x20;
inline constexpr uint8_t kAscWriteProtected = 0x27;
inline constexpr size_t kSenseLen = 18;

// Registers the bsg node at `bsg_node_path` (which must exist; it is stat'ed
// now) and backs it with a dup of `backing_fd`, opened read-write, with
// blocks of `block_size` bytes. Capacity is the backing size / block_size.
// Replaces an earlier registration of the same node. Returns false (errno
// set) when the node cannot be stat'ed, the descriptor not duplicated or its
// size not determined.
bool add_node(const char *bsg_node_path, int backing_fd, uint32_t block_size);
// As above, opening `backing_path` O_RDWR itself.
bool add_node(const char *bsg_node_path, const char *backing_path, uint32_t block_size);
// What the kernel's queue and the LUN impose on a node.
struct Limits {
    bool read_only = false;           // the LUN is write-protected
    uint32_t max_transfer_bytes = 0;  // the queue's limit; 0: none
};
// Sets the limits of a registered node; false if not registered.
bool set_limits(const char *bsg_node_path, const Limits &limits);

// Forgets one node (closing its backing descriptor); false if not registered.
bool remove_node(const char *bsg_node_path);

// Forgets all nodes, faults, records and the command count.
void reset();

// A fault for SG_IO on emulated nodes. It fires on the commands after the
// first `after_n` that reach it (0: from the next one on), `times` times
// (-1: until cleared), and only on `node` when that is non-empty.
// Kinds:
//   errno_value != 0: ioctl returns -1 with that errno; header not written
//                     back, so `info` stays what the caller put there.
//   otherwise:        the command is not executed and completes with the
//                     given statuses; a nonzero sense_key adds fixed-format
//                     sense data, with sense_key as its byte 2 (the key in
//                     the low nibble; FILEMARK, EOM, ILI in bits 7 to 5). info is set to
//                     SG_INFO_CHECK whenever a status is nonzero, or to `info` when that is
//                     nonzero.
//   ioctl_result_too: with the status kind, also return -1 with
//                     errno_after (header written back) -- a combination the
//                     kernel does not produce, for the caller's both-failed
//                     path.
//   underrun != 0:    an underrun, as a device reports it in its residual
//                     transfer count: the command executes, but moves only
//                     its first transfer length - underrun bytes (nothing
//                     when underrun is larger), and completes GOOD (info 0)
//                     with the bytes not moved as din_resid / dout_resid. A
//                     read leaves the rest of its buffer as it was; a write
//                     stores only the moved part. A command that fails
//                     anyway (range, write protection) fails as without it.
// A nonzero `opcode` (0x28 READ(10), 0x2A WRITE(10)) limits the fault to
// commands of that code: the others neither fire it nor count in `after_n`.
struct Fault {
    std::string node;
    uint32_t after_n = 0;
    int32_t times = -1;
    uint8_t opcode = 0;
    uint32_t underrun = 0;
    int errno_value = 0;
    uint8_t device_status = 0;
    uint8_t transport_status = 0;
    uint8_t driver_status = 0;
    uint8_t sense_key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint32_t info = 0;
    bool ioctl_result_too = false;
    int errno_after = EIO;
};
// Adds a fault; earlier faults are checked first. Commands counted by
// `after_n` are those seen since the fault was added.
void inject(const Fault &fault);
// The ioctl fails with `err` (returns -1, header untouched).
void inject_ioctl_errno(int err, uint32_t after_n = 0, int32_t times = -1);
// CHECK CONDITION with `sense_key`/`asc`/`ascq`, DRIVER_SENSE, SG_INFO_CHECK.
void inject_check_condition(uint8_t sense_key, uint8_t asc = 0, uint8_t ascq = 0,
                            uint32_t after_n = 0, int32_t times = -1);
// An underrun of `bytes` on commands with `opcode` (0: any).
void inject_underrun(uint32_t bytes, uint8_t opcode = 0, uint32_t after_n = 0, int32_t times = -1);
// Removes all faults (nodes and records stay).
void clear_faults();

// One SG_IO seen on an emulated node, whatever its outcome.
struct Command {
    std::string node;          // path given to add_node
    sg_io_v4 header;           // as submitted, before any field was written
    std::vector<uint8_t> cdb;  // request_len bytes (empty if unreadable)
    int result;                // ioctl return value
    int error;                 // errno when result is -1, else 0
    sg_io_v4 out;              // the header as handed back (== header if not)
    int open_flags = 0;        // fcntl(F_GETFL) of the descriptor it came on
};
// Number of SG_IO calls on emulated nodes since reset.
uint64_t command_count();
// Copies of the recorded commands since reset, oldest first (the last 4096).
std::vector<Command> commands();
// Last submitted header; zeroed when there was none.
sg_io_v4 last_header();
// CDB bytes of the last command; empty when there was none.
std::vector<uint8_t> last_cdb();

// A READ(10) (0x28) or WRITE(10) (0x2A) CDB: big-endian LBA and transfer
// length, flags in byte 1 (FUA by default).
inline std::array<uint8_t, 10> rw10(uint8_t op, uint32_t lba, uint16_t n, uint8_t flags = 0x08) {
    return {op,
            flags,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n),
            0};
}

}  // namespace ufs_emu
