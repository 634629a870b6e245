// GUID text form <-> the 16 bytes a GPT stores: the first three fields
// (8, 4, 4 hex digits) little-endian, the last two (4, 12) as written.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace gptl_tools {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces, hex
// digits of either case. False for anything else; out is then unspecified.
inline bool parse_guid(const char *text, uint8_t out[16]) {
    if (text == nullptr) return false;
    size_t len = 0;
    while (text[len] != '\0') ++len;
    if (len == 38 && text[0] == '{' && text[37] == '}') {
        ++text;
        len = 36;
    }
    if (len != 36) return false;
    // The bytes in text order; the first three fields are then swapped.
    uint8_t big[16];
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        big[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 16; ++i) out[i] = big[kOrder[i]];
    return true;
}

// The text form, upper case, into a buffer of at least 37 bytes.
inline void format_guid(const uint8_t g[16], char out[37]) {
    snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
             g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
             g[14], g[15]);
}

}  // namespace gptl_tools
