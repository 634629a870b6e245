// The private mount namespace that the sandbox and the fuzz targets build
// their own /dev and /sys/block in. Needs no test framework.
#pragma once

namespace gptl::test {

// As root unshare(CLONE_NEWNS); otherwise unshare(CLONE_NEWUSER|CLONE_NEWNS)
// with the caller mapped to uid/gid 0. Then every mount is made private, so
// nothing mounted afterwards reaches the machine's namespace. Must run before
// any thread starts. False, with a message on stderr, on any failure.
bool unshare_private_mounts();

}  // namespace gptl::test
