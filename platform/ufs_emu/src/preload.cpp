// Configuration of the LD_PRELOAD build of the emulator, for a separate
// process (the host daemon under the device simulator):
//   GPTL_UFS_EMU=<bsg node>=<backing device>:<block size>[,...]
//   GPTL_UFS_EMU_FAULT=errno:<n>[@<after_n>]
//   GPTL_UFS_EMU_FAULT=sense:<key>[:<asc>[:<ascq>]][@<after_n>]
//   GPTL_UFS_EMU_FAULT=underrun:<bytes>[:<opcode>][@<after_n>]
// Numbers are decimal or 0x-hex. A node that does not exist yet is
// registered on the first SG_IO after it appears.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ufs_emu.h"

namespace ufs_emu::detail {
// Defined in ufs_emu.cpp and absent from ufs_emu.h, so both signatures must be changed together.
void add_pending(const char *node, const char *backing, uint32_t block_size);
}

namespace {

// Base 0 accepts 0x-hex and also reads a leading 0 as octal: "010" is 8. Text without a number
// gives 0.
unsigned long number(const std::string &s) { return strtoul(s.c_str(), nullptr, 0); }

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
        // The last colon splits off the block size, so a backing path may contain colons:
        // "n=/tmp/a:b.img:512" gives node "n", backing "/tmp/a:b.img" and 512. A comma always ends
        // the entry.
        size_t colon = item.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
            fprintf(stderr, "GPTL_UFS_EMU: ignoring malformed entry '%s'\n", item.c_str());
            continue;
        }
        std::string node = item.substr(0, eq);
        std::string backing = item.substr(eq + 1, colon - eq - 1);
        auto bs = static_cast<uint32_t>(number(item.substr(colon + 1)));
        ufs_emu::detail::add_pending(node.c_str(), backing.c_str(), bs);
    }
}

void configure_fault(const char *setting) {
    std::string s(setting);
    uint32_t after = 0;
    // The count is cut off first, leaving the kinds below only their own fields. "sense:5:0x21@3"
    // becomes key 5, ASC 0x21, ASCQ 0, starting after 3 commands.
    size_t at = s.find('@');
    if (at != std::string::npos) {
        after = static_cast<uint32_t>(number(s.substr(at + 1)));
        s.resize(at);
    }
    if (s.rfind("errno:", 0) == 0) {
        ufs_emu::inject_ioctl_errno(static_cast<int>(number(s.substr(6))), after);
    } else if (s.rfind("sense:", 0) == 0) {
        // sscanf leaves fields that are not given untouched, so these zeros are their defaults.
        int v[3] = {0, 0, 0};
        sscanf(s.c_str() + 6, "%i:%i:%i", &v[0], &v[1], &v[2]);
        ufs_emu::inject_check_condition(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                                        static_cast<uint8_t>(v[2]), after);
    } else if (s.rfind("underrun:", 0) == 0) {
        // A missing opcode stays 0, which matches commands of any code.
        int v[2] = {0, 0};
        sscanf(s.c_str() + 9, "%i:%i", &v[0], &v[1]);
        ufs_emu::inject_underrun(static_cast<uint32_t>(v[0]), static_cast<uint8_t>(v[1]), after);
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
