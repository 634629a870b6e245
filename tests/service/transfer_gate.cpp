/*
 * Interposes fdatasync so that a test can hold one flush halfway. arm() sets the gate; the next
 * fdatasync disarms it, announces its entry and waits for release(). wait_entered() lets the test
 * act once that thread is inside. One mutex guards the three flags, and one condition variable
 * wakes both sides.
 */
#include "transfer_gate.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gptl::test::transfer_gate {
namespace {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, entered = false, released = false;
};

Gate &gate() {
    // Never destroyed, so an fdatasync during process exit still finds a live mutex.
    static Gate *g = new Gate;
    return *g;
}

}  // namespace

void arm() {
    std::lock_guard<std::mutex> l(gate().mu);
    gate().armed = true;
    gate().entered = gate().released = false;
}

bool wait_entered(int ms) {
    std::unique_lock<std::mutex> l(gate().mu);
    return gate().cv.wait_for(l, std::chrono::milliseconds(ms), [] { return gate().entered; });
}

void release() {
    std::lock_guard<std::mutex> l(gate().mu);
    gate().released = true;
    gate().cv.notify_all();
}

}  // namespace gptl::test::transfer_gate

extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    {
        auto &g = gptl::test::transfer_gate::gate();
        std::unique_lock<std::mutex> l(g.mu);
        if (g.armed) {
            g.armed = false;
            g.entered = true;
            g.cv.notify_all();
            g.cv.wait_for(l, std::chrono::seconds(10), [&] { return g.released; });
        }
    }
    return real(fd);
}
