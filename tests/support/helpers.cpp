#include "helpers.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include "util/util.h"

namespace gptl::test {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // 512 * 7 is a multiple of 256, so without i >> 9 every 512-byte block would be the same; with
    // seed 1, byte 0 is 1 and byte 512 is 2.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

std::vector<uint8_t> pattern_sectors(uint64_t lba, uint64_t count, uint32_t sector_size) {
    std::vector<uint8_t> v;
    v.reserve(count * sector_size);
    for (uint64_t s = 0; s < count; ++s) {
        const auto sector = pattern(sector_size, static_cast<uint8_t>((lba + s) * 131 + 1));
        v.insert(v.end(), sector.begin(), sector.end());
    }
    return v;
}

std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> out;
    const gptl::UniqueDir d(opendir(path.c_str()));
    if (!d.ok()) return out;
    while (const dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    return out;
}

std::string vstrf(const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    // The measuring call uses up ap, so the formatting call needs the copy. Its extra byte holds
    // the NUL and is cut off again.
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return text;
}

std::string strf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vstrf(fmt, ap);
    va_end(ap);
    return text;
}

}  // namespace gptl::test
