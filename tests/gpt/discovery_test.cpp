// gpt_init's discovery: boot-device detection, the /sys/block scan and the
// GPT read of every disk, with the repeat after a failed attempt.
#include <errno.h>
#include <string.h>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

constexpr auto D = gptl::test::gpt_debug;
constexpr auto E = gptl::test::gpt_error;
using gptl::test::Disk;
using gptl::test::GptBuilder;
using gptl::test::LogLine;
using gptl::test::logs_equal;
using gptl::test::Sandbox;

// Distinct types let a lookup tell partitions apart. The text form goes through guid(), whose 16
// bytes are what the start of an on-disk entry is compared with.
constexpr char kTypeA[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr char kTypeB[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kTypeC[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// Closes the log of a completed discovery without a lookup. With a lookup, the search lines fall
// between these two, so lookup tests spell the ending out; an attempt that fails writes neither
// line.
std::vector<LogLine> done_lines() {
    return {D("gpt_do_init() done!!!\n"), D("GPT initialization done\n")};
}

// Taking `a` by value lets callers pass a braced list or a vector they go on using; `b` is copied
// onto the end.
std::vector<LogLine> cat(std::vector<LogLine> a, const std::vector<LogLine> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

gpt_part_info query(const char *type_text) {
    gpt_part_info p;
    // The fill makes untouched fields recognisable: whatever gpt_init does not write still reads
    // 0x5a in each byte, where a zeroed record could hide a missing or an unwanted write.
    memset(&p, 0x5a, sizeof p);
    const auto g = gptl::test::guid(type_text);
    memcpy(p.guid, g.data(), sizeof p.guid);
    return p;
}

// Every record from `from` on is still all zero.
bool records_zero_from(uint32_t from) {
    // Static storage is zeroed before anything else, padding included, so comparing whole records
    // with memcmp is valid. It catches a stray byte anywhere in a record, not just in the fields a
    // test would think of naming.
    static const gpt_disk zero{};
    for (uint32_t i = from; i < GPT_MAX_DISKS; ++i)
        if (memcmp(&disk_array[i], &zero, sizeof zero) != 0) return false;
    return true;
}

// Does no boot setup of its own: a test picks boot_emmc(), boot_ufs() or a boot link itself before
// calling gpt_init. The UFS helpers go in order, since ufs_names_on needs the disk that shared_lun
// returns.
class DiscoveryTest : public gptl::test::SandboxTest {
  protected:
    // /sys/block/<name> of a UFS disk, its bsg entry and block node, all on
    // one shared emulated LUN: many disk names without a loop device each.
    void ufs_names_on(Disk &lun, const std::vector<std::string> &names) {
        for (const auto &n : names) {
            sandbox().sys_block(n);
            // The address has to match the bsg node made in shared_lun; with it, header reads for
            // all these names end at the same LUN.
            sandbox().sys_bsg_entry(n, "0:0:0:0");
            sandbox().block_node(lun, "/dev/block/" + n);
        }
    }
    Disk &shared_lun() {
        // 1 MiB in 4096-byte blocks, 256 of them. No GPT is written to it, so the disks that share
        // it are expected to report an invalid header and load no entry array.
        Disk &d = sandbox().add_disk("lun", 4096, 1u << 20);
        sandbox().bsg_node("0:0:0:0", &d);
        return d;
    }
};

// ---- Boot-device detection ----

struct BootCase {
    // Also the suffix of the generated test name, so it must be unique in its table and hold just
    // letters, digits and underscores.
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)(Sandbox &);
    int32_t type;  // GPT_DEV_UNKNOWN: ends as unknown
    // The complete log expected of the one gpt_init call, not a selection.
    std::vector<LogLine> lines;
};

// The log for a known boot device with nothing in /sys/block. The number is the type's value:
// GPT_DEV_EMMC gives "GPT device type: 8", GPT_DEV_UFS gives 10. Finding no disks still counts as
// a completed discovery, hence the closing lines.
std::vector<LogLine> empty_scan(int32_t type) {
    return cat({D("GPT device type: " + std::to_string(type) + "\n"),
                D("start to discover disks ...\n"), D("discovered 0 disks\n")},
               done_lines());
}
// An unknown boot device ends the call right after the type line, with no scan and none of the
// closing lines. 2147483647 is the largest int32_t, printed for GPT_DEV_UNKNOWN.
std::vector<LogLine> unknown(LogLine why) { return {why, D("GPT device type: 2147483647\n")}; }

std::string long_target() {
    // Components of 200 characters; "ufshc" only after the first 1023 bytes.
    std::string t = "/dev/block/platform";
    while (t.size() < 1100) t += "/" + std::string(200, 'p');
    // Lands at offset 1225, past the 1023 bytes that are kept. Were the whole target examined, the
    // case would come out as UFS instead of unknown.
    return t + "/1d84000.ufshc";
}

void PrintTo(const BootCase &c, std::ostream *os) { *os << c.what; }
const BootCase kBootCases[] = {
    {"Sdhci", [](Sandbox &s) { s.boot_emmc(); }, GPT_DEV_EMMC, empty_scan(GPT_DEV_EMMC)},
    {"Ufshc", [](Sandbox &s) { s.boot_ufs(); }, GPT_DEV_UFS, empty_scan(GPT_DEV_UFS)},
    {"BothUfshcFirst",
     [](Sandbox &s) { s.boot_device("/dev/block/platform/soc/1d84000.ufshc/7c4000.sdhci"); },
     GPT_DEV_EMMC, empty_scan(GPT_DEV_EMMC)},
    {"BothSdhciFirst",
     [](Sandbox &s) { s.boot_device("/dev/block/platform/sdhci-bus/1d84000.ufshc"); }, GPT_DEV_EMMC,
     empty_scan(GPT_DEV_EMMC)},
    {"Neither", [](Sandbox &s) { s.boot_device("/dev/block/platform/soc/1d84000.nvme"); },
     GPT_DEV_UNKNOWN, unknown(E("Unknown boot device /dev/block/platform/soc/1d84000.nvme"))},
    {"CaseMatters", [](Sandbox &s) { s.boot_device("/dev/block/platform/soc/1D84000.UFSHC"); },
     GPT_DEV_UNKNOWN, unknown(E("Unknown boot device /dev/block/platform/soc/1D84000.UFSHC"))},
    {"MissingLink", [](Sandbox &) {}, GPT_DEV_UNKNOWN,
     unknown(E("Error finding /dev/block/bootdevice (error no: 2)"))},
    {"DanglingLink",
     [](Sandbox &s) { s.boot_device("/dev/block/platform/soc/1d84000.ufshc", false); },
     GPT_DEV_UNKNOWN, unknown(E("Error finding /dev/block/bootdevice (error no: 2)"))},
    {"LinkToItself", [](Sandbox &s) { s.symlink("bootdevice", "/dev/block/bootdevice"); },
     GPT_DEV_UNKNOWN, unknown(E("Error finding /dev/block/bootdevice (error no: 40)"))},
    {"NotALink", [](Sandbox &s) { s.mkdir("/dev/block/bootdevice/7c4000.sdhci"); }, GPT_DEV_UNKNOWN,
     unknown(E("Unable to read boot device (error no: 22)"))},
    {"TargetCutTo1023Bytes", [](Sandbox &s) { s.boot_device(long_target()); }, GPT_DEV_UNKNOWN,
     unknown(E("Unknown boot device " + long_target().substr(0, 1023)))},
};

class BootDeviceTest : public DiscoveryTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootDeviceTest, TypeSectorSizeAndLines) {
    const BootCase &c = GetParam();
    c.setup(sandbox());
    EXPECT_EQ(gpt_init(nullptr), 0);
    EXPECT_TRUE(logs_equal(c.lines));
    EXPECT_EQ(gpt.initialized, 1u);
    EXPECT_EQ(gpt.dev_type, c.type);
    EXPECT_EQ(gpt.sector_size, c.type == GPT_DEV_EMMC ? 512u : c.type == GPT_DEV_UFS ? 4096u : 0u);
    EXPECT_EQ(gpt.num_disks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, BootDeviceTest, ::testing::ValuesIn(kBootCases),
                         [](const auto &info) { return std::string(info.param.what); });

// A first call that is a lookup, on an unknown boot device: 0, the record
// untouched; the next lookup finds nothing.
TEST_F(DiscoveryTest, UnknownBootDeviceThenLookup) {
    gpt_part_info p = query(kTypeA);
    const gpt_part_info before = p;
    EXPECT_EQ(gpt_init(&p), 0);
    EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    EXPECT_TRUE(logs_equal(unknown(E("Error finding /dev/block/bootdevice (error no: 2)"))));

    gptl::test::clear_logs();
    EXPECT_EQ(gpt_init(&p), -EINVAL);
    EXPECT_EQ(p.sector_size, 0u);
    EXPECT_EQ(p.ctx_id, GPT_CTX_ID_NONE);
    EXPECT_EQ(p.num_sectors, before.num_sectors);
    EXPECT_TRUE(
        logs_equal({E("Failed to grab gpt info, ret = -22\n"), D("GPT initialization done\n")}));
}

// ---- Disk scan ----

// The device/type attribute of a lone mmcblk0 entry.
struct EmmcTypeCase {
    const char *what;
    // nullopt creates no attribute file, so the open fails; an empty string creates an empty file,
    // which opens but yields nothing to read. The two are expected to log different errors.
    std::optional<std::string> type;
    bool qualifies;
    std::vector<LogLine> lines;  // of is_emmc_dev
};
void PrintTo(const EmmcTypeCase &c, std::ostream *os) { *os << c.what; }
const EmmcTypeCase kEmmcTypes[] = {
    {"Mmc", "MMC\n", true, {}},
    {"MmcNoNewline", "MMC", true, {}},
    {"Sd", "SD\n", false, {}},
    {"Sdio", "SDIO\n", false, {}},
    {"LowerCaseSd", "sd\n", true, {}},
    {"SOnly", "S\n", true, {}},
    {"EmptyLine", "\n", true, {}},
    {"EmptyFile", "", false, {E("is_emmc_dev: get type of mmcblk0 failed\n")}},
    {"NoAttribute",
     std::nullopt,
     false,
     {E("is_emmc_dev: open /sys/block/mmcblk0/device/type failed\n")}},
};

class EmmcTypeTest : public DiscoveryTest, public ::testing::WithParamInterface<EmmcTypeCase> {};

TEST_P(EmmcTypeTest, DecidesTheDiskSet) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const EmmcTypeCase &c = GetParam();
    sandbox().boot_emmc();
    // Put together by hand instead of with add_emmc_disk, so that the case can choose the type
    // attribute. The disk and its node exist in all cases, which leaves the attribute as the sole
    // reason for a different result.
    Disk &d = sandbox().add_disk("mmcblk0", 512, 1u << 20);
    sandbox().block_node(d);
    sandbox().sys_block("mmcblk0", c.type);
    ASSERT_EQ(gpt_init(nullptr), 0);
    std::vector<LogLine> want = {D("GPT device type: 8\n"), D("start to discover disks ...\n")};
    want = cat(want, c.lines);
    // A rejected entry must leave no trace beyond its own lines: its node is there, but no header
    // read may show up. A qualifying one gets a read of one 512-byte sector, then the invalid
    // header line, as the disk carries no GPT.
    if (c.qualifies) {
        want = cat(want, {D("discovered disk mmcblk0\n"), D("discovered 1 disks\n"),
                          D("reading /dev/block/mmcblk0's GPT header\n"),
                          D("Successfully read 512 bytes from dev /dev/block/mmcblk0"),
                          D("Invalid GPT header found on disk /dev/block/mmcblk0\n")});
    } else {
        want.push_back(D("discovered 0 disks\n"));
    }
    EXPECT_TRUE(logs_equal(cat(want, done_lines())));
    EXPECT_EQ(gpt.num_disks, c.qualifies ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Attributes, EmmcTypeTest, ::testing::ValuesIn(kEmmcTypes),
                         [](const auto &info) { return std::string(info.param.what); });

// Names judged on eMMC, met in readdir order: only mmcblk* entries are
// tested, the boot partition's attribute path is cut to 34 characters (the
// full path exists and would qualify it).
TEST_F(DiscoveryTest, EmmcScanOfMixedEntries) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    sandbox().sys_block("mmcblk1", "SD\n");
    sandbox().sys_block("mmcblk0boot0", "MMC\n");
    sandbox().sys_block("mmcblk2");
    // These all carry an "MMC" attribute, so their names alone must keep them out. "mmcbl" is one
    // letter short of the prefix.
    for (const char *other : {"loop0", "ram0", "dm-0", "sda", "mmcbl", "zram0"})
        sandbox().sys_block(other, "MMC\n");

    ASSERT_EQ(gpt_init(nullptr), 0);
    std::vector<LogLine> want = {D("GPT device type: 8\n"), D("start to discover disks ...\n")};
    // readdir promises no order, so the expected lines follow the order the directory really
    // gives. mmcblk1 gets no branch because an SD card is passed over silently.
    for (const std::string &n : gptl::test::dir_entries("/sys/block")) {
        if (n == "mmcblk0") want.push_back(D("discovered disk mmcblk0\n"));
        // "/sys/block/mmcblk0boot0/device/type" is 35 characters long, one more than the cut
        // allows, so the last letter is lost. For mmcblk0 the path has 30 and fits.
        if (n == "mmcblk0boot0")
            want.push_back(E("is_emmc_dev: open /sys/block/mmcblk0boot0/device/typ failed\n"));
        if (n == "mmcblk2")
            want.push_back(E("is_emmc_dev: open /sys/block/mmcblk2/device/type failed\n"));
    }
    want = cat(want, {D("discovered 1 disks\n"), D("reading /dev/block/mmcblk0's GPT header\n"),
                      D("Successfully read 512 bytes from dev /dev/block/mmcblk0"),
                      D("Invalid GPT header found on disk /dev/block/mmcblk0\n")});
    EXPECT_TRUE(logs_equal(cat(want, done_lines())));
    ASSERT_EQ(gpt.num_disks, 1u);
    EXPECT_STREQ(disk_array[0].name, "mmcblk0");
}

// UFS takes every "sd" name and nothing else, silently; headers are read
// from the last disk to the first.
TEST_F(DiscoveryTest, UfsScanTakesSdNamesOnly) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    Disk &lun = shared_lun();
    ufs_names_on(lun, {"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"});
    // "s" is too short for the prefix and "xsda" has it in the wrong place, so neither a loose
    // comparison nor a substring search would pass.
    for (const char *other : {"loop0", "ram0", "dm-0", "mmcblk0", "s", "xsda", "zram0"})
        sandbox().sys_block(other);

    ASSERT_EQ(gpt_init(nullptr), 0);
    std::vector<std::string> disks;
    for (const std::string &n : gptl::test::dir_entries("/sys/block"))
        if (n.starts_with("sd")) disks.push_back(n);
    ASSERT_EQ(disks.size(), 8u);
    std::vector<LogLine> want = {D("GPT device type: 10\n"), D("start to discover disks ...\n")};
    for (const auto &n : disks) want.push_back(D("discovered disk " + n + "\n"));
    want.push_back(D("discovered 8 disks\n"));
    // The test-then-decrement form walks an unsigned index from 7 down to 0 without wrapping.
    for (size_t i = disks.size(); i-- > 0;) {
        want.push_back(D("reading /dev/block/" + disks[i] + "'s GPT header\n"));
        want.push_back(D("Invalid GPT header found on disk /dev/block/" + disks[i] + "\n"));
    }
    EXPECT_TRUE(logs_equal(cat(want, done_lines()), "gpt"));
    ASSERT_EQ(gpt.num_disks, 8u);
    for (size_t i = 0; i < disks.size(); ++i) EXPECT_STREQ(disk_array[i].name, disks[i].c_str());
    // One header read per disk. An entry array read would add to the count, and without a valid
    // header there must be none.
    EXPECT_EQ(ufs_emu::command_count(), 8u);
}

// A 33rd qualifying entry is announced but not stored, and the scan stops
// there: the 34th is never read.
TEST_F(DiscoveryTest, ThirtyThreeQualifyingEntriesStoreThirtyTwo) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    Disk &lun = shared_lun();
    std::vector<std::string> names;
    // Gives sdaa to sdaz for 0 to 25 and sdba to sdbh for 26 to 33, so the names are unique and
    // all start with "sd".
    for (int i = 0; i < 34; ++i)
        names.push_back(std::string("sd") + static_cast<char>('a' + i / 26) +
                        static_cast<char>('a' + i % 26));
    ufs_names_on(lun, names);

    ASSERT_EQ(gpt_init(nullptr), 0);
    const std::vector<std::string> order = gptl::test::dir_entries("/sys/block");
    // The expectations below index the directory order directly, so a stray or missing entry must
    // stop the test here.
    ASSERT_EQ(order.size(), 34u);
    std::vector<LogLine> want = {D("GPT device type: 10\n"), D("start to discover disks ...\n")};
    // 33 announcements against the 32 in the next line: the entry that finds the table full has
    // already been logged. Index 33 must not appear at all.
    for (int i = 0; i < 33; ++i) want.push_back(D("discovered disk " + order[i] + "\n"));
    want.push_back(D("discovered 32 disks\n"));
    for (int i = 32; i-- > 0;) {
        want.push_back(D("reading /dev/block/" + order[i] + "'s GPT header\n"));
        want.push_back(D("Invalid GPT header found on disk /dev/block/" + order[i] + "\n"));
    }
    EXPECT_TRUE(logs_equal(cat(want, done_lines()), "gpt"));
    EXPECT_EQ(gpt.num_disks, 32u);
    for (int i = 0; i < 32; ++i) EXPECT_STREQ(disk_array[i].name, order[i].c_str());
}

