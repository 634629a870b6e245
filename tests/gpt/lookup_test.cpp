// The type-GUID lookup on a completed registry: search order, tie-break,
// empty slots, counts, lengths and the exact lines of each outcome.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "gpt_layout.h"
#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

namespace gpt_layout = gptl::test::gpt_layout;

// The wanted lines are compared by level as well as text: D marks a debug line and E an error
// line.
constexpr auto D = gptl::test::gpt_debug;
constexpr auto E = gptl::test::gpt_error;
using gptl::test::LogLine;

// Types by letter; '0' is the all-zero GUID.
gptl::test::Guid type_of(char c) {
    // Any other letter lands in the last GUID byte as its character code, so 'A' ends in 0x41 and
    // 'B' in 0x42 and two types differ in that byte alone. The buffer holds 36 characters plus the
    // terminator.
    if (c == '0') return {};
    char text[37];
    snprintf(text, sizeof text, "C0DE0000-0000-4000-8000-0000000000%02X", static_cast<unsigned>(c));
    return gptl::test::guid(text);
}

// One partition entry to write. Both bounds are inclusive, so first 10 and last 19 make 10
// sectors.
struct Ent {
    uint32_t disk, slot;
    char type;
    uint64_t first, last;
    bool empty = false;  // UniquePartitionGUID all zero
};

// One row of the table: the registry to build, the type to look up and the answer expected.
struct LookupCase {
    const char *what;
    uint32_t num_disks;
    std::vector<std::pair<uint32_t, uint32_t>> counts;  // disk -> NumberOfPartitionEntries
    std::vector<Ent> ents;
    char target;
    // Disk index in the upper 16 bits, entry index below: 0x20005 is disk 2, entry 5.
    uint32_t ctx;  // GPT_CTX_ID_NONE: not found
    // The low 32 bits of last - first + 1; not read when ctx says not found.
    uint32_t num_sectors;
};

constexpr uint64_t k2To32 = uint64_t{1} << 32;

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.what; }
const LookupCase kCases[] = {
    {"NoDisks", 0, {}, {}, 'A', GPT_CTX_ID_NONE, 0},
    {"ZeroTargetWithDisks", 2, {{0, 4}, {1, 4}}, {{1, 0, '0', 1, 2}}, '0', GPT_CTX_ID_NONE, 0},
    {"NoMatch", 3, {{0, 8}, {1, 8}, {2, 8}}, {{1, 1, 'B', 1, 2}}, 'A', GPT_CTX_ID_NONE, 0},
    {"HighestDiskWins",
     3,
     {{0, 8}, {1, 8}, {2, 8}},
     {{0, 1, 'A', 10, 19}, {2, 5, 'A', 30, 32}, {1, 0, 'A', 40, 40}},
     'A',
     0x20005,
     3},
    {"LowestEntryWins", 1, {{0, 16}}, {{0, 7, 'A', 10, 19}, {0, 3, 'A', 50, 54}}, 'A', 3, 5},
    {"EmptySlotPassedOver",
     1,
     {{0, 16}},
     {{0, 2, 'A', 10, 19, true}, {0, 4, 'A', 20, 21}},
     'A',
     4,
     2},
    {"OnlyEmptySlots",
     2,
     {{0, 16}, {1, 16}},
     {{0, 2, 'A', 10, 19, true}, {1, 0, 'A', 10, 19, true}},
     'A',
     GPT_CTX_ID_NONE,
     0},
    {"SlotAtCountNotExamined", 1, {{0, 5}}, {{0, 5, 'A', 10, 19}}, 'A', GPT_CTX_ID_NONE, 0},
    {"SlotBelowCount", 1, {{0, 5}}, {{0, 5, 'A', 10, 19}, {0, 4, 'A', 1, 1}}, 'A', 4, 1},
    {"ZeroCount", 1, {{0, 0}}, {{0, 0, 'A', 10, 19}}, 'A', GPT_CTX_ID_NONE, 0},
    {"CountCappedAt256", 1, {{0, 300}}, {{0, 255, 'A', 7, 8}}, 'A', 0xff, 2},
    {"DiskBeyondNumDisks",
     3,
     {{0, 8}, {1, 8}, {2, 8}, {3, 8}},
     {{3, 0, 'A', 1, 2}},
     'A',
     GPT_CTX_ID_NONE,
     0},
    {"Disk3Entry17",
     4,
     {{0, 128}, {1, 128}, {2, 128}, {3, 128}},
     {{3, 17, 'A', 100, 199}},
     'A',
     0x30011,
     100},
    {"Disk31Entry255", 32, {{31, 256}}, {{31, 255, 'A', 5, 6}}, 'A', (31u << 16) | 255, 2},
    // A num_disks past the array (the registry is exported and writable):
    // the search starts at the last disk the array holds.
    {"NumDisksPastTheArray", 33, {{31, 8}}, {{31, 2, 'A', 5, 6}}, 'A', (31u << 16) | 2, 2},
    {"NumDisksMax", UINT32_MAX, {}, {}, 'A', GPT_CTX_ID_NONE, 0},
    {"LengthTwoTo32", 1, {{0, 4}}, {{0, 0, 'A', 0, k2To32 - 1}}, 'A', 0, 0},
    {"LengthAboveTwoTo32", 1, {{0, 4}}, {{0, 0, 'A', 10, 10 + k2To32 + 4}}, 'A', 0, 5},
    {"LengthMax", 1, {{0, 4}}, {{0, 0, 'A', 1, UINT64_MAX}}, 'A', 0, 0xffffffffu},
    // No valid length: passed over, and the search goes on.
    {"EndBelowStartSameDisk",
     2,
     {{0, 8}, {1, 8}},
     {{1, 0, 'A', 10, 9}, {1, 3, 'A', 20, 29}, {0, 0, 'A', 1, 1}},
     'A',
     0x10003,
     10},
    {"EndBelowStartLowerDisk",
     2,
     {{0, 8}, {1, 8}},
     {{1, 0, 'A', 10, 9}, {0, 6, 'A', 1, 4}},
     'A',
     6,
     4},
    {"LengthBeyond64Bits", 1, {{0, 8}}, {{0, 0, 'A', 0, UINT64_MAX}}, 'A', GPT_CTX_ID_NONE, 0},
    {"OtherTypeAtSameSlot", 2, {{0, 8}, {1, 8}}, {{1, 0, 'B', 1, 9}, {0, 0, 'A', 1, 3}}, 'A', 0, 3},
};

