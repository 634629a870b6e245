#include "registry_lock_hook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include "gpt/gpt.h"
#include "service/service.h"

namespace registry_lock_hook {
namespace {

// Written by the test thread before the request that triggers the hook is
// queued (the fake's lock orders it), read on the dispatch thread.
std::function<void()> g_fn;
std::atomic<int> g_left{0};
std::atomic<bool> g_fired{false};

}  // namespace

void arm(int nth, std::function<void()> fn) {
    g_fn = std::move(fn);
    g_fired = false;
    g_left = nth;
}

void disarm() { g_left = 0; }

bool fired() { return g_fired; }

}  // namespace registry_lock_hook

extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    using Fn = int (*)(pthread_mutex_t *);
    static std::atomic<Fn> real{nullptr};
    Fn f = real.load(std::memory_order_relaxed);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        real.store(f, std::memory_order_relaxed);
    }
    using namespace registry_lock_hook;
    if (g_left.load() > 0 && m == gptl::registry_mutex().native_handle() &&
        pthread_equal(pthread_self(), gptl::g_dispatch_thread) && --g_left == 0) {
        g_fn();
        g_fired = true;
    }
    return f(m);
}