// A 200-character name: stored cut to 127 characters, its device path cut
// to 127; the disk is still read and its partition found.
TEST_F(DiscoveryTest, LongEntryNameIsCutToItsBuffers) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    const std::string name = "sd" + std::string(198, 'q');
    // The prefix takes 11 characters, which leaves room for 116 of the name. The node is created
    // at this cut path, since that is the one discovery will open.
    const std::string path = ("/dev/block/" + name).substr(0, 127);
    Disk &d = sandbox().add_disk("long", 4096, 1u << 20);
    GptBuilder b(4096, d.sectors());
    b.add(kTypeA, 10, 19);
    d.write_gpt(b);
    // No bsg entry is made for this name, so the UFS read fails with -19 (ENODEV) and the data has
    // to come from the block node. That is what puts the cut path to use.
    sandbox().sys_block(name);
    sandbox().block_node(d, path);

    gpt_part_info p = query(kTypeA);
    ASSERT_EQ(gpt_init(&p), 0);
    EXPECT_EQ(gpt.num_disks, 1u);
    EXPECT_EQ(std::string(disk_array[0].name), name.substr(0, 127));
    // Disk 0, entry 0. The range 10 to 19 includes both ends, hence 10 sectors.
    EXPECT_EQ(p.ctx_id, 0u);
    EXPECT_EQ(p.num_sectors, 10u);
    EXPECT_TRUE(gptl::test::logs_contain(
        {D("discovered disk " + name + "\n"), D("reading " + path + "'s GPT header\n"),
         E("read_lba: ufs_bsg_read failed -19, fallback to try block device"),
         D("Successfully read 512 bytes from dev " + path)}));
    EXPECT_TRUE(records_zero_from(1));
}

