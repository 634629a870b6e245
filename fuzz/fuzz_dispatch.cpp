// The dispatch loop on a scripted channel: one request per input, in the
// shared buffer of exactly GPT_LISTENER_BUF_SIZE bytes, against no registry
// or a crafted one. Input: a flags byte, then the bytes that land at the
// buffer's start (the request, and after its 28 bytes the registry
// description).
//
// One dispatch thread serves input after input, as on a device, until an
// input's script ends it; the next input then starts a new one. The buffer
// is mapped once, between two inaccessible guard pages, and holds the fill
// byte wherever no input wrote. Its first pages, which hold the input and
// the response, are checked byte for byte after every input; the rest is
// read-only, so that any write there faults at once (no transfer can
// succeed here: every open fails).
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "registry_model.h"
#include "service/service.h"
#include "tests/support/dispatch_answer.h"
#include "tests/support/messages.h"

namespace fuzz = gptl::test::fuzz;

namespace {

namespace msg = gptl::test::msg;
using msg::word;

constexpr size_t kBufSize = GPT_LISTENER_BUF_SIZE;
constexpr size_t kRequestLen = msg::kMaxReqLen;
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
    int restarts;      // -512 answers before the request
    bool null_buffer;  // the record's buffer address is null after the receive
    int32_t send_ret;
    bool end;  // the receive after the request fails and the thread ends
    int32_t end_ret;
    int receives;
    bool bad_receive;
    int sends;
    bool bad_send;
    Send last;
};

Channel ch;

// Hand-over between the fuzzer's thread and the dispatch thread: an input
// is posted, and done once the dispatcher waits in its next receive or has
// ended. Never destroyed: at exit the dispatch thread may still wait on them.
std::mutex &mu = *new std::mutex;
std::condition_variable &cv = *new std::condition_variable;
unsigned posted, served;
bool thread_running;
pthread_t thread;

void *run_dispatch(void *) { return gptl::dispatch(nullptr); }

size_t page_size;
size_t writable;  // the buffer's first bytes that may be written; the rest is read-only

// Makes the pages holding the buffer's first n bytes writable and all
// others read-only.
void set_writable(size_t n) {
    n = std::min((n + page_size - 1) / page_size * page_size, kBufSize);
    if (n > writable) {
        FUZZ_CHECK(mprotect(ch.buf + writable, n - writable, PROT_READ | PROT_WRITE) == 0);
    } else if (n < writable) {
        FUZZ_CHECK(mprotect(ch.buf + n, writable - n, PROT_READ) == 0);
    }
    writable = n;
}

// The answer of receive n of the current input (lock held).
int32_t answer(int n) {
    if (n < ch.restarts) return TROVIX_ERESTARTSYS;
    if (n == ch.restarts) {
        if (ch.null_buffer) ch.handle.shared_buf = nullptr;
        return 0;
    }
    return ch.end_ret;
}

}  // namespace

extern "C" int32_t Trovix_register_listener(trovix_handle **, uint32_t, uint32_t, uint32_t) {
    __builtin_trap();  // dispatch never registers
}

extern "C" int32_t Trovix_unregister_listener(trovix_handle *) { __builtin_trap(); }

extern "C" int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len) {
    std::unique_lock<std::mutex> lock(mu);
    int n = ch.receives++;
    const bool first_buf = ch.null_buffer && n > ch.restarts ? buf == nullptr : buf == ch.buf;
    if (handle != &ch.handle || !first_buf || len != kBufSize) ch.bad_receive = true;
    if (n <= ch.restarts) return answer(n);
    // The receive after the request: the input is served.
    ++served;
    cv.notify_all();
    if (ch.end) return ch.end_ret;
    // Wait here for the next input; this call is then its first receive.
    const unsigned mine = served;
    cv.wait(lock, [mine] { return posted > mine; });
    n = ch.receives++;
    return answer(n);
}

