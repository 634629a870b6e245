// The end of every tool's standard output: what a tool prints is its
// answer, and a full disk or a closed pipe shows only at the flush or the
// close, after the work is done.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace gptl_tools {

// The exit status of a run whose standard output was not all written.
inline constexpr int kOutputLost = 4;

// The errno of the first failed flush of stdout (0: none), for close_stdout.
inline int &stdout_error() {
    static int err = 0;
    return err;
}

// fflush(stdout) before a line on stderr, keeping the reason of a failure:
// stdio keeps only that one happened.
inline int flush_stdout() {
    if (fflush(stdout) == 0) return 0;
    if (stdout_error() == 0) stdout_error() = errno;
    return EOF;
}

// Flushes and closes stdout, as coreutils' close_stdout does, and says on
// stderr, under prog's name, when an earlier write, the flush or the close
// failed. False when any of the output was lost. A stdout that was never
// open is no error while nothing was written to it.
inline bool close_stdout(const char *prog) {
    const bool earlier = ferror(stdout) != 0;
    errno = 0;
    int err = fflush(stdout) != 0 ? errno : 0;
    if (err == 0 && fclose(stdout) != 0 && errno != EBADF) err = errno;
    if (err == 0 && !earlier) return true;
    if (err == 0) err = stdout_error();
    if (err != 0)
        fprintf(stderr, "%s: cannot write to stdout: %s\n", prog, strerror(err));
    else
        fprintf(stderr, "%s: a write to stdout failed\n", prog);
    return false;
}

}  // namespace gptl_tools
