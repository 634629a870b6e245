#include "service/service.h"

#include <mutex>

#include "gpt_listener.h"
#include "util/log.h"
#include "util/util.h"

using gptl::g_dispatch_thread;
using gptl::g_gpthandle;

trovix_handle *gptl::g_gpthandle;
pthread_t gptl::g_dispatch_thread;

namespace {

// Host-side bookkeeping of the one service a process can hold: whether the
// listener is registered, whether a dispatch thread awaits its join, and
// whether a gpt_close is joining it (outside the mutex, so that a thread that
// never ends blocks only that close).
std::mutex g_service_mutex;
bool g_registered;
bool g_thread_started;
bool g_joining;

}  // namespace

int32_t gpt_init_service(void) {
    SVC_LOGD("gpt_init_service coming");
    const int32_t ret = gpt_init(nullptr);
    if (ret != 0) {
        SVC_LOGE("Error: gpt_init failed! with ret = %d", ret);
    } else {
        // At error priority on purpose: the system's own line and level.
        SVC_LOGE("gpt_init succeeded! with ret = %d", ret);
    }
    return ret;
}

int32_t gpt_start(uint32_t listener_id) {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    SVC_LOGD("Entering gpt_start!");
    // The globals hold one handle and one thread: never replace a live service.
    if (g_joining) {
        SVC_LOGE("Error: gpt_start refused, the gpt service is still being closed!");
        return -1;
    }
    if (g_registered || g_thread_started) {
        SVC_LOGE("Error: gpt_start refused, the gpt service is already running!");
        return -1;
    }
    const int32_t ret =
        Trovix_register_listener(&g_gpthandle, listener_id, GPT_LISTENER_BUF_SIZE, 0);
    if (ret == -2) return 0;
    if (ret == -1) {
        // "ioctl" for the registration call: the system's own text.
        SVC_LOGE("Error: gpt_start ioctl failed! with ret = %d", ret);
        return -1;
    }
    g_registered = true;
    SVC_LOGD("registering gpt service to Trovix is done!");
    SVC_LOGD("begin to create a thread!");
    if (pthread_create(&g_dispatch_thread, nullptr, gptl::dispatch, nullptr) != 0) {
        // "is failed": the system's own text.
        SVC_LOGE("Error: Creating a pthread in gpt_start is failed!");
        return -1;
    }
    g_thread_started = true;
    SVC_LOGD("Creating a pthread in gpt_start is done! return %d", 0);
    return 0;
}

int32_t gpt_close(void) {
    std::unique_lock<std::mutex> lock(g_service_mutex);
    // The trailing blank, and "ioctl" below, are the system's own text.
    SVC_LOGD("unregister a service: g_gpthandle ");
    const int32_t ret = Trovix_unregister_listener(g_gpthandle);
    if (ret == -1) {
        SVC_LOGE("Error: gpt_close ioctl failed!");
        return -1;
    }
    g_registered = false;
    SVC_LOGD("unregistering gpt service to Trovix is done!");
    SVC_LOGD("begin to call pthread_join!");
    // A thread is joined once, by the close that finds it; a close meanwhile
    // does not wait for that join.
    if (g_thread_started && !g_joining) {
        g_joining = true;
        const pthread_t thread = g_dispatch_thread;
        lock.unlock();
        pthread_join(thread, nullptr);
        lock.lock();
        g_thread_started = false;
        g_joining = false;
    }
    SVC_LOGD("pthread_join call is done! return %d", ret);
    return ret;
}