TEST_F(DiscoveryTest, UnreadableSysBlockFailsAndIsRepeatedInFull) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    sandbox().mount_tmpfs("/sys");  // hides /sys/block
    EXPECT_EQ(gpt_init(nullptr), -EINVAL);
    EXPECT_TRUE(
        logs_equal({D("GPT device type: 8\n"), E("could not open /sys/block (error no: 2)\n")}));
    EXPECT_EQ(gpt.initialized, 0u);
    EXPECT_EQ(gpt.dev_type, GPT_DEV_EMMC);
    EXPECT_EQ(gpt.sector_size, 512u);

    gptl::test::clear_logs();
    sandbox().mkdir("/sys/block");
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    GptBuilder b(512, d.sectors());
    b.add(kTypeA, 100, 163);
    d.write_gpt(b);
    gpt_part_info p = query(kTypeA);
    EXPECT_EQ(gpt_init(&p), 0);
    EXPECT_TRUE(
        logs_equal({D("GPT device type: 8\n"), D("start to discover disks ...\n"),
                    D("discovered disk mmcblk0\n"), D("discovered 1 disks\n"),
                    D("reading /dev/block/mmcblk0's GPT header\n"),
                    D("Successfully read 512 bytes from dev /dev/block/mmcblk0"),
                    D("Successfully read 16384 bytes from dev /dev/block/mmcblk0"),
                    D("gpt_do_init() done!!!\n"), E("Searching on disk 0, num of entires is 128"),
                    D("nailed ctx_id = 0x0, num_sectors = 64"), D("GPT initialization done\n")}));
    EXPECT_EQ(gpt.initialized, 1u);
}

