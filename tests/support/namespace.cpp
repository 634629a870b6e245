/*
 * Enters the private mount namespace once per process, mounts a tmpfs there for disk images and
 * remembers what the machine offered beforehand, so that callers can tell whether block devices
 * can be used.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "mount_namespace.h"
#include "sandbox.h"

namespace gptl::test {
namespace {

bool g_entered = false;
bool g_real_root = false;
bool g_loop_control = false;
std::string g_image_dir;

}  // namespace

bool enter_private_namespace() {
    if (g_entered) return true;
    // Must be read before the namespace change, after which an ordinary user also appears as uid
    // 0.
    g_real_root = geteuid() == 0;
    g_loop_control = access("/dev/loop-control", R_OK | W_OK) == 0;
    if (!unshare_private_mounts()) return false;
    char dir[] = "/tmp/gptl-images-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "gptl: mkdtemp: %s\n", strerror(errno));
        return false;
    }
    if (mount("gptl-images", dir, "tmpfs", MS_NOSUID, "mode=0700") != 0) {
        fprintf(stderr, "gptl: mounting tmpfs on %s: %s\n", dir, strerror(errno));
        rmdir(dir);
        return false;
    }
    g_image_dir = dir;
    // Set last, so that a failed entry leaves the state as not entered and leave_private_namespace
    // does nothing.
    g_entered = true;
    return true;
}

void leave_private_namespace() {
    if (!g_entered) return;
    // If something still holds the tmpfs, it is detached lazily, so that the mount point can be
    // removed.
    if (umount2(g_image_dir.c_str(), 0) != 0) umount2(g_image_dir.c_str(), MNT_DETACH);
    rmdir(g_image_dir.c_str());
    g_image_dir.clear();
    g_entered = false;
}

bool in_private_namespace() { return g_entered; }
bool have_real_root() { return g_real_root; }
const std::string &image_dir() { return g_image_dir; }

// An empty string means available; otherwise the most basic obstacle is named first.
std::string block_device_unavailable_reason() {
    if (!g_entered) return "no private mount namespace (see the message at start-up)";
    if (!g_real_root)
        return "needs root: loop devices, block nodes and nodev mounts are not available in a "
               "user namespace";
    if (!g_loop_control) return "needs loop devices: /dev/loop-control is not usable";
    return "";
}

}  // namespace gptl::test
