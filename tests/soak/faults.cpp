#include "faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "TrovixAPI.h"

namespace gptl::test::soak_faults {
namespace {

std::atomic<bool> g_armed[kKinds];
std::atomic<uint32_t> g_fired{0};
std::atomic<int> g_open_errno[kKinds];

// True once for an armed fault, which it disarms and records as fired.
bool take(Kind k) {
    if (!g_armed[k].load(std::memory_order_relaxed)) return false;
    if (!g_armed[k].exchange(false)) return false;
    g_fired |= 1u << k;
    return true;
}

template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool failed_open(const char *path) {
    Kind k;
    if (strncmp(path, "/dev/block/", 11) == 0) {
        k = kBlockOpen;
    } else if (strncmp(path, "/dev/0:", 7) == 0) {
        k = kBsgOpen;
    } else {
        return false;
    }
    if (!take(k)) return false;
    errno = g_open_errno[k];
    return true;
}

using OpenFn = int (*)(const char *, int, ...);

int open_or_fail(OpenFn real, const char *path, int flags, va_list ap) {
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const int mode = has_mode ? va_arg(ap, int) : 0;
    return failed_open(path) ? -1 : real(path, flags, mode);
}

}  // namespace

void arm(Kind kind, int err) {
    g_open_errno[kind] = err;
    g_armed[kind] = true;
}

uint32_t disarm() {
    for (auto &a : g_armed) a = false;
    return g_fired.exchange(0);
}

}  // namespace gptl::test::soak_faults

using namespace gptl::test::soak_faults;

// The library opens nodes with open (a build with 64-bit off_t names would
// call open64; the soak then finds the faults not firing).
extern "C" int open(const char *path, int flags, ...) {
    static const auto real = next<OpenFn>("open");
    va_list ap;
    va_start(ap, flags);
    const int fd = open_or_fail(real, path, flags, ap);
    va_end(ap);
    return fd;
}

// A block device read that ends halfway: the device had less to give.
extern "C" ssize_t read(int fd, void *buf, size_t n) {
    static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    struct stat st;
    if (n > 1 && g_armed[kShortRead].load(std::memory_order_relaxed) && fstat(fd, &st) == 0 &&
        S_ISBLK(st.st_mode) && take(kShortRead))
        n /= 2;
    return real(fd, buf, n);
}

extern "C" int32_t Trovix_send_resp(trovix_handle *handle, const void *rsp, uint32_t len) {
    static const auto real =
        next<int32_t (*)(trovix_handle *, const void *, uint32_t)>("Trovix_send_resp");
    if (take(kSend)) return -1;
    return real(handle, rsp, len);
}