class LookupTest : public gptl::test::SandboxTest,
                   public ::testing::WithParamInterface<LookupCase> {
  protected:
    static void put_entry(const Ent &e) {
        uint8_t unique[16];
        for (int i = 0; i < 16; ++i) unique[i] = static_cast<uint8_t>(0x40 + e.slot + 16 + i);
        gpt_layout::set_slot(disk_array[e.disk], e.slot, type_of(e.type).data(),
                             e.empty ? nullptr : unique, e.first, e.last);
    }
    static void completed_registry(uint32_t num_disks) {
        gpt.initialized = 1;
        gpt.dev_type = GPT_DEV_UFS;
        gpt.sector_size = 4096;
        gpt.num_disks = num_disks;
        for (uint32_t d = 0; d < std::min<uint32_t>(num_disks, GPT_MAX_DISKS); ++d)
            snprintf(disk_array[d].name, sizeof disk_array[d].name, "sd%u", d);
    }
};

TEST_P(LookupTest, AnswerAndLines) {
    const LookupCase &c = GetParam();
    completed_registry(c.num_disks);
    for (const auto &[d, n] : c.counts) gpt_layout::set_entry_count(disk_array[d], n);
    for (const Ent &e : c.ents) put_entry(e);

    gpt_part_info p;
    memset(&p, 0xa5, sizeof p);
    const auto t = type_of(c.target);
    memcpy(p.guid, t.data(), 16);
    const bool found = c.ctx != GPT_CTX_ID_NONE;
    EXPECT_EQ(gpt_init(&p), found ? 0 : -EINVAL);
    EXPECT_EQ(p.sector_size, 4096u);
    EXPECT_EQ(p.ctx_id, c.ctx);
    EXPECT_EQ(p.num_sectors, found ? c.num_sectors : 0xa5a5a5a5u);
    EXPECT_EQ(memcmp(p.guid, t.data(), 16), 0);

    std::vector<LogLine> want;
    if (c.target == '0') {
        want.push_back(E("Invalid target GUID"));
    } else {
        const uint32_t last = found ? c.ctx >> 16 : 0;
        for (uint32_t d = std::min<uint32_t>(c.num_disks, GPT_MAX_DISKS); d-- > last;) {
            uint32_t n = 0;
            for (const auto &[disk, count] : c.counts)
                if (disk == d) n = count;
            want.push_back(E("Searching on disk " + std::to_string(d) + ", num of entires is " +
                             std::to_string(std::min<uint32_t>(n, 256))));
        }
    }
    if (found) {
        char line[64];
        snprintf(line, sizeof line, "nailed ctx_id = 0x%x, num_sectors = %d", c.ctx,
                 static_cast<int>(c.num_sectors));
        want.push_back(D(line));
    } else {
        want.push_back(E("Failed to grab gpt info, ret = -22\n"));
    }
    want.push_back(D("GPT initialization done\n"));
    EXPECT_TRUE(gptl::test::logs_equal(want));

    // The registry is not changed, so the answer repeats.
    gpt_part_info again = p;
    EXPECT_EQ(gpt_init(&again), found ? 0 : -EINVAL);
    EXPECT_EQ(memcmp(&again, &p, sizeof p), 0);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, LookupTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.what); });

// GUIDs are compared as the 16 bytes the GPT stores, never converted: the
// text's byte order, or one differing byte, is another type.
TEST_F(LookupTest, ComparesRawBytes) {
    completed_registry(1);
    gpt_layout::set_entry_count(disk_array[0], 4);
    put_entry({0, 1, 'A', 10, 11});
    const auto stored = type_of('A');

    gpt_part_info p{};
    // The GUID's text order: first three fields big-endian.
    const uint8_t text_order[16] = {stored[3],  stored[2],  stored[1],  stored[0],
                                    stored[5],  stored[4],  stored[7],  stored[6],
                                    stored[8],  stored[9],  stored[10], stored[11],
                                    stored[12], stored[13], stored[14], stored[15]};
    memcpy(p.guid, text_order, 16);
    EXPECT_EQ(gpt_init(&p), -EINVAL);
    memcpy(p.guid, stored.data(), 16);
    p.guid[15] ^= 0x01;
    EXPECT_EQ(gpt_init(&p), -EINVAL);
    p.guid[15] ^= 0x01;
    EXPECT_EQ(gpt_init(&p), 0);
    EXPECT_EQ(p.ctx_id, 1u);
}

}  // namespace
