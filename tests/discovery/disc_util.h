// Helpers shared by the transfer, discovery and lookup tests.
#pragma once

#include <android/log.h>
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "gpt_listener.h"
#include "test_support.h"

namespace disc {

using gptl::test::LogLine;

inline LogLine D(std::string text) { return {ANDROID_LOG_DEBUG, "gpt", std::move(text)}; }
inline LogLine E(std::string text) { return {ANDROID_LOG_ERROR, "gpt", std::move(text)}; }

// Entry names of /sys/block in the order readdir yields them, which is the
// order the disk scan meets them.
inline std::vector<std::string> sys_block_order() {
    std::vector<std::string> names;
    if (DIR *d = opendir("/sys/block")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Counts opens of one path (inotify IN_OPEN), to show that a node was never
// opened while it existed.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string &path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Opens seen since the last call.
    int opens() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0) break;
            for (char *p = buf; p < buf + r;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                if (ev->mask & IN_OPEN) ++n;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return n;
    }

  private:
    int fd_ = -1;
};

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace disc

namespace disc {

// logs_equal on the "gpt" lines, except that an expected text ending in
// "(error no: " need only begin the actual one: after a short transfer the
// line shows whatever errno the platform left.
inline ::testing::AssertionResult gpt_lines_match(const std::vector<LogLine> &want) {
    const std::vector<LogLine> got = gptl::test::logs_with_tag("gpt");
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
        const LogLine &w = want[i], &g = got[i];
        const bool prefix = w.text.size() >= 11 && w.text.ends_with("(error no: ");
        same = g.prio == w.prio && g.tag == w.tag &&
               (prefix ? starts_with(g.text, w.text) : g.text == w.text);
    }
    if (same) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "expected:\n";
    for (const LogLine &l : want) r << "  " << l << "\n";
    r << "got:\n";
    for (const LogLine &l : got) r << "  " << l << "\n";
    return r;
}

}  // namespace disc
