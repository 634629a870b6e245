// Numbers on the tools' command lines.
#pragma once

#include <stdint.h>

namespace gptl_tools {

// A 32-bit unsigned number: decimal, leading zeros allowed ("010" is ten,
// never octal eight), or hex after 0x or 0X. Digits only: a sign, blanks, an
// empty string or a bare "0x" are refused, as is anything above UINT32_MAX;
// out is then untouched.
inline bool parse_u32(const char *s, uint32_t *out) {
    if (s == nullptr || *s == '\0') return false;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
        if (*s == '\0') return false;
    }
    uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = static_cast<unsigned>(*s - 'A' + 10);
        else
            return false;
        v = v * base + d;
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace gptl_tools
