// reset_registry restores the registry of the linked library to its state
// at load.
#include <string.h>

#include "gpt_listener.h"
#include "test_support.h"

namespace {

TEST(Registry, ResetZeroesStateAndDisks) {
    gpt.initialized = 1;
    gpt.dev_type = GPT_DEV_UFS;
    gpt.sector_size = 4096;
    gpt.num_disks = 2;
    memset(disk_array[31].entries[255], 0xab, 128);
    strcpy(disk_array[0].name, "sda");
    gptl::test::reset_registry();
    const gpt_state zero_state{};
    EXPECT_EQ(memcmp(&gpt, &zero_state, sizeof gpt), 0);
    static const gpt_disk zero_disk{};
    for (int i = 0; i < GPT_MAX_DISKS; ++i)
        ASSERT_EQ(memcmp(&disk_array[i], &zero_disk, sizeof zero_disk), 0) << i;
}

}  // namespace