extern "C" int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len) {
    std::lock_guard<std::mutex> lock(mu);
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
    // Guard pages on both sides catch an access before or past the buffer.
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    FUZZ_CHECK(kBufSize % page_size == 0);
    void *map =
        mmap(nullptr, kBufSize + 2 * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(map != MAP_FAILED);
    ch.buf = static_cast<uint8_t *>(map) + page_size;
    writable = 0;
    set_writable(kBufSize);
    memset(ch.buf, kFill, kBufSize);
    set_writable(0);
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

    // The request as the buffer holds it: the input, then the fill.
    uint8_t req[kRequestLen];
    memset(req, kFill, sizeof req);
    memcpy(req, data, std::min(size, kRequestLen));

    uint8_t *const buf = ch.buf;
    set_writable(std::max<size_t>(size, 20));  // the responses end by byte 20
    memcpy(buf, data, size);
    fuzz::log_counts() = {};
    {
        std::unique_lock<std::mutex> lock(mu);
        ch = {};
        ch.handle.shared_buf = buf;
        ch.buf = buf;
        ch.restarts = (flags >> 3) & 3;
        ch.send_ret = (flags & 0x20) ? -1 : 0;
        ch.null_buffer = (flags & 0x40) != 0;
        // Any failure but -512 ends the loop; -1 and -5 stand for them.
        ch.end = (flags & 0x80) != 0;
        ch.end_ret = (flags & 0x08) ? -5 : -1;
        gptl::g_gpthandle = &ch.handle;
        ++posted;
        if (!thread_running) {
            FUZZ_CHECK(pthread_create(&thread, nullptr, run_dispatch, nullptr) == 0);
            thread_running = true;
        }
        cv.notify_all();
        const unsigned want = posted;
        cv.wait(lock, [want] { return served == want; });
    }
    if (ch.end) {
        FUZZ_CHECK(pthread_join(thread, nullptr) == 0);
        thread_running = false;
    }

    FUZZ_CHECK(!ch.bad_receive && !ch.bad_send);
    FUZZ_CHECK(ch.receives == ch.restarts + 2);

    const uint32_t cmd = word(req, msg::kCmd);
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
        const auto lookup = [&](const uint8_t *guid) {
            const fuzz::LookupAnswer a = fuzz::lookup(m, guid);
            return gptl::test::dispatch::Found{a.status, a.ctx_id, a.num_sectors};
        };
        // Nothing can succeed here: every open fails.
        const auto move = [&](uint32_t, uint32_t ctx_id, uint32_t start, uint32_t count) {
            return gptl::test::dispatch::Moved{fuzz::transfer_status(m, ctx_id, start, count), 0};
        };
        const gptl::test::dispatch::Answer want =
            gptl::test::dispatch::predict(req, m.sector_size, lookup, move);
        FUZZ_CHECK(want.mismatch(rsp, s.len).empty());
        FUZZ_CHECK(in_buf == want.from_buffer);
        if (!want.from_buffer) {
            // Sent from the dispatcher's own record; the buffer stays as it was.
            const auto *at = static_cast<const uint8_t *>(s.at);
            FUZZ_CHECK(at + s.len <= buf || at >= buf + kBufSize);
        }
        if (cmd == GPT_CMD_READ || cmd == GPT_CMD_WRITE) {
            written_from = msg::kXferRspStatus;
            written_to = msg::kXferRspLen;
            want_opens = want.words[2] == 2u ? 1 : 0;
        } else if (cmd == GPT_CMD_PARTITION_REQ) {
            written_to = msg::kPartRspLen;
        } else if (cmd != GPT_CMD_INIT) {
            written_to = msg::kXferRspLen;
            keep_word4 = true;
        }
        // What was sent from the buffer is what the buffer holds now.
        if (in_buf) FUZZ_CHECK(memcmp(buf, rsp, s.len) == 0);
    }
    FUZZ_CHECK(fuzz::log_counts().open_failures == want_opens);
    // Byte for byte over the writable pages; the rest could not change.
    if (keep_word4) FUZZ_CHECK(memcmp(buf + msg::kXferCtx, req + msg::kXferCtx, 4) == 0);
    FUZZ_CHECK(memcmp(buf, data, std::min(size, written_from)) == 0);
    for (size_t i = size; i < written_from; ++i) FUZZ_CHECK(buf[i] == kFill);
    if (size > written_to)
        FUZZ_CHECK(memcmp(buf + written_to, data + written_to, size - written_to) == 0);
    const size_t untouched = std::max(size, written_to);
    FUZZ_CHECK(fuzz::only_byte(buf + untouched, writable - untouched, kFill));
    memset(buf, kFill, std::max(size, written_to));

    fuzz::clear_registry(m);
    return 0;
}
