// Configuration of the LD_PRELOAD build of the emulator, for a separate
// process (the host daemon under the device simulator):
//   GPTL_UFS_EMU=<bsg node>=<backing device>:<block size>[,...]
//   GPTL_UFS_EMU_FAULT=errno:<n>[@<after_n>]
//   GPTL_UFS_EMU_FAULT=sense:<key>[:<asc>[:<ascq>]][@<after_n>]
//   GPTL_UFS_EMU_FAULT=underrun:<bytes>[:<opcode>][@<after_n>]
// Numbers are decimal (leading zeros allowed, never octal) or 0x-hex, as on
// the tools' command lines; a setting with any other is ignored, and said
// so. A node that does not exist yet is registered on the first SG_IO after
// it appears.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "ufs_emu.h"

namespace ufs_emu::detail {
// Defined in ufs_emu.cpp and absent from ufs_emu.h, so both signatures must be changed together.
void add_pending(const char *node, const char *backing, uint32_t block_size);
}

namespace {

// The tools' number format (tools/number.h): decimal with leading zeros,
// never octal, or 0x-hex, digits only, at most UINT32_MAX. The stand-in
// sits below the tools, so it reads the format itself.
bool parse_u32(const std::string &s, uint32_t *out) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *first = s.data() + (hex ? 2 : 0);
    const char *last = s.data() + s.size();
    uint32_t v;
    const auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    if (first == last || ec != std::errc{} || end != last) return false;
    *out = v;
    return true;
}

// Up to max numbers separated by ':' (at least one); false if any is not a
// number.
bool numbers(const std::string &s, size_t max, std::vector<uint32_t> *out) {
    size_t pos = 0;
    for (;;) {
        const size_t colon = s.find(':', pos);
        uint32_t v;
        if (!parse_u32(s.substr(pos, colon - pos), &v)) return false;
        out->push_back(v);
        if (colon == std::string::npos) return out->size() <= max;
        pos = colon + 1;
    }
}

void configure_nodes(const char *setting) {
    std::string all(setting);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        size_t colon = item.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
            fprintf(stderr, "GPTL_UFS_EMU: ignoring malformed entry '%s'\n", item.c_str());
            continue;
        }
        std::string node = item.substr(0, eq);
        std::string backing = item.substr(eq + 1, colon - eq - 1);
        uint32_t bs;
        if (!parse_u32(item.substr(colon + 1), &bs)) {
            fprintf(stderr, "GPTL_UFS_EMU: ignoring '%s': the block size is no number\n",
                    item.c_str());
            continue;
        }
        ufs_emu::detail::add_pending(node.c_str(), backing.c_str(), bs);
    }
}

void configure_fault(const char *setting) {
    std::string s(setting);
    uint32_t after = 0;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        if (!parse_u32(s.substr(at + 1), &after)) s.clear();
        s.resize(std::min(at, s.size()));
    }
    std::vector<uint32_t> v;
    if (s.rfind("errno:", 0) == 0 && numbers(s.substr(6), 1, &v)) {
        ufs_emu::inject_ioctl_errno(static_cast<int>(v[0]), after);
    } else if (s.rfind("sense:", 0) == 0 && numbers(s.substr(6), 3, &v)) {
        v.resize(3, 0);
        ufs_emu::inject_check_condition(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                                        static_cast<uint8_t>(v[2]), after);
    } else if (s.rfind("underrun:", 0) == 0 && numbers(s.substr(9), 2, &v)) {
        v.resize(2, 0);
        ufs_emu::inject_underrun(v[0], static_cast<uint8_t>(v[1]), after);
    } else {
        fprintf(stderr, "GPTL_UFS_EMU_FAULT: ignoring '%s'\n", setting);
    }
}

// Runs when the library is loaded, before main, so the settings are in place for the program's
// first command.
__attribute__((constructor)) void configure_from_environment() {
    if (const char *setting = getenv("GPTL_UFS_EMU")) configure_nodes(setting);
    if (const char *fault = getenv("GPTL_UFS_EMU_FAULT")) configure_fault(fault);
}

}  // namespace