// ---- GPT read ----

// Nodes refusing to open with EACCES (nodev mounts): passed over, counted.
TEST_F(DiscoveryTest, HeaderNodesRefusingToOpenAreSkippedButCounted) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    Disk &d = sandbox().add_disk("backing", 512, 1u << 20);
    for (const char *n : {"mmcblk0", "mmcblk1"}) {
        sandbox().sys_block(n, "MMC\n");
        sandbox().block_node(d, std::string("/dev/block/") + n);
        // A nodev mount refuses to open device nodes with EACCES (13) even for root, so the case
        // does not depend on the user running the tests.
        sandbox().make_nodev(std::string("/dev/block/") + n);
    }
    gptl::test::FdLeakGuard fds;
    // A refused open at the header read does not fail discovery. The same refusal at the entry
    // array read does, see RefusedOpenOfTheEntryArrayFailsDiscovery.
    EXPECT_EQ(gpt_init(nullptr), 0);
    const auto order = gptl::test::dir_entries("/sys/block");
    std::vector<LogLine> want = {D("GPT device type: 8\n"), D("start to discover disks ...\n"),
                                 D("discovered disk " + order[0] + "\n"),
                                 D("discovered disk " + order[1] + "\n"),
                                 D("discovered 2 disks\n")};
    for (int i = 1; i >= 0; --i) {
        want.push_back(D("reading /dev/block/" + order[i] + "'s GPT header\n"));
        want.push_back(E("failed to open dev /dev/block/" + order[i] + " (error no: 13)"));
    }
    EXPECT_TRUE(logs_equal(cat(want, done_lines())));
    EXPECT_EQ(gpt.initialized, 1u);
    EXPECT_EQ(gpt.num_disks, 2u);
    EXPECT_TRUE(fds.check());
}

