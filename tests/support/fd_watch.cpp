#include "fd_watch.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "util/util.h"

namespace gptl::test {

std::map<int, std::string> open_fds() {
    std::map<int, std::string> out;
    const UniqueDir d(opendir("/proc/self/fd"));
    if (!d.ok()) throw std::runtime_error("opendir /proc/self/fd failed");
    int own = dirfd(d.get());
    while (dirent *e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        // The descriptor used for this scan is listed too and would otherwise show up in the
        // snapshot.
        if (fd == own) continue;
        char target[PATH_MAX];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        out[fd] = n >= 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    return out;
}

FdLeakGuard::FdLeakGuard() : before_(open_fds()) {}

FdLeakGuard::~FdLeakGuard() {
    if (armed_) {
        EXPECT_TRUE(check());
    }
}

std::vector<std::string> FdLeakGuard::leaked() const {
    std::vector<std::string> out;
    for (auto &[fd, target] : open_fds()) {
        auto it = before_.find(fd);
        // A number that was closed and reused, say 5 going from one file to another, is caught by
        // its changed target.
        if (it == before_.end() || it->second != target)
            out.push_back(std::to_string(fd) + " -> " + target);
    }
    return out;
}

::testing::AssertionResult FdLeakGuard::check() {
    // Disarmed before the comparison, so the destructor does not report the same leak a second
    // time.
    armed_ = false;
    auto l = leaked();
    if (l.empty()) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    r << l.size() << " descriptor(s) leaked:";
    for (auto &s : l) r << "\n    " << s;
    return r;
}

OpenWatch::OpenWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.ok() && inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) < 0) fd_.reset();
}

int OpenWatch::opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t r = read(fd_.get(), buf, sizeof buf);
        // The descriptor is non-blocking: an empty queue makes read fail at once, which ends the
        // count instead of waiting.
        if (r <= 0) break;
        for (char *p = buf; p < buf + r;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->mask & IN_OPEN) ++n;
            // Records vary in length: ev->len bytes of name follow the fixed part.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return n;
}

}  // namespace gptl::test
