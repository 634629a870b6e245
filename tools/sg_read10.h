// One READ(10) through SG_IO as the library sends it (FUA set), for the
// tools that try a bsg node by hand.
#pragma once

#include <linux/bsg.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <sys/ioctl.h>

namespace gptl_tools {

// The command and what comes back: the header's statuses and residual, and
// the sense data. The header points into the record, so it stays in place.
struct SgRead10 {
    sg_io_v4 hdr{};
    uint8_t cdb[10] = {};
    uint8_t sense[96] = {};
};

// Reads one block of len bytes at lba into buf. Returns the ioctl's result;
// on -1 errno says why.
inline int sg_read10(int fd, uint32_t lba, void *buf, uint32_t len, SgRead10 *r) {
    *r = SgRead10{};
    r->cdb[0] = 0x28;  // READ(10)
    r->cdb[1] = 0x08;  // FUA
    r->cdb[2] = static_cast<uint8_t>(lba >> 24);
    r->cdb[3] = static_cast<uint8_t>(lba >> 16);
    r->cdb[4] = static_cast<uint8_t>(lba >> 8);
    r->cdb[5] = static_cast<uint8_t>(lba);
    r->cdb[8] = 1;  // one block
    sg_io_v4 &h = r->hdr;
    h.guard = 'Q';
    h.protocol = BSG_PROTOCOL_SCSI;
    h.subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD;
    h.request_len = sizeof r->cdb;
    h.request = reinterpret_cast<uintptr_t>(r->cdb);
    h.max_response_len = sizeof r->sense;
    h.response = reinterpret_cast<uintptr_t>(r->sense);
    h.din_xfer_len = len;
    h.din_xferp = reinterpret_cast<uintptr_t>(buf);
    h.timeout = 10000;
    return ioctl(fd, SG_IO, &h);
}

}  // namespace gptl_tools
