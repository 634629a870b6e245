// The listener's messages as the secure side reads and writes them: 32-bit
// little-endian words at fixed byte offsets from the start of the shared
// buffer (a request) or of the sent response. Written from the message
// tables, apart from the library's own definitions, so that the tests and
// the fuzz oracle check the library against an independent reading; it
// needs no test framework (fuzz/fuzz_dispatch.cpp includes it too).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "gpt_listener.h"

namespace gptl::test::msg {

// Every request and response: the command id first.
inline constexpr size_t kCmd = 0;

// GPT_CMD_INIT request: cmd, version, a word the listener ignores, the
// partition type GUID (16 bytes). The longest request.
inline constexpr size_t kLookupVersion = 4;
inline constexpr size_t kLookupGuid = 12;
inline constexpr size_t kLookupReqLen = 28;
inline constexpr size_t kMaxReqLen = kLookupReqLen;

// GPT_CMD_INIT response (from the listener's own record, not the buffer):
// cmd, version (1 or 2), status, sectors of the partition, buffer size,
// context id; version 2 adds the sector size and 16 zero bytes.
inline constexpr size_t kLookupRspVersion = 4;
inline constexpr size_t kLookupStatus = 8;
inline constexpr size_t kLookupSectors = 12;
inline constexpr size_t kLookupBufSize = 16;
inline constexpr size_t kLookupCtx = 20;
inline constexpr size_t kLookupSectorSize = 24;
inline constexpr size_t kLookupReserved = 28;
inline constexpr size_t kLookupRspLenV1 = 24;
inline constexpr size_t kLookupRspLenV2 = 44;

// GPT_CMD_READ / GPT_CMD_WRITE request: cmd, context id, start sector,
// sector count, a word the listener ignores, the data's offset in the
// buffer (writes only; read data always follow the response).
inline constexpr size_t kXferCtx = 4;
inline constexpr size_t kXferStart = 8;
inline constexpr size_t kXferCount = 12;
inline constexpr size_t kXferDataOffset = 20;
inline constexpr size_t kXferReqLen = 24;

// Their response, and that of an unsupported command, in the buffer: cmd,
// context id (for an unsupported command, the request's word 4 as it was),
// status, bytes moved, offset of the read data (always 20).
inline constexpr size_t kXferRspCtx = 4;
inline constexpr size_t kXferRspStatus = 8;
inline constexpr size_t kXferRspBytes = 12;
inline constexpr size_t kXferRspDataOffset = 16;
inline constexpr size_t kXferRspLen = 20;

// GPT_CMD_PARTITION_REQ response in the buffer: cmd, GPT_CTX_ID_NONE,
// status 0, length 16.
inline constexpr size_t kPartRspCtx = 4;
inline constexpr size_t kPartRspStatus = 8;
inline constexpr size_t kPartRspLenField = 12;
inline constexpr size_t kPartRspLen = 16;

inline uint32_t word(const uint8_t *p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
}
inline void put(uint8_t *p, size_t off, uint32_t v) { memcpy(p + off, &v, sizeof v); }

// Consecutive words from offset 0.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws) put(out.data(), 4 * i++, w);
    return out;
}

inline std::vector<uint8_t> lookup_req(uint32_t version, const std::array<uint8_t, 16> &type_guid) {
    std::vector<uint8_t> r(kLookupReqLen);
    put(r.data(), kCmd, GPT_CMD_INIT);
    put(r.data(), kLookupVersion, version);
    put(r.data(), 8, 0x5a5a5a5a);
    memcpy(r.data() + kLookupGuid, type_guid.data(), type_guid.size());
    return r;
}

inline std::vector<uint8_t> transfer_req(uint32_t cmd, uint32_t ctx, uint32_t start, uint32_t n,
                                         uint32_t data_offset = 0x77777777) {
    std::vector<uint8_t> r(kXferReqLen);
    put(r.data(), kCmd, cmd);
    put(r.data(), kXferCtx, ctx);
    put(r.data(), kXferStart, start);
    put(r.data(), kXferCount, n);
    put(r.data(), 16, 0x66666666);
    put(r.data(), kXferDataOffset, data_offset);
    return r;
}

}  // namespace gptl::test::msg
