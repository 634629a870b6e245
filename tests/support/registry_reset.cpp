#include <dlfcn.h>
#include <string.h>

#include "gpt_listener.h"
#include "helpers.h"

// Weak, so that programs without the library's registry link too; a weak
// reference pulls no archive member, and resolves to the registry whenever
// the program contains it.
extern "C" {
__attribute__((weak)) extern gpt_state gpt;
__attribute__((weak)) extern gpt_disk disk_array[GPT_MAX_DISKS];
}

namespace gptl::test {

void reset_registry() {
    // Through volatile pointers, so that the null test of a weak address is
    // not folded away.
    gpt_state *volatile state = &gpt;
    gpt_disk *volatile disks = disk_array;
    if (state != nullptr) memset(state, 0, sizeof(gpt_state));
    if (disks != nullptr) memset(disks, 0, sizeof(gpt_disk) * GPT_MAX_DISKS);
}

bool reset_registry(void *handle) {
    void *g = dlsym(handle, "gpt");
    void *d = dlsym(handle, "disk_array");
    if (g == nullptr || d == nullptr) return false;
    memset(g, 0, sizeof(gpt_state));
    memset(d, 0, sizeof(gpt_disk) * GPT_MAX_DISKS);
    return true;
}

}  // namespace gptl::test
