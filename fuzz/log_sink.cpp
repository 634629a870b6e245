// The targets' stand-in for liblog: formats every line (so that a bad
// argument is read and caught by the sanitizers) and counts what the
// oracles need, instead of writing to the log.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "registry_model.h"

namespace gptl::test::fuzz {

LogCounts &log_counts() {
    static LogCounts c;
    return c;
}

}  // namespace gptl::test::fuzz

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...) {
    FUZZ_CHECK(tag != nullptr && fmt != nullptr);
    FUZZ_CHECK(prio == 3 || prio == 6);
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    FUZZ_CHECK(n >= 0);
    auto &c = gptl::test::fuzz::log_counts();
    ++c.lines;
    if (strcmp(fmt, "failed to open dev %s (error no: %d)") == 0) ++c.open_failures;
    return n;
}
