#include "registry_lock_hook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include <gtest/gtest.h>

#include "gpt/registry.h"
#include "service/service.h"

namespace gptl::test::registry_lock_hook {
namespace {

// Written by the test thread before the request that triggers the hook is
// queued (the fake's lock orders it), read on the dispatch thread.
std::function<void()> g_fn;
std::atomic<bool> g_armed{false};
// The point as the index of a registry lock on the request's path, and
// whether it lies before that lock or after its release.
std::atomic<int> g_lock{0};
std::atomic<bool> g_after_unlock{false};
std::atomic<int> g_taken{0};     // registry locks of the dispatch thread since arm
std::atomic<int> g_released{0};  // and their releases
std::atomic<bool> g_fired{false};

bool on_path(pthread_mutex_t *m) {
    return g_armed.load() && m == gptl::registry_mutex().native_handle() &&
           pthread_equal(pthread_self(), gptl::g_dispatch_thread);
}

using MutexFn = int (*)(pthread_mutex_t *);

// The next definition of a mutex call, looked up once; not through a static
// local, whose initialisation guard could take a mutex itself.
MutexFn next_definition(std::atomic<MutexFn> &cache, const char *name) {
    MutexFn f = cache.load(std::memory_order_relaxed);
    if (f == nullptr) {
        f = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, name));
        cache.store(f, std::memory_order_relaxed);
    }
    return f;
}

void fire() {
    if (!g_fired.load()) {
        g_fn();
        g_fired = true;
    }
}

}  // namespace

void arm(Point point, std::function<void()> fn) {
    g_fn = std::move(fn);
    g_fired = false;
    g_taken = 0;
    g_released = 0;
    g_lock = point == Point::kSectorSizeCheck ? 0 : 1;
    g_after_unlock = point == Point::kTransfer;
    g_armed = true;
}

void disarm() {
    g_armed = false;
    EXPECT_LE(g_taken.load(), kLocks)
        << "the request took more registry locks than registry_lock_hook::Point knows: "
           "give the new one a point there";
}

bool fired() { return g_fired; }

}  // namespace gptl::test::registry_lock_hook

extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    using namespace gptl::test::registry_lock_hook;
    static std::atomic<MutexFn> real{nullptr};
    const MutexFn f = next_definition(real, "pthread_mutex_lock");
    if (on_path(m) && g_taken.fetch_add(1) == g_lock.load() && !g_after_unlock.load()) fire();
    return f(m);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *m) {
    using namespace gptl::test::registry_lock_hook;
    static std::atomic<MutexFn> real{nullptr};
    const MutexFn f = next_definition(real, "pthread_mutex_unlock");
    const bool point =
        on_path(m) && g_released.fetch_add(1) == g_lock.load() && g_after_unlock.load();
    const int ret = f(m);
    if (point) fire();
    return ret;
}
