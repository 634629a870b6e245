#include <dirent.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>

#include "test_support.h"

namespace gptl::test {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

std::vector<uint8_t> pattern_sectors(uint64_t lba, uint64_t count, uint32_t sector_size) {
    std::vector<uint8_t> v;
    v.reserve(count * sector_size);
    for (uint64_t s = 0; s < count; ++s) {
        const auto sector = pattern(sector_size, static_cast<uint8_t>((lba + s) * 131 + 1));
        v.insert(v.end(), sector.begin(), sector.end());
    }
    return v;
}

std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(path.c_str()), closedir);
    if (!d) return out;
    while (const dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    return out;
}

OpenWatch::OpenWatch(const std::string &path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

OpenWatch::~OpenWatch() {
    if (fd_ >= 0) close(fd_);
}

int OpenWatch::opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t r = read(fd_, buf, sizeof buf);
        if (r <= 0) break;
        for (char *p = buf; p < buf + r;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->mask & IN_OPEN) ++n;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return n;
}

}  // namespace gptl::test
