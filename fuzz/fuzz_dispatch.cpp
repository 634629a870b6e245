// The dispatch loop on a scripted channel: one request per input, in a fresh
// shared buffer of exactly GPT_LISTENER_BUF_SIZE bytes, against no registry
// or a crafted one. Input: a flags byte, then the bytes that land at the
// buffer's start (the request, and after its 28 bytes the registry
// description).
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "registry_model.h"
#include "service/service.h"

namespace {

constexpr size_t kBufSize = GPT_LISTENER_BUF_SIZE;
constexpr size_t kRequestLen = 28;
constexpr uint8_t kFill = 0xcc;

struct Send {
    const void *at;
    uint32_t len;
    uint8_t bytes[44];
};

// The channel's script for one input, and what the listener did with it.
struct Channel {
    trovix_handle handle;
    uint8_t *buf;
    int restarts;       // -512 answers before the request
    bool null_buffer;   // the record's buffer address is null after the receive
    int32_t send_ret;
    int32_t end_ret;    // the receive after the request
    int receives;
    bool bad_receive;
    int sends;
    bool bad_send;
    Send last;
};

Channel ch;

uint32_t word(const uint8_t *p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

void *run_dispatch(void *) { return dispatch(nullptr); }

}  // namespace

extern "C" int32_t Trovix_register_listener(trovix_handle **, uint32_t, uint32_t, uint32_t) {
    __builtin_trap();  // dispatch never registers
}

extern "C" int32_t Trovix_unregister_listener(trovix_handle *) { __builtin_trap(); }

extern "C" int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len) {
    const int n = ch.receives++;
    const bool first_buf = ch.null_buffer && n > ch.restarts ? buf == nullptr : buf == ch.buf;
    if (handle != &ch.handle || !first_buf || len != kBufSize) ch.bad_receive = true;
    if (n < ch.restarts) return TROVIX_ERESTARTSYS;
    if (n == ch.restarts) {
        if (ch.null_buffer) ch.handle.shared_buf = nullptr;
        return 0;
    }
    return ch.end_ret;
}

