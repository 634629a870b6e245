// Watching descriptors: leaks of the process's own (FdLeakGuard) and opens
// of one path by anyone (OpenWatch).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/util.h"

namespace gptl::test {

// Open descriptors of this process: fd -> link target from /proc/self/fd.
std::map<int, std::string> open_fds();

// Snapshot at construction; check() compares with the current set. The
// destructor reports leaks with ADD_FAILURE unless check() or dismiss() was
// called. A descriptor counts as leaked when it is open now and was not
// open (or pointed elsewhere) at the snapshot.
class FdLeakGuard {
  public:
    FdLeakGuard();
    ~FdLeakGuard();
    FdLeakGuard(const FdLeakGuard &) = delete;
    FdLeakGuard &operator=(const FdLeakGuard &) = delete;
    // Leaked descriptors with their targets, e.g. "5 -> /dev/block/sda".
    std::vector<std::string> leaked() const;
    // Success iff nothing leaked; the message names each leaked descriptor.
    ::testing::AssertionResult check();
    // Stops the destructor from checking.
    void dismiss() { armed_ = false; }

  private:
    std::map<int, std::string> before_;
    bool armed_ = true;
};

// Counts opens of one path (inotify IN_OPEN), to show that a node was never
// opened while it existed.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string &path);
    bool ok() const { return fd_.ok(); }
    // Opens seen since the last call.
    int opens();

  private:
    gptl::UniqueFd fd_;
};

}  // namespace gptl::test