// Disk 1 is read, then disk 0's header read comes back short (a one-sector
// disk): -5, disk 1's images stay, and the next call starts from scratch.
TEST_F(DiscoveryTest, FailedHeaderReadIsRepeatedInFull) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    sandbox().sys_block("mmcblk0", "MMC\n");
    sandbox().sys_block("mmcblk1", "MMC\n");
    // Taken before any disk is attached: the good disk must become index 1 and the tiny one index
    // 0, and which name gets which index depends on readdir.
    const auto order = gptl::test::dir_entries("/sys/block");  // [disk 0, disk 1]
    ASSERT_EQ(order.size(), 2u);
    Disk &good = sandbox().add_disk("good", 512, 1u << 20);
    GptBuilder b1(512, good.sectors());
    b1.add(kTypeA, 40, 49).add(kTypeB, 50, 51);
    good.write_gpt(b1);
    // Its single sector is LBA 0. The header belongs at LBA 1, right at the end of the device, so
    // the read returns 0 bytes instead of an error.
    Disk &tiny = sandbox().add_disk("tiny", 512, 512);
    sandbox().block_node(good, "/dev/block/" + order[1]);
    sandbox().block_node(tiny, "/dev/block/" + order[0]);
    const std::string p0 = "/dev/block/" + order[0], p1 = "/dev/block/" + order[1];
    // Disk 0's replacement for the second attempt.
    Disk &other = sandbox().add_disk("other", 512, 1u << 20);
    GptBuilder b0(512, other.sectors());
    b0.add(kTypeC, 60, 60).add(kTypeA, 70, 99);
    other.write_gpt(b0);

    gptl::test::FdLeakGuard fds;
    EXPECT_EQ(gpt_init(nullptr), -EIO);
    // Matched with {n} in place of the errno: a read that returns 0 sets none, so the number
    // logged is whatever was left there.
    EXPECT_TRUE(gptl::test::logs_match(
        {D("GPT device type: 8\n"), D("start to discover disks ...\n"),
         D("discovered disk " + order[0] + "\n"), D("discovered disk " + order[1] + "\n"),
         D("discovered 2 disks\n"), D("reading " + p1 + "'s GPT header\n"),
         D("Successfully read 512 bytes from dev " + p1),
         D("Successfully read 16384 bytes from dev " + p1), D("reading " + p0 + "'s GPT header\n"),
         E("error reading " + p0 + ", ret = 0, bytes = 512 (error no: {n})"),
         E("Failed reading GPT header on disk " + p0 + " (error no: -5)\n")},
        "gpt"));
    // Not initialized, though the disk count and disk 1's data remain. What the registry holds
    // after a failure is no sign that it is complete.
    EXPECT_EQ(gpt.initialized, 0u);
    EXPECT_EQ(gpt.num_disks, 2u);
    EXPECT_EQ(memcmp(disk_array[1].header, "EFI PART", 8), 0);
    EXPECT_EQ(memcmp(disk_array[1].entries[0], gptl::test::guid(kTypeA).data(), 16), 0);

    // Disk 0's node now shows a good disk; the next call (a lookup) reads both again.
    gptl::test::clear_logs();
    sandbox().remove(p0);
    sandbox().block_node(other, p0);
    // Type A is now on both disks: 10 sectors on disk 1, entry 0, and 30 on disk 0, entry 1. The
    // search starts at the highest disk, so disk 1 wins. The ctx_id carries the disk index in its
    // upper 16 bits and the entry index in the lower: 1 << 16 | 0 = 0x10000.
    gpt_part_info p = query(kTypeA);
    EXPECT_EQ(gpt_init(&p), 0);
    EXPECT_TRUE(logs_equal(
        {D("GPT device type: 8\n"), D("start to discover disks ...\n"),
         D("discovered disk " + order[0] + "\n"), D("discovered disk " + order[1] + "\n"),
         D("discovered 2 disks\n"), D("reading " + p1 + "'s GPT header\n"),
         D("Successfully read 512 bytes from dev " + p1),
         D("Successfully read 16384 bytes from dev " + p1), D("reading " + p0 + "'s GPT header\n"),
         D("Successfully read 512 bytes from dev " + p0),
         D("Successfully read 16384 bytes from dev " + p0), D("gpt_do_init() done!!!\n"),
         E("Searching on disk 1, num of entires is 128"),
         D("nailed ctx_id = 0x10000, num_sectors = 10"), D("GPT initialization done\n")}));
    gpt_part_info c = query(kTypeC);
    EXPECT_EQ(gpt_init(&c), 0);
    EXPECT_EQ(c.ctx_id, 0u);
    EXPECT_EQ(c.num_sectors, 1u);
    EXPECT_TRUE(fds.check());
}

