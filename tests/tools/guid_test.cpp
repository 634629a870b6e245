#include "guid.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using gptl_tools::format_guid;
using gptl_tools::parse_guid;

// The Android misc type as a GPT stores it: first three fields byte-swapped.
constexpr uint8_t kMiscOnDisk[16] = {0x3b, 0xa3, 0x32, 0xef, 0x09, 0xa4, 0x6c, 0x48,
                                     0x91, 0x41, 0x9f, 0xfb, 0x71, 0x1f, 0x62, 0x66};

TEST(ToolsGuid, TextToOnDiskOrderAndBack) {
    for (const char *text :
         {"EF32A33B-A409-486C-9141-9FFB711F6266", "ef32a33b-a409-486c-9141-9ffb711f6266",
          "{EF32A33B-A409-486C-9141-9FFB711F6266}"}) {
        uint8_t g[16] = {};
        ASSERT_TRUE(parse_guid(text, g)) << text;
        EXPECT_EQ(0, memcmp(g, kMiscOnDisk, 16)) << text;
    }
    char back[37];
    format_guid(kMiscOnDisk, back);
    EXPECT_STREQ("EF32A33B-A409-486C-9141-9FFB711F6266", back);
}

TEST(ToolsGuid, MalformedTextIsRefused) {
    for (const char *text :
         {"", "EF32A33B", "EF32A33B-A409-486C-9141-9FFB711F626",
          "EF32A33B-A409-486C-9141-9FFB711F62666", "EF32A33BA409-486C-9141-9FFB711F6266-",
          "EF32A33B-A409-486C-9141_9FFB711F6266", "GF32A33B-A409-486C-9141-9FFB711F6266",
          "EF32A33B-A409-486C-9141-9FFB711F626 ", "{EF32A33B-A409-486C-9141-9FFB711F6266",
          "EF32A33B-A409-486C-9141-9FFB711F6266}", "+F32A33B-A409-486C-9141-9FFB711F6266"}) {
        uint8_t g[16];
        EXPECT_FALSE(parse_guid(text, g)) << '"' << text << '"';
    }
    uint8_t g[16];
    EXPECT_FALSE(parse_guid(nullptr, g));
}

}  // namespace