extern "C" int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len) {
    ++ch.sends;
    if (handle != &ch.handle || rsp == nullptr || len > sizeof ch.last.bytes) {
        ch.bad_send = true;
        return -1;
    }
    ch.last.at = rsp;
    ch.last.len = len;
    memcpy(ch.last.bytes, rsp, len);  // reads the whole response: ASan bounds it
    return ch.send_ret;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init_names();
    memset(&gpt, 0, sizeof gpt);
    gpt.initialized = 1;  // discovery never runs: the registry is the input's
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    if (size > kBufSize) size = kBufSize;

    // Registry: none, or crafted from the bytes after the request.
    fuzz::Model m;
    static const uint32_t kSizes[4] = {0, 512, 4096, 4096};
    const uint32_t ss = kSizes[(flags >> 1) & 3];
    const int32_t dev = ss == 0 ? 0 : ss == 512 ? GPT_DEV_EMMC : GPT_DEV_UFS;
    if (flags & 1) {
        fuzz::Reader r(size > kRequestLen ? data + kRequestLen : nullptr,
                       size > kRequestLen ? size - kRequestLen : 0);
        fuzz::read_model(r, &m, ss == 0 ? 512 : ss, ss == 0 ? GPT_DEV_EMMC : dev);
    } else {
        m.sector_size = ss;
        m.dev_type = dev;
    }
    fuzz::apply(m);

    uint8_t *buf = static_cast<uint8_t *>(malloc(kBufSize));
    memset(buf, kFill, kBufSize);
    memcpy(buf, data, size);
    static std::vector<uint8_t> before(kBufSize);
    memcpy(before.data(), buf, kBufSize);

    ch = {};
    ch.handle.shared_buf = buf;
    ch.buf = buf;
    ch.restarts = (flags >> 3) & 3;
    ch.send_ret = (flags & 0x20) ? -1 : 0;
    ch.null_buffer = (flags & 0x40) != 0;
    ch.end_ret = (flags & 0x80) ? -5 : -1;
    g_gpthandle = &ch.handle;
    fuzz::log_counts() = {};

    pthread_t t;
    FUZZ_CHECK(pthread_create(&t, nullptr, run_dispatch, nullptr) == 0);
    FUZZ_CHECK(pthread_join(t, nullptr) == 0);

    FUZZ_CHECK(!ch.bad_receive && !ch.bad_send);
    FUZZ_CHECK(ch.receives == ch.restarts + 2);

    const uint8_t *req = before.data();
    const uint32_t cmd = word(req, 0);
    // Bytes of the buffer the response may write; everything else must stay.
    size_t written_from = 0, written_to = 0;
    bool keep_word4 = false;
    unsigned want_opens = 0;
    if (ch.null_buffer) {
        FUZZ_CHECK(ch.sends == 0);
    } else {
        FUZZ_CHECK(ch.sends == 1);
        const Send &s = ch.last;
        const uint8_t *rsp = s.bytes;
        const bool in_buf = s.at == buf;
        if (cmd == GPT_CMD_INIT) {
            // Sent from the dispatcher's own record; the buffer stays as it was.
            const auto *at = static_cast<const uint8_t *>(s.at);
            FUZZ_CHECK(at + s.len <= buf || at >= buf + kBufSize);
            const uint32_t version = word(req, 4);
            FUZZ_CHECK(s.len == (version <= 1 ? 24u : 44u));
            FUZZ_CHECK(word(rsp, 0) == GPT_CMD_INIT);
            FUZZ_CHECK(word(rsp, 4) == (version <= 1 ? 1u : 2u));
            FUZZ_CHECK(word(rsp, 16) == kBufSize);
            const fuzz::LookupAnswer a = fuzz::lookup(m, req + 12);
            if (version == 0) {
                FUZZ_CHECK(word(rsp, 8) == static_cast<uint32_t>(-5));
                FUZZ_CHECK(word(rsp, 12) == 0);
                FUZZ_CHECK(word(rsp, 20) == GPT_CTX_ID_NONE);
            } else {
                FUZZ_CHECK(word(rsp, 8) == static_cast<uint32_t>(a.status));
                FUZZ_CHECK(word(rsp, 12) == (a.status == 0 ? a.num_sectors : 0));
                FUZZ_CHECK(word(rsp, 20) == a.ctx_id);
            }
            if (s.len == 44) {
                FUZZ_CHECK(word(rsp, 24) == m.sector_size);
                static const uint8_t zero[16] = {};
                FUZZ_CHECK(memcmp(rsp + 28, zero, 16) == 0);
            }
        } else if (cmd == GPT_CMD_READ || cmd == GPT_CMD_WRITE) {
            FUZZ_CHECK(in_buf && s.len == 20);
            const uint32_t ctx_id = word(req, 4), start = word(req, 8), count = word(req, 12);
            const uint32_t data_offset = cmd == GPT_CMD_READ ? 20 : word(req, 20);
            const fuzz::u128 end = fuzz::u128{data_offset} + fuzz::u128{count} * m.sector_size;
            const int32_t want =
                end > kBufSize ? -22 : fuzz::transfer_status(m, ctx_id, start, count);
            FUZZ_CHECK(word(rsp, 0) == cmd);
            FUZZ_CHECK(word(rsp, 4) == ctx_id);
            FUZZ_CHECK(word(rsp, 8) == static_cast<uint32_t>(want));
            FUZZ_CHECK(word(rsp, 12) == 0);  // nothing can succeed here
            FUZZ_CHECK(word(rsp, 16) == 20);
            written_from = 8;
            written_to = 20;
            want_opens = want == 2 ? 1 : 0;
        } else if (cmd == GPT_CMD_PARTITION_REQ) {
            FUZZ_CHECK(in_buf && s.len == 16);
            FUZZ_CHECK(word(rsp, 0) == GPT_CMD_PARTITION_REQ);
            FUZZ_CHECK(word(rsp, 4) == GPT_CTX_ID_NONE);
            FUZZ_CHECK(word(rsp, 8) == 0);
            FUZZ_CHECK(word(rsp, 12) == 16);
            written_to = 16;
        } else {
            FUZZ_CHECK(in_buf && s.len == 20);
            FUZZ_CHECK(word(rsp, 0) == cmd);
            FUZZ_CHECK(word(rsp, 4) == word(req, 4));
            FUZZ_CHECK(word(rsp, 8) == static_cast<uint32_t>(-7));
            FUZZ_CHECK(word(rsp, 12) == 0);
            FUZZ_CHECK(word(rsp, 16) == 20);
            written_to = 20;
            keep_word4 = true;
        }
        // What was sent from the buffer is what the buffer holds now.
        if (in_buf) FUZZ_CHECK(memcmp(buf, rsp, s.len) == 0);
    }
    FUZZ_CHECK(fuzz::log_counts().open_failures == want_opens);
    if (keep_word4) FUZZ_CHECK(memcmp(buf + 4, req + 4, 4) == 0);
    FUZZ_CHECK(memcmp(buf, req, written_from) == 0);
    FUZZ_CHECK(memcmp(buf + written_to, req + written_to, kBufSize - written_to) == 0);

    free(buf);
    g_gpthandle = nullptr;
    fuzz::clear_registry(m);
    return 0;
}
