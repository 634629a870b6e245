#include "service/service.h"

#include <mutex>

#include "gpt_listener.h"
#include "util/util.h"

using gptl::g_dispatch_thread;
using gptl::g_gpthandle;
using gptl::kTagService;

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
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "gpt_init_service coming");
    const int32_t ret = gpt_init(nullptr);
    if (ret != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService, "Error: gpt_init failed! with ret = %d",
                            ret);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTagService, "gpt_init succeeded! with ret = %d", ret);
    }
    return ret;
}

int32_t gpt_start(uint32_t listener_id) {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "Entering gpt_start!");
    // The globals hold one handle and one thread: never replace a live service.
    if (g_joining) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService,
                            "Error: gpt_start refused, the gpt service is still being closed!");
        return -1;
    }
    if (g_registered || g_thread_started) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService,
                            "Error: gpt_start refused, the gpt service is already running!");
        return -1;
    }
    const int32_t ret =
        Trovix_register_listener(&g_gpthandle, listener_id, GPT_LISTENER_BUF_SIZE, 0);
    if (ret == -2) return 0;
    if (ret == -1) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService,
                            "Error: gpt_start ioctl failed! with ret = %d", ret);
        return -1;
    }
    g_registered = true;
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "registering gpt service to Trovix is done!");
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "begin to create a thread!");
    if (pthread_create(&g_dispatch_thread, nullptr, gptl::dispatch, nullptr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService,
                            "Error: Creating a pthread in gpt_start is failed!");
        return -1;
    }
    g_thread_started = true;
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "Creating a pthread in gpt_start is done! return %d", 0);
    return 0;
}

int32_t gpt_close(void) {
    std::unique_lock<std::mutex> lock(g_service_mutex);
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "unregister a service: g_gpthandle ");
    const int32_t ret = Trovix_unregister_listener(g_gpthandle);
    if (ret == -1) {
        __android_log_print(ANDROID_LOG_ERROR, kTagService, "Error: gpt_close ioctl failed!");
        return -1;
    }
    g_registered = false;
    __android_log_print(ANDROID_LOG_DEBUG, kTagService,
                        "unregistering gpt service to Trovix is done!");
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "begin to call pthread_join!");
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
    __android_log_print(ANDROID_LOG_DEBUG, kTagService, "pthread_join call is done! return %d",
                        ret);
    return ret;
}
