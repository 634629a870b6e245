#include "registry_lock_hook.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "gpt/gpt.h"
#include "service/service.h"

namespace registry_lock_hook {
namespace {

// Written by the test thread before the request that triggers the hook is
// queued (the fake's lock orders it), read on the dispatch thread.
std::function<void()> g_fn;
std::atomic<bool> g_armed{false};
std::atomic<int> g_at{0};     // the point's index
std::atomic<int> g_taken{0};  // registry locks of the dispatch thread since arm
std::atomic<bool> g_fired{false};

}  // namespace

void arm(Point point, std::function<void()> fn) {
    g_fn = std::move(fn);
    g_fired = false;
    g_taken = 0;
    g_at = static_cast<int>(point);
    g_armed = true;
}

void disarm() {
    g_armed = false;
    EXPECT_LE(g_taken.load(), kPoints)
        << "the request took more registry locks than registry_lock_hook::Point names: "
           "name the new one there";
}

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
    if (g_armed.load() && m == gptl::registry_mutex().native_handle() &&
        pthread_equal(pthread_self(), gptl::g_dispatch_thread) &&
        g_taken.fetch_add(1) == g_at.load() && !g_fired.load()) {
        g_fn();
        g_fired = true;
    }
    return f(m);
}