// NumberOfPartitionEntries decides the bytes read (capped at 256 entries);
// slots beyond them keep what they held.
struct CountCase {
    uint32_t entries;
    // min(entries, 256) * 128, so 300 entries give the same 32768 as 256, and 0 entries give a
    // read of 0 bytes that is still logged as successful.
    uint64_t bytes;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.entries << " entries"; }
class EntryCountTest : public DiscoveryTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(EntryCountTest, ReadsCappedArray) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const CountCase &c = GetParam();
    sandbox().boot_emmc();
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    GptBuilder b(512, d.sectors());
    b.num_partition_entries = c.entries;
    // One entry more than the cap of 256, each a single sector at its own LBA, so no two slots
    // have the same content and a shifted array would not compare equal.
    for (uint64_t k = 0; k < 257; ++k) b.add(kTypeA, 200 + k, 200 + k);
    d.write_gpt(b);
    const std::vector<uint8_t> array = b.entry_array();
    // Marks the slots before discovery. Those not covered by the read must still show 0xee, which
    // also means discovery may not clear the array first.
    memset(disk_array[0].entries, 0xee, sizeof disk_array[0].entries);

    ASSERT_EQ(gpt_init(nullptr), 0);
    EXPECT_TRUE(gptl::test::logs_contain(
        {D("Successfully read 512 bytes from dev /dev/block/mmcblk0"),
         D("Successfully read " + std::to_string(c.bytes) + " bytes from dev /dev/block/mmcblk0"),
         D("gpt_do_init() done!!!\n")}));
    const size_t read = c.bytes / 128;
    for (size_t k = 0; k < GPT_MAX_ENTRIES; ++k) {
        if (k < read) {
            ASSERT_EQ(memcmp(disk_array[0].entries[k], array.data() + 128 * k, 128), 0) << k;
        } else {
            ASSERT_EQ(disk_array[0].entries[k][0], 0xee) << k;
            ASSERT_EQ(disk_array[0].entries[k][127], 0xee) << k;
        }
    }
    // Catches an array read that runs over the end of disk 0's record into the next one.
    EXPECT_TRUE(records_zero_from(1));
}

INSTANTIATE_TEST_SUITE_P(Counts, EntryCountTest,
                         ::testing::Values(CountCase{0, 0}, CountCase{1, 128},
                                           CountCase{128, 16384}, CountCase{256, 32768},
                                           CountCase{300, 32768}),
                         [](const auto &info) { return std::to_string(info.param.entries); });

