// The answer the dispatch loop sends to one request, predicted from the
// message layouts (messages.h) and what the caller's model of the registry
// says about the lookup and the run. The service tests and the dispatch
// fuzzer check the library against it; it needs no test framework.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "gpt_listener.h"
#include "messages.h"

namespace gptl::test::dispatch {

// The registry's answer to a lookup, as the caller's model gives it.
struct Found {
    int32_t status;        // 0 when a partition of the type was found
    uint32_t ctx_id;       // GPT_CTX_ID_NONE when none was
    uint32_t num_sectors;  // meaningful only with status 0
};

// What partition access makes of a run whose data fit the shared buffer.
struct Moved {
    std::optional<int32_t> status;  // none: the transport's, not predicted
    uint32_t bytes;                 // the response's num_bytes
};

enum class Outcome {
    kLookup,        // answered from the listener's own record
    kBeyondBuffer,  // the data would not fit the buffer: refused before storage
    kTransfer,      // handed to partition access (which may refuse the run)
    kPartitionList,
    kUnsupported,
};

struct Answer {
    Outcome outcome;
    // Every answer but the lookup's is sent from the start of the shared buffer.
    bool from_buffer;
    // The response's words from offset 0; none where the value is not predicted.
    std::vector<std::optional<uint32_t>> words;

    // Empty when rsp[0, len) is this answer, else what differs.
    std::string mismatch(const uint8_t *rsp, size_t len) const {
        if (len != 4 * words.size())
            return "length " + std::to_string(len) + ", want " + std::to_string(4 * words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            const uint32_t got = msg::word(rsp, 4 * i);
            if (words[i] && *words[i] != got)
                return "word " + std::to_string(i) + " is " + std::to_string(got) + ", want " +
                       std::to_string(*words[i]);
        }
        return {};
    }
};

// req: the request's kMaxReqLen bytes as the buffer holds them.
// lookup(guid): the registry's lookup of the 16 bytes of a type GUID.
// move(cmd, ctx_id, start, count): partition access on a run that fits.
template <typename Lookup, typename Move>
Answer predict(const uint8_t *req, uint32_t sector_size, Lookup &&lookup, Move &&move) {
    using W = std::vector<std::optional<uint32_t>>;
    constexpr uint32_t kBuf = GPT_LISTENER_BUF_SIZE;
    constexpr uint32_t kData = msg::kXferRspLen;  // read data follow the response
    const uint32_t cmd = msg::word(req, msg::kCmd);
    switch (cmd) {
        case GPT_CMD_INIT: {
            const uint32_t version = msg::word(req, msg::kLookupVersion);
            // Version 0 is refused (-5) without a lookup.
            if (version == 0)
                return {Outcome::kLookup, false,
                        W{cmd, 1, static_cast<uint32_t>(-5), 0, kBuf, GPT_CTX_ID_NONE}};
            const Found f = lookup(req + msg::kLookupGuid);
            const uint32_t sectors = f.status == 0 ? f.num_sectors : 0;
            W w{cmd,     version == 1 ? 1u : 2u, static_cast<uint32_t>(f.status), sectors, kBuf,
                f.ctx_id};
            if (version >= 2) w.insert(w.end(), {sector_size, 0, 0, 0, 0});
            return {Outcome::kLookup, false, w};
        }
        case GPT_CMD_READ:
        case GPT_CMD_WRITE: {
            const uint32_t ctx = msg::word(req, msg::kXferCtx);
            const uint32_t start = msg::word(req, msg::kXferStart);
            const uint32_t count = msg::word(req, msg::kXferCount);
            const uint64_t off = cmd == GPT_CMD_READ ? kData : msg::word(req, msg::kXferDataOffset);
            // 128 bits: no sector size or count can wrap the bound.
            const unsigned __int128 end = off + static_cast<unsigned __int128>(count) * sector_size;
            if (end > kBuf)
                return {Outcome::kBeyondBuffer, true,
                        W{cmd, ctx, static_cast<uint32_t>(-22), 0, kData}};
            const Moved m = move(cmd, ctx, start, count);
            std::optional<uint32_t> status;
            if (m.status) status = static_cast<uint32_t>(*m.status);
            return {Outcome::kTransfer, true, W{cmd, ctx, status, m.bytes, kData}};
        }
        case GPT_CMD_PARTITION_REQ:
            return {Outcome::kPartitionList, true, W{cmd, GPT_CTX_ID_NONE, 0, msg::kPartRspLen}};
        default:
            // Word 4 of the request stays as it was.
            return {Outcome::kUnsupported, true,
                    W{cmd, msg::word(req, msg::kXferCtx), static_cast<uint32_t>(-7), 0, kData}};
    }
}

}  // namespace gptl::test::dispatch
