// Where a test finds a file the build made (a helper program or library):
// at its path in the build tree, or beside the test's own copy when it runs
// as another user from copies (tests/support/as_nobody.sh sets
// GPTL_TEST_FILES to their folder).
#pragma once

#include <stdlib.h>

#include <string>

inline std::string built_file(const std::string &path) {
    const char *dir = getenv("GPTL_TEST_FILES");
    if (dir == nullptr || *dir == '\0') return path;
    return std::string(dir) + path.substr(path.rfind('/'));
}