// Malformed headers on UFS: the entry array's position or extent is out of
// reach. Discovery fails with the transfer's status; nothing lands outside
// the disk's record.
struct MalformedCase {
    const char *what;
    uint64_t entry_lba;
    int32_t status;
    std::vector<LogLine> transfer_lines;  // between the header read and the failure
    // The header read is one of them, so 1 means that no command was sent for the array and 2 that
    // one was sent and failed.
    uint64_t ufs_commands;
    int block_opens;
};
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.what; }
const MalformedCase kMalformed[] = {
    {"EntryOffsetBeyond64Bits", uint64_t{1} << 52, -EINVAL, {}, 1, 0},
    {"EntryOffsetNear64Bits", (uint64_t{1} << 52) - 1, -EINVAL, {}, 1, 1},
    {"EntryLbaBeyond32Bits", (uint64_t{1} << 32) + 2, -EINVAL, {}, 1, 1},
    {"ArrayBeyondTheEnd",
     300,
     -EINVAL,
     {E("read_lba: ufs_bsg_read failed -5, fallback to try block device")},
     2,
     1},
    {"ArrayRunsPastTheEnd",
     255,
     -EIO,
     {E("read_lba: ufs_bsg_read failed -5, fallback to try block device"),
      E("error reading /dev/block/sda, ret = 4096, bytes = 16384 (error no: {n})")},
     2,
     1},
};

class MalformedTest : public DiscoveryTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, FailsDiscoveryWithinTheRecord) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const MalformedCase &c = GetParam();
    sandbox().boot_ufs();
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);  // 256 blocks
    GptBuilder b(4096, d.sectors());
    b.partition_entry_lba = c.entry_lba;
    b.add(kTypeA, 10, 20);
    d.write_gpt(b);
    // Has to exist before gpt_init runs, since it counts opens from its creation on.
    gptl::test::OpenWatch node("/dev/block/sda");
    ASSERT_TRUE(node.ok());
    gptl::test::FdLeakGuard fds;

    EXPECT_EQ(gpt_init(nullptr), c.status);
    std::vector<LogLine> want = {D("GPT device type: 10\n"), D("start to discover disks ...\n"),
                                 D("discovered disk sda\n"), D("discovered 1 disks\n"),
                                 D("reading /dev/block/sda's GPT header\n")};
    want = cat(want, c.transfer_lines);
    want.push_back(E("Failed reading GPT entries on disk /dev/block/sda (error no: {n})\n"));
    EXPECT_TRUE(gptl::test::logs_match(want, "gpt"));
    EXPECT_EQ(ufs_emu::command_count(), c.ufs_commands);
    EXPECT_EQ(node.opens(), c.block_opens);
    EXPECT_EQ(gpt.initialized, 0u);
    // The header was read before the array failed, and it stays in the record. The failure is told
    // by the status and the initialized flag.
    EXPECT_EQ(memcmp(disk_array[0].header, "EFI PART", 8), 0);
    EXPECT_TRUE(records_zero_from(1));
    EXPECT_TRUE(fds.check());
}

INSTANTIATE_TEST_SUITE_P(Headers, MalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto &info) { return std::string(info.param.what); });

// On the entry array read a refused open is a failure like any other: UFS
// serves the header, then fails, and the block node is on a nodev mount.
TEST_F(DiscoveryTest, RefusedOpenOfTheEntryArrayFailsDiscovery) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    GptBuilder b(4096, d.sectors());
    b.add(kTypeA, 10, 20);
    d.write_gpt(b);
    sandbox().make_nodev("/dev/block/sda");
    ufs_emu::inject_ioctl_errno(EIO, 1);
    EXPECT_EQ(gpt_init(nullptr), EACCES);
    EXPECT_TRUE(gptl::test::logs_match(
        {D("GPT device type: 10\n"), D("start to discover disks ...\n"), D("discovered disk sda\n"),
         D("discovered 1 disks\n"), D("reading /dev/block/sda's GPT header\n"),
         E("read_lba: ufs_bsg_read failed -1, fallback to try block device"),
         E("failed to open dev /dev/block/sda (error no: 13)"),
         E("Failed reading GPT entries on disk /dev/block/sda (error no: {n})\n")},
        "gpt"));
    EXPECT_EQ(gpt.initialized, 0u);
}

// SizeOfPartitionEntry is ignored: slots are always 128 bytes apart.
struct EntrySizeCase {
    uint32_t size;
    // Slot at which the builder's entry i appears, -1 when none starts one.
    std::vector<int> slot_of_entry;
};
void PrintTo(const EntrySizeCase &c, std::ostream *os) { *os << c.size << "-byte entries"; }
class EntrySizeTest : public DiscoveryTest, public ::testing::WithParamInterface<EntrySizeCase> {};

