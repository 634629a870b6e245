// Numbers on the tools' command lines.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

namespace gptl_tools {

// A 32-bit unsigned number, decimal or 0x-hex (a leading 0 is octal, as in
// strtoul). It must start with a digit: a sign or leading blanks, which
// strtoull would take, are refused. False for anything else or above
// UINT32_MAX; out is then untouched.
inline bool parse_u32(const char *s, uint32_t *out) {
    if (s == nullptr || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace gptl_tools
