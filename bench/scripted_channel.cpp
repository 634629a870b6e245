#include "scripted_channel.h"

#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "TrovixAPI.h"

#include "bench_common.h"
#include "gpt_listener.h"

namespace gptl::bench::channel {
namespace {

struct State {
    trovix_handle handle{};
    sem_t request, asked;
    std::atomic<bool> registered{false};
    // Written by the dispatch thread before it posts `asked`, read after.
    Clock::time_point handed_over, asked_at;
    uint64_t allocs_handed_over = 0, allocs_asked = 0;
    uint32_t response_len = 0;
};

// Never deleted, so the semaphores stay valid for a thread still waiting on them at exit.
State &st() {
    static State *s = [] {
        auto *n = new State;
        sem_init(&n->request, 0, 0);
        sem_init(&n->asked, 0, 0);
        return n;
    }();
    return *s;
}

}  // namespace

uint8_t *buffer() { return static_cast<uint8_t *>(st().handle.shared_buf); }

// Consumes the first `asked` post; left pending, it would end the first serve() before its request
// was handled.
bool wait_first_receive() { return timed_wait(&st().asked); }

Served serve() {
    State &s = st();
    Served out;
    // Cleared before the post, so a request that gets no response reports 0.
    s.response_len = 0;
    sem_post(&s.request);
    if (!timed_wait(&s.asked)) return out;
    out.ok = true;
    out.seconds = seconds(s.handed_over, s.asked_at);
    out.allocations = s.allocs_asked - s.allocs_handed_over;
    out.response_len = s.response_len;
    return out;
}

}  // namespace gptl::bench::channel

using gptl::bench::channel::st;

extern "C" int32_t Trovix_register_listener(trovix_handle **handle, uint32_t, uint32_t buf_size,
                                            uint32_t) {
    auto &s = st();
    if (s.handle.shared_buf == nullptr) {
        s.handle.shared_buf = aligned_alloc(4096, GPT_LISTENER_BUF_SIZE);
        if (s.handle.shared_buf == nullptr || buf_size != GPT_LISTENER_BUF_SIZE) return -1;
        memset(s.handle.shared_buf, 0, GPT_LISTENER_BUF_SIZE);
    }
    s.registered = true;
    *handle = &s.handle;
    return 0;
}

extern "C" int32_t Trovix_unregister_listener(trovix_handle *) {
    auto &s = st();
    // Cleared before the post, so the receive it wakes sees false and returns -1.
    s.registered = false;
    sem_post(&s.request);
    return 0;
}

extern "C" int32_t Trovix_receive_req(trovix_handle *, void *, uint32_t) {
    auto &s = st();
    // The dispatch thread asks for the next request: the end of the last one.
    s.asked_at = gptl::bench::Clock::now();
    s.allocs_asked = gptl::bench::allocations();
    sem_post(&s.asked);
    if (!gptl::bench::timed_wait(&s.request) || !s.registered) return -1;
    // Counted before the clock starts, as the closing count follows its clock, to keep both counts
    // out of the timed interval.
    s.allocs_handed_over = gptl::bench::allocations();
    s.handed_over = gptl::bench::Clock::now();
    return 0;
}

extern "C" int32_t Trovix_send_resp(trovix_handle *, const void *, uint32_t len) {
    st().response_len = len;
    return 0;
}
