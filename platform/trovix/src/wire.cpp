/*
 * Builds the paths of a listener's files below the channel directory and closes owned descriptors
 * without disturbing errno.
 */
#include "wire.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace trovix {

const char *channel_dir() {
    const char *dir = getenv(kDirEnv);
    return dir == nullptr || dir[0] == '\0' ? kDefaultDir : dir;
}

bool listener_path(char (&out)[kPathMax], uint32_t listener_id, const char *suffix) {
    const int n =
        snprintf(out, sizeof out, "%s/listener-%u.%s", channel_dir(), listener_id, suffix);
    // snprintf returns the length it needed, so 108 already means a cut string.
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        const int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

}  // namespace trovix
