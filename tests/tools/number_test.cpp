#include "number.h"

#include <stdint.h>

#include <gtest/gtest.h>

namespace gptl::test {
namespace {

using gptl_tools::parse_u32;

TEST(ToolsNumber, DecimalWithLeadingZerosOrHex) {
    const struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"0", 0},
        {"10", 10},
        {"010", 10},
        {"09", 9},
        {"030002", 30002},
        {"0000", 0},
        {"0x0", 0},
        {"0x30002", 0x30002},
        {"0XfF", 0xff},
        {"0x00010", 16},
        {"4294967295", UINT32_MAX},
        {"0xffffffff", UINT32_MAX},
        {"000004294967295", UINT32_MAX},
    };
    for (const auto &c : cases) {
        uint32_t v = 12345;
        ASSERT_TRUE(parse_u32(c.text, &v)) << c.text;
        EXPECT_EQ(c.want, v) << c.text;
    }
}

TEST(ToolsNumber, AnythingElseIsRefusedAndLeavesOutAlone) {
    for (const char *text :
         {"", "0x", "x10", "-1", "+1", " 1", "1 ", "1a", "0x1g", "0b1", "4294967296", "0x100000000",
          "99999999999999999999", "1e3", "0o7", "00x1"}) {
        uint32_t v = 7;
        EXPECT_FALSE(parse_u32(text, &v)) << '"' << text << '"';
        EXPECT_EQ(7u, v) << '"' << text << '"';
    }
    uint32_t v = 7;
    EXPECT_FALSE(parse_u32(nullptr, &v));
}

}  // namespace
}  // namespace gptl::test