TEST_P(EntrySizeTest, ReadAs128ByteEntries) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const EntrySizeCase &c = GetParam();
    const char *types[] = {kTypeA, kTypeB, kTypeC, "21686148-6449-6E6F-744E-656564454649"};
    sandbox().boot_emmc();
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    GptBuilder b(512, d.sectors());
    b.size_of_partition_entry = c.size;
    for (int i = 0; i < 4; ++i) b.add(types[i], 100 + 10 * i, 100 + 11 * i);
    d.write_gpt(b);
    ASSERT_EQ(gpt_init(nullptr), 0);
    EXPECT_TRUE(
        gptl::test::logs_contain({D("Successfully read 16384 bytes from dev /dev/block/mmcblk0")}));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        gpt_part_info p = query(types[i]);
        const int slot = c.slot_of_entry[i];
        EXPECT_EQ(gpt_init(&p), slot < 0 ? -EINVAL : 0);
        if (slot >= 0) {
            EXPECT_EQ(p.ctx_id, static_cast<uint32_t>(slot));
            EXPECT_EQ(p.num_sectors, static_cast<uint32_t>(i + 1));
        }
    }
}

// Entry i starts at byte size * i. With 256 bytes that is slot 2i: 0, 2, 4, 6. With 64 bytes,
// entries 0 and 2 start at bytes 0 and 128, which are slots 0 and 1, while entries 1 and 3 start
// at 64 and 192, in the middle of a slot, where no lookup can find them.
INSTANTIATE_TEST_SUITE_P(Sizes, EntrySizeTest,
                         ::testing::Values(EntrySizeCase{256, {0, 2, 4, 6}},
                                           EntrySizeCase{64, {0, -1, 1, -1}}),
                         [](const auto &info) { return std::to_string(info.param.size); });

// Only "EFI PART" loads the array; anything else leaves the disk empty.
TEST_F(DiscoveryTest, HeaderWithoutSignatureLoadsNoEntries) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    Disk &d = sandbox().add_emmc_disk("mmcblk0", 1u << 20);
    GptBuilder b(512, d.sectors());
    // Differs from the real signature in the case of the last letter alone, so a comparison of
    // fewer than eight bytes, or one that ignores case, would accept it.
    b.signature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 't'};
    b.add(kTypeA, 100, 110);
    d.write_gpt(b);
    gpt_part_info p = query(kTypeA);
    // The entry on disk is sound, so the lookup can fail for no reason but the signature. The disk
    // still counts and is searched, with its slots all zero.
    EXPECT_EQ(gpt_init(&p), -EINVAL);
    EXPECT_TRUE(gptl::test::logs_contain(
        {D("Successfully read 512 bytes from dev /dev/block/mmcblk0"),
         D("Invalid GPT header found on disk /dev/block/mmcblk0\n"), D("gpt_do_init() done!!!\n"),
         E("Searching on disk 0, num of entires is 128"),
         E("Failed to grab gpt info, ret = -22\n")}));
    static const uint8_t zero[sizeof disk_array[0].entries] = {};
    EXPECT_EQ(memcmp(disk_array[0].entries, zero, sizeof zero), 0);
    EXPECT_EQ(gpt.num_disks, 1u);
}

// After a completed discovery no call touches a device again: not the boot
// link, not sysfs, not a node.
TEST_F(DiscoveryTest, LaterCallsTouchNoDevice) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    Disk &d = sandbox().add_ufs_disk("sda", 1u << 20);
    GptBuilder b(4096, d.sectors());
    b.add(kTypeB, 30, 39);
    d.write_gpt(b);
    ASSERT_EQ(gpt_init(nullptr), 0);
    const uint64_t commands = ufs_emu::command_count();
    EXPECT_EQ(commands, 2u);

    // Created after the first discovery, so that its opens are not counted and the sum at the end
    // can be compared with 0.
    gptl::test::OpenWatch node("/dev/block/sda"), bsg("/dev/0:0:0:0");
    ASSERT_TRUE(node.ok() && bsg.ok());
    // With the link gone, a repeated detection would log an error and end as unknown, so it could
    // not pass unnoticed.
    sandbox().remove("/dev/block/bootdevice");
    gptl::test::FdLeakGuard fds;
    gptl::test::clear_logs();
    EXPECT_EQ(gpt_init(nullptr), 0);
    EXPECT_TRUE(logs_equal({D("GPT initialization done\n")}));
    // The second round shows that a lookup does not use up or change what the registry holds.
    for (int round = 0; round < 2; ++round) {
        gptl::test::clear_logs();
        gpt_part_info p = query(kTypeB);
        EXPECT_EQ(gpt_init(&p), 0);
        EXPECT_EQ(p.ctx_id, 0u);
        EXPECT_EQ(p.num_sectors, 10u);
        EXPECT_EQ(p.sector_size, 4096u);
        EXPECT_TRUE(logs_equal({E("Searching on disk 0, num of entires is 128"),
                                D("nailed ctx_id = 0x0, num_sectors = 10"),
                                D("GPT initialization done\n")}));
    }
    EXPECT_EQ(ufs_emu::command_count(), commands);
    EXPECT_EQ(node.opens() + bsg.opens(), 0);
    EXPECT_TRUE(fds.check());
}

}  // namespace
