/*
 * Moves the calling process into its own mount namespace, through a user namespace when it is not
 * root, and then cuts mount propagation so that later mounts stay inside.
 */
#include "mount_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace gptl::test {
namespace {

bool write_proc(const char *path, const std::string &text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

bool unshare_private_mounts() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            fprintf(stderr, "gptl: unshare(CLONE_NEWNS): %s\n", strerror(errno));
            return false;
        }
    } else {
        // Read before unshare: in the new user namespace the ids show as the overflow id until the
        // maps are written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            fprintf(stderr, "gptl: unshare(CLONE_NEWUSER|CLONE_NEWNS): %s\n", strerror(errno));
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied, so this order
        // matters. For uid 1000 the map reads "0 1000 1": one id, inside 0, outside 1000.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            fprintf(stderr, "gptl: writing the id maps: %s\n", strerror(errno));
            return false;
        }
    }
    // A new namespace inherits shared propagation from the old one, hence the recursive change
    // from the root down.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "gptl: making mounts private: %s\n", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace gptl::test
