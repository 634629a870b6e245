#include "fake_trovix.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "service/service.h"

namespace gptl::test::svc_fake {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mu;
    std::condition_variable cv;
    int32_t register_ret = 0, unregister_ret = 0;
    // The one handle given out. Its address stays the same across resets, so handle() needs no
    // lock.
    trovix_handle rec{};
    uint8_t *buf = nullptr;
    // ended is set by a receive that fails and cleared by the next registration; waiting is true
    // only while a receive finds no step queued; gave_up marks a receive that ran into its time
    // limit.
    bool registered = false, ended = false, waiting = false, gave_up = false;
    std::deque<Step> steps;
    int32_t send_ret = 0;
    std::vector<Sent> sent;
    std::vector<Registration> regs;
    std::vector<const trovix_handle *> unregs;
    std::vector<Receive> recvs;
    std::vector<ThreadCreate> threads;
};

// Never destroyed: a dispatch thread may outlive a failed case.
State &st() {
    static State *s = new State;
    return *s;
}

std::atomic<bool> g_fail_create{false};

// Returns what pred says at the end, so a wait of 0 ms is a plain check. pred runs with the mutex
// held and must not call functions such as sent(), which lock it again.
template <class Pred>
bool wait_until(int ms, Pred pred) {
    std::unique_lock<std::mutex> lk(st().mu);
    return st().cv.wait_until(lk, Clock::now() + std::chrono::milliseconds(ms), pred);
}

}  // namespace

void reset(int32_t register_ret, int32_t unregister_ret, uint8_t fill) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    free(s.buf);
    s.buf = static_cast<uint8_t *>(malloc(kBufSize));
    memset(s.buf, fill, kBufSize);
    s.rec.shared_buf = s.buf;
    s.register_ret = register_ret;
    s.unregister_ret = unregister_ret;
    s.registered = s.ended = s.waiting = s.gave_up = false;
    s.steps.clear();
    s.send_ret = 0;
    s.sent.clear();
    s.regs.clear();
    s.unregs.clear();
    s.recvs.clear();
    s.threads.clear();
    g_fail_create = false;
}

void set_register_ret(int32_t ret) {
    std::lock_guard<std::mutex> g(st().mu);
    st().register_ret = ret;
}

void set_unregister_ret(int32_t ret) {
    std::lock_guard<std::mutex> g(st().mu);
    st().unregister_ret = ret;
}

void push(Step step) {
    std::lock_guard<std::mutex> g(st().mu);
    st().steps.push_back(std::move(step));
    st().waiting = false;
    st().cv.notify_all();
}

bool serve(const std::vector<uint8_t> &request, int32_t send_ret) {
    Step s;
    s.request = request;
    s.send_ret = send_ret;
    push(std::move(s));
    return wait_idle();
}

bool wait_idle(int ms) {
    // An empty queue is not enough: the thread may still be working on the step it took. waiting
    // turns true only in the next receive, after the answer. ended counts too, as no further
    // receive may follow a failed one.
    return wait_until(ms, [] { return st().steps.empty() && (st().waiting || st().ended); });
}

bool wait_ended(int ms) {
    return wait_until(ms, [] { return st().ended; });
}

bool wait_unregistered(int ms) {
    // Both parts count: registered is also false before the first registration, and an
    // unregistration answered with -1 is recorded but leaves the listener registered.
    return wait_until(ms, [] { return !st().unregs.empty() && !st().registered; });
}

bool timed_out() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().gave_up;
}

uint8_t *buffer() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().buf;
}

trovix_handle *handle() { return &st().rec; }

std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().sent;
}

std::vector<Registration> registrations() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().regs;
}

std::vector<const trovix_handle *> unregistrations() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().unregs;
}

std::vector<Receive> receives() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().recvs;
}

void fail_next_thread_create() { g_fail_create = true; }

std::vector<ThreadCreate> dispatch_threads() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().threads;
}

}  // namespace gptl::test::svc_fake

namespace svc_fake = gptl::test::svc_fake;
using svc_fake::st;

extern "C" int32_t Trovix_register_listener(trovix_handle **handle, uint32_t listener_id,
                                            uint32_t buf_size, uint32_t flags) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.regs.push_back({handle, listener_id, buf_size, flags});
    if (s.register_ret == -1 || s.register_ret == -2) return s.register_ret;
    s.rec.shared_buf = s.buf;
    *handle = &s.rec;
    s.registered = true;
    s.ended = false;
    return s.register_ret;
}

extern "C" int32_t Trovix_unregister_listener(trovix_handle *handle) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.unregs.push_back(handle);
    if (s.unregister_ret == -1) return -1;
    s.registered = false;
    s.cv.notify_all();
    return s.unregister_ret;
}

extern "C" int32_t Trovix_receive_req(trovix_handle *handle, void *buf, uint32_t len) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.mu);
    s.recvs.push_back({handle, buf, len});
    s.rec.shared_buf = s.buf;  // a null address lasts for one request
    // One limit for the whole call: wake-ups that bring no step do not extend it.
    const auto deadline = svc_fake::Clock::now() + std::chrono::milliseconds(svc_fake::kWaitMs);
    s.waiting = s.steps.empty();
    s.cv.notify_all();
    while (s.registered && s.steps.empty()) {
        if (s.cv.wait_until(lk, deadline) == std::cv_status::timeout && s.steps.empty()) {
            s.gave_up = true;
            break;
        }
    }
    s.waiting = false;
    // An unregistration wins over queued steps: they stay in the queue and the receive fails.
    if (!s.registered || s.steps.empty()) {
        s.ended = true;
        s.cv.notify_all();
        return -1;
    }
    svc_fake::Step step = std::move(s.steps.front());
    s.steps.pop_front();
    if (step.ret != 0 && step.ret != TROVIX_ERESTARTSYS) s.ended = true;
    if (step.ret == 0) {
        memcpy(s.buf, step.request.data(), step.request.size());
        if (step.null_buffer) s.rec.shared_buf = nullptr;
        s.send_ret = step.send_ret;
    }
    s.cv.notify_all();
    return step.ret;
}

extern "C" int32_t Trovix_send_resp(trovix_handle *, const void *rsp, uint32_t len) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    const auto *p = static_cast<const uint8_t *>(rsp);
    const bool in_buf = p >= s.buf && p < s.buf + svc_fake::kBufSize;
    // The bytes are copied at once, as the next request overwrites the buffer.
    s.sent.push_back({in_buf ? p - s.buf : -1, std::vector<uint8_t>(p, p + len)});
    if (!s.registered) return -1;
    return s.send_ret;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                              void *arg) {
    using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (body == gptl::dispatch) {
        std::lock_guard<std::mutex> g(st().mu);
        st().threads.push_back({attr == nullptr, body, arg});
    }
    if (body == gptl::dispatch && svc_fake::g_fail_create.exchange(false)) return EAGAIN;
    return real(thread, attr, body, arg);
}
