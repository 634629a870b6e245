// A scripted secure channel: the four Trovix_* calls defined in the test
// executable in place of libTrovixAPI, so that a case decides what every
// registration, receive, send and unregistration answers. Also interposes
// pthread_create, to make the dispatch thread's creation fail on demand.
//
// The receive takes steps pushed by the test, one per call; with none
// queued it waits until one is pushed or the listener is unregistered (then
// it fails with -1, as the real channel does), for at most kWaitMs.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "TrovixAPI.h"

namespace gptl::test::svc_fake {

inline constexpr int kWaitMs = 10000;
inline constexpr uint32_t kBufSize = 0x81000;

struct Step {
    int32_t ret = 0;               // the receive's result
    std::vector<uint8_t> request;  // copied to the buffer's start when ret is 0
    bool null_buffer = false;      // the handle shows no buffer for this request
    int32_t send_ret = 0;          // what a send answering it returns
};

struct Sent {
    int64_t offset;  // in the shared buffer, or -1 when sent from elsewhere
    std::vector<uint8_t> bytes;
};

struct Registration {
    trovix_handle **where;
    uint32_t listener_id, buf_size, flags;
};

struct Receive {
    const trovix_handle *handle;
    const void *buf;
    uint32_t len;
};

struct ThreadCreate {
    bool default_attr;
    void *(*body)(void *);
    void *arg;
};

// Forgets everything, allocates a fresh buffer of exactly kBufSize bytes
// (filled with `fill`) and sets the answers of later calls.
void reset(int32_t register_ret = 0, int32_t unregister_ret = 0, uint8_t fill = 0xa5);
void set_register_ret(int32_t ret);
void set_unregister_ret(int32_t ret);

void push(Step step);
// Pushes a request and waits until it has been answered or dropped and the
// dispatch thread waits in its next receive. False on timeout.
bool serve(const std::vector<uint8_t> &request, int32_t send_ret = 0);
// True once every queued step was taken and a receive waits for more.
bool wait_idle(int ms = kWaitMs);
// True once a receive has failed (the dispatch thread leaves its loop).
bool wait_ended(int ms = kWaitMs);
// True once the listener has been unregistered.
bool wait_unregistered(int ms = kWaitMs);
// True when a receive gave up waiting after kWaitMs (a hung case).
bool timed_out();

uint8_t *buffer();
trovix_handle *handle();
std::vector<Sent> sent();
std::vector<Registration> registrations();
std::vector<const trovix_handle *> unregistrations();
std::vector<Receive> receives();

// The next creation of a dispatch thread fails with EAGAIN.
void fail_next_thread_create();
// Every pthread_create whose body is the library's dispatch.
std::vector<ThreadCreate> dispatch_threads();

}  // namespace gptl::test::svc_fake
