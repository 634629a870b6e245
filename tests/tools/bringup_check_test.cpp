// gpt_listenerd --check in the test's sandbox: each finding an integrator
// meets at bring-up, judged as a problem or not, on the library's own
// discovery.
#include "bringup_check.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

using gptl::test::GptBuilder;
using gptl::test::SandboxTest;

// The type check() looks up unless a test names others, and the one misc_gpt gives its partition.
constexpr char kMisc[] = "EF32A33B-A409-486C-9141-9FFB711F6266";
constexpr char kXbl[] = "DEA0BA2C-CBDD-4805-B4F9-F428251C3E98";

// What one run yields: the returned count and the printed text are kept apart, so a test can tell
// a problem that was counted from a finding that was merely printed.
struct Report {
    int problems;
    std::string text;
};

// Runs the check into a memory stream. buf and len are only settled once the stream is flushed or
// closed, so fclose has to come before the string is built; the buffer then belongs to the caller
// and is freed here. An empty list asks for no lookup, which keeps a missing partition type out of
// the problem count.
Report check(const std::vector<std::string> &types = {kMisc}) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    const int problems = gptl_tools::run_bringup_check(f, types);
    fclose(f);
    Report r{problems, std::string(buf, len)};
    free(buf);
    return r;
}

// The helpers are public because the arrange functions of NamesEachProblem call them through a
// BringupCheckTest reference, where protected access from the derived test class would not
// compile.
class BringupCheckTest : public SandboxTest {
  public:
    // A UFS LU as the kernel shows it: 4096-byte blocks, the queue of a
    // typical host.
    gptl::test::Disk &ufs_lu(const std::string &name = "sda", bool with_bsg = true) {
        gptl::test::Disk *d;
        if (with_bsg) {
            d = &sandbox().add_ufs_disk(name);
        } else {
            // add_disk makes neither nodes nor sysfs entries, so the directory and the block node
            // are added by hand. What stays out, compared with add_ufs_disk, is the bsg entry and
            // its emulated node.
            d = &sandbox().add_disk(name, 4096, 8u << 20);
            sandbox().sys_block(name);
            sandbox().block_node(*d);
        }
        // The sandbox's /sys/block is a plain tmpfs, so the queue attributes exist only if written
        // here. Both limits come to the same size: 512 KiB is 128 sectors of 4096 bytes, and 128
        // segments of one 4096-byte page are 128 sectors too.
        queue(name, "logical_block_size", "4096");
        queue(name, "max_hw_sectors_kb", "512");
        queue(name, "max_segments", "128");
        return *d;
    }
    // Replaces an earlier value, so a test can call ufs_lu first and then override a single
    // attribute. The newline is added here, as a sysfs attribute ends with one.
    void queue(const std::string &disk, const std::string &attr, const std::string &value) {
        sandbox().write_file("/sys/block/" + disk + "/queue/" + attr, value + "\n");
    }
    // misc: the first four usable sectors.
    static void misc_gpt(gptl::test::Disk &d, GptBuilder *b = nullptr) {
        // The local table serves callers that pass none. A caller that passes its own builder can
        // preset header fields, such as a wrong CRC, before the entry is added and the table
        // written.
        GptBuilder table(d.sector_size(), d.sectors());
        GptBuilder &t = b != nullptr ? *b : table;
        // The last LBA is inclusive, so first to first + 3 is four sectors: 16384 bytes at 4096
        // bytes a sector.
        t.add(kMisc, t.first_usable_lba, t.first_usable_lba + 3, "misc");
        d.write_gpt(t);
    }
};

TEST_F(BringupCheckTest, HealthyUfsLuIsReady) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    misc_gpt(ufs_lu());
    const Report r = check();
    EXPECT_EQ(r.problems, 0) << r.text;
    for (const char *line : {
             "/dev/block/bootdevice -> /dev/block/platform/soc/1d84000.ufshc\n",
             "detection chose UFS, 4096-byte sectors; discovery found 1 disk\n",
             "logical block size 4096, as the library assumes\n",
             "bsg node /dev/0:0:0:0 opens\n",
             "READ(10) of LBA 1 through SG_IO: 4096 bytes, the same as through the block node\n",
             "fine for the largest request (128 sectors of 4096 bytes)\n",
             "1 partition on 1 disk, 0 warnings\n",
             "a lookup returns ctx_id 0x00000000: sda entry 0 (misc), 4 sectors of 4096 bytes "
             "(16384 bytes)\n",
             "no other partition has this type\n",
             "result: ready, nothing stands in the way\n",
         })
        EXPECT_NE(r.text.find(line), std::string::npos) << line << "\nin:\n" << r.text;
    // Every node it opened is listed with its owner and mode.
    EXPECT_NE(r.text.find("/dev/block/sda         block root:root 0600: read-write"),
              std::string::npos)
        << r.text;
    // Only reads reach the device, with FUA as the library sends them.
    ASSERT_FALSE(ufs_emu::commands().empty());
    for (const auto &c : ufs_emu::commands()) {
        EXPECT_EQ(c.cdb.at(0), 0x28) << r.text;
        EXPECT_EQ(c.cdb.at(1), 0x08) << r.text;
    }
}

TEST_F(BringupCheckTest, HealthyEmmcCardIsReady) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    gptl::test::Disk &d = sandbox().add_emmc_disk();
    // The block size is the one queue attribute given here; the transfer limits are left out, and
    // the check must still find no problem.
    queue("mmcblk0", "logical_block_size", "512");
    misc_gpt(d);
    const Report r = check();
    EXPECT_EQ(r.problems, 0) << r.text;
    EXPECT_NE(r.text.find("detection chose eMMC, 512-byte sectors"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("bsg"), std::string::npos) << "no SCSI path on eMMC:\n" << r.text;
}

// Each fault an integrator can meet, the problem it is reported as, and
// whether the check still judges the device ready.
struct Fault {
    // One row of the table: a label for the failure trace, a function that builds the faulty disk,
    // and the line the report must contain. arrange has to set the pointer it is given, as the
    // loop dereferences it right after.
    const char *name;
    void (*arrange)(BringupCheckTest &, gptl::test::Disk *&);
    const char *expected;
};

TEST_F(BringupCheckTest, NamesEachProblem) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    static const Fault kFaults[] = {
        {"block size not the sector size",
         [](BringupCheckTest &t, gptl::test::Disk *&d) {
             // Only the attribute changes: the disk keeps its 4096-byte sectors and the GPT is
             // written to match, so the mismatch is the single fault.
             d = &t.ufs_lu();
             t.queue("sda", "logical_block_size", "512");
         },
         "PROBLEM: the kernel's logical block size is 512, the library's sector size 4096: every "
         "offset on this disk would be wrong"},
        {"no bsg node",
         [](BringupCheckTest &t, gptl::test::Disk *&d) { d = &t.ufs_lu("sda", false); },
         "PROBLEM: no bsg node (/sys/block/sda/device/bsg is missing or empty): every transfer "
         "falls back to the block node"},
        {"SG_IO fails",
         [](BringupCheckTest &t, gptl::test::Disk *&d) {
             // The disk comes first and the injected error after it. The error stays within this
             // round, since SetUp starts each one with a fresh emulator.
             d = &t.ufs_lu();
             ufs_emu::inject_ioctl_errno(EIO);
         },
         "PROBLEM: SG_IO READ(10) of LBA 1 on /dev/0:0:0:0 failed: Input/output error (errno 5)"},
        {"SG_IO check condition",
         [](BringupCheckTest &t, gptl::test::Disk *&d) {
             d = &t.ufs_lu();
             // The report shows the sense key, 0x3 for a medium error, but not the additional code
             // 0x11 injected with it.
             ufs_emu::inject_check_condition(ufs_emu::kSenseMediumError, 0x11);
         },
         "PROBLEM: SG_IO READ(10) of LBA 1 on /dev/0:0:0:0: device status 0x2, transport 0x0, "
         "driver 0x8, sense key 0x3"},
        {"SG_IO underrun",
         [](BringupCheckTest &t, gptl::test::Disk *&d) {
             d = &t.ufs_lu();
             // 0x28 is the READ(10) opcode. Of the 4096 bytes asked for, 1024 are left over, and
             // that remainder is what the report must name.
             ufs_emu::inject_underrun(1024, 0x28);
         },
         "PROBLEM: SG_IO READ(10) of LBA 1 on /dev/0:0:0:0 left 1024 of 4096 bytes unmoved: "
         "every transfer falls back to the block node"},
    };
    for (const Fault &f : kFaults) {
        SCOPED_TRACE(f.name);
        // GoogleTest has already run SetUp once for this case, and only one Sandbox may exist at a
        // time, so the old one goes before the next is built. Without the restart the faults of
        // earlier rows would add up and the count of one could not hold. The last round's sandbox
        // is left to GoogleTest's own TearDown.
        TearDown();
        SetUp();
        sandbox().boot_ufs();
        gptl::test::Disk *d = nullptr;
        f.arrange(*this, d);
        // The GPT is written through the Disk's own descriptor and not through the bsg node, so
        // the injected SG_IO faults do not touch it.
        misc_gpt(*d);
        const Report r = check();
        // Exactly one: a fault on the SCSI path must not bring further problems with it, such as
        // an unreadable GPT or a failed lookup.
        EXPECT_EQ(r.problems, 1) << r.text;
        EXPECT_NE(r.text.find(f.expected), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("result: 1 problem\n"), std::string::npos) << r.text;
    }
}

TEST_F(BringupCheckTest, BadHeaderCrcIsAProblemThatIsStillServed) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    gptl::test::Disk &d = ufs_lu();
    GptBuilder b(d.sector_size(), d.sectors());
    // Set before misc_gpt, which adds the entry and writes the table with this value in place. The
    // report prints it padded to eight digits.
    b.header_crc = 0x1234;
    misc_gpt(d, &b);
    const Report r = check();
    EXPECT_EQ(r.problems, 1) << r.text;
    EXPECT_NE(r.text.find("PROBLEM: disk 0 sda: header CRC32 0x00001234 does not match its "
                          "contents"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("it still serves this disk's partitions"), std::string::npos) << r.text;
    // The lookup goes through all the same.
    EXPECT_NE(r.text.find("a lookup returns ctx_id 0x00000000: sda entry 0 (misc)"),
              std::string::npos)
        << r.text;
}

TEST_F(BringupCheckTest, SharedTypeNamesTheWinnerAndTheOthers) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    for (const char *name : {"sda", "sdb"}) {
        gptl::test::Disk &d = ufs_lu(name);
        GptBuilder b(d.sector_size(), d.sectors());
        // The partitions differ in length so that the report shows which one won: on sda the range
        // is 6 to 9, four sectors, and on sdb 6 to 10, five sectors.
        b.add(kXbl, 6, 9 + (name[2] - 'a'), std::string("xbl_") + (name[2] == 'a' ? "a" : "b"));
        d.write_gpt(b);
    }
    // The second type is on neither disk. In the expected ctx_id 0x00010000 the disk index, 1 for
    // sda, sits above the low 16 bits and the entry index, 0, within them.
    const Report r = check({kXbl, "11111111-2222-3333-4444-555555555555"});
    // Discovery meets sdb first: the higher index, sda, wins.
    EXPECT_NE(r.text.find("a lookup returns ctx_id 0x00010000: sda entry 0 (xbl_a), 4 sectors"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("shared with sdb entry 0 (xbl_b): a lookup never returns those"),
              std::string::npos)
        << r.text;
    // Sharing is a note; the unknown type is the one problem.
    EXPECT_EQ(r.problems, 1) << r.text;
    EXPECT_NE(r.text.find("type 11111111-2222-3333-4444-555555555555: no partition of this type"),
              std::string::npos)
        << r.text;
}

// A discovery run again over a GPT with fewer entries leaves the earlier
// entries in the slots past the new count; the library never serves them,
// so the check counts and names only the slots below the count.
TEST_F(BringupCheckTest, SlotsPastTheEntryCountAreNotPartitions) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    gptl::test::Disk &d = ufs_lu();
    GptBuilder two(d.sector_size(), d.sectors());
    two.add(kMisc, two.first_usable_lba, two.first_usable_lba + 3, "misc");
    two.add(kMisc, two.first_usable_lba + 4, two.first_usable_lba + 7, "misc_old");
    d.write_gpt(two);
    Report r = check();
    // An ASSERT because the rest depends on it: unless the first run took up entry 1, there is no
    // earlier entry to be left behind.
    ASSERT_NE(r.text.find("shared with sda entry 1 (misc_old)"), std::string::npos) << r.text;

    GptBuilder one(d.sector_size(), d.sectors());
    // The header now declares a single entry, so slot 1 lies past the count.
    one.num_partition_entries = 1;
    one.add(kMisc, one.first_usable_lba, one.first_usable_lba + 3, "misc");
    d.write_gpt(one);
    // Only this flag is cleared. The registry's entries stay as the first run left them, which is
    // the state under test.
    gpt.initialized = 0;  // discovery runs again
    r = check();
    // The earlier entry is still in slot 1, and the library refuses it.
    const uint8_t *stale = disk_array[0].entries[1];
    // Bytes 16 to 31 of a GPT entry are its unique GUID; a non-zero byte there shows the slot
    // still looks like a used entry, so the count alone must rule it out.
    ASSERT_TRUE(std::any_of(stale + 16, stale + 32, [](uint8_t b) { return b != 0; }))
        << "slot 1 no longer holds the earlier entry";
    EXPECT_EQ(parti_access_sanity_check(1, 0, 1), -1);
    EXPECT_EQ(r.problems, 0) << r.text;
    for (const char *line : {"1 partition on 1 disk, 0 warnings\n",
                             "a lookup returns ctx_id 0x00000000: sda entry 0 (misc)",
                             "no other partition has this type\n"})
        EXPECT_NE(r.text.find(line), std::string::npos) << line << "\nin:\n" << r.text;
}

// Block nodes that refuse to open: discovery passes over the disks, and the
// check says once per disk that the GPT could not be read and why, rather
// than that the disk has none.
TEST_F(BringupCheckTest, UnopenableNodeIsOneProblemNotAMissingGpt) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    // One image stands behind both names. Its GPT is valid and is written through the Disk's
    // descriptor, so whatever goes wrong later comes from opening the nodes.
    gptl::test::Disk &d = sandbox().add_disk("backing", 512, 8u << 20);
    misc_gpt(d);
    for (const std::string n : {"mmcblk0", "mmcblk1"}) {
        sandbox().sys_block(n, "MMC\n");
        sandbox().block_node(d, "/dev/block/" + n);
        // The node is bound onto itself, so it has to exist first. The mount option is needed
        // because the tests run as root, whom file modes would not stop.
        sandbox().make_nodev("/dev/block/" + n);
        queue(n, "logical_block_size", "512");
    }
    // With no types to look up, the count holds only the disks' own problems, one each.
    const Report r = check({});
    EXPECT_EQ(r.problems, 2) << r.text;
    for (const std::string n : {"mmcblk0", "mmcblk1"}) {
        const std::string why = "cannot open /dev/block/" + n + ": " + strerror(EACCES) +
                                " (errno 13): the GPT could not be read, nothing on this disk "
                                "can be found";
        // The same reason must appear twice: where the problem is met and in the closing list,
        // there prefixed with the disk's name.
        EXPECT_NE(r.text.find("  PROBLEM: " + why + "\n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("  - " + n + ": " + why + "\n"), std::string::npos) << r.text;
    }
    EXPECT_EQ(r.text.find("no GPT signature"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("0 partitions on 2 disks, 0 warnings\n"), std::string::npos) << r.text;
}

// On UFS discovery reads through the bsg node: a refused block node costs
// only the fallback, and the READ(10) through SG_IO is still shown. With
// both refused, each disk is one problem that names both nodes.
TEST_F(BringupCheckTest, RefusedUfsNodesAreOneProblemPerDisk) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    misc_gpt(ufs_lu());
    sandbox().make_nodev("/dev/block/sda");
    Report r = check();
    EXPECT_EQ(r.problems, 1) << r.text;
    const std::string denied = std::string(strerror(EACCES)) + " (errno 13)";
    for (const std::string &line : std::vector<std::string>{
             "  PROBLEM: cannot open /dev/block/sda: " + denied +
                 ": transfers cannot fall back to the block node when SG_IO fails\n",
             "  READ(10) of LBA 1 through SG_IO: 4096 bytes; not compared, the block node does "
             "not open\n",
             "a lookup returns ctx_id 0x00000000: sda entry 0 (misc)",
         })
        EXPECT_NE(r.text.find(line), std::string::npos) << line << "\nin:\n" << r.text;

    TearDown();
    SetUp();
    sandbox().boot_ufs();
    for (const char *name : {"sda", "sdb"}) {
        misc_gpt(ufs_lu(name));
        sandbox().make_nodev(std::string("/dev/block/") + name);
    }
    sandbox().make_nodev("/dev/0:0:0:0");
    sandbox().make_nodev("/dev/0:0:0:1");
    r = check({});
    EXPECT_EQ(r.problems, 2) << r.text;
    for (const char *name : {"sda", "sdb"}) {
        const std::string bsg = name[2] == 'a' ? "/dev/0:0:0:0" : "/dev/0:0:0:1";
        const std::string line = std::string("  - ") + name + ": cannot open /dev/block/" + name +
                                 ": " + denied + ", nor " + bsg + ": " + denied +
                                 ": the GPT could not be read, nothing on this disk can be found\n";
        EXPECT_NE(r.text.find(line), std::string::npos) << line << "\nin:\n" << r.text;
    }
    EXPECT_EQ(r.text.find("falls back"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("no GPT signature"), std::string::npos) << r.text;
}

// The same refusal by the nodes' modes, for a user other than root: the
// node list shows the mode but does not count the disk's refusal again.
TEST_F(BringupCheckTest, NodeTheUserMayNotOpenIsOneProblem) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    sandbox().boot_emmc();
    misc_gpt(sandbox().add_emmc_disk());
    queue("mmcblk0", "logical_block_size", "512");
    ASSERT_EQ(seteuid(65534), 0) << strerror(errno);
    const Report r = check({});
    ASSERT_EQ(seteuid(0), 0) << strerror(errno);
    EXPECT_EQ(r.problems, 1) << r.text;
    EXPECT_NE(r.text.find("PROBLEM: cannot open /dev/block/mmcblk0: " +
                          std::string(strerror(EACCES)) + " (errno 13): the GPT could not be read"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("/dev/block/mmcblk0     block root:root 0600: no access\n"),
              std::string::npos)
        << r.text;
}

TEST_F(BringupCheckTest, SmallQueueFallsBackAboveItsLimit) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_ufs();
    misc_gpt(ufs_lu());
    queue("sda", "max_hw_sectors_kb", "256");
    Report r = check();
    EXPECT_EQ(r.problems, 0) << r.text;
    EXPECT_NE(r.text.find("max_hw_sectors_kb 256, max_segments 128, page size 4096: requests "
                          "above 64 sectors will fall back to the block node"),
              std::string::npos)
        << r.text;
    queue("sda", "max_hw_sectors_kb", "1024");
    queue("sda", "max_segments", "64");
    r = check();
    EXPECT_NE(r.text.find("requests above 64 sectors will fall back"), std::string::npos) << r.text;
}

TEST_F(BringupCheckTest, NoBootDeviceLink) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    // The disk itself is complete, with nodes and a GPT; only the boot_ufs call is left out.
    misc_gpt(ufs_lu());
    const Report r = check();
    // A lower bound, as the missing link has follow-on problems; the two that matter are matched
    // by their text.
    EXPECT_GE(r.problems, 1) << r.text;
    EXPECT_NE(r.text.find("PROBLEM: no /dev/block/bootdevice link"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("PROBLEM: detection chose no device type"), std::string::npos) << r.text;
}

// As on the device tier: an SD card is the only mmc disk, and eMMC discovery
// passes over it.
TEST_F(BringupCheckTest, EmmcBootWithOnlyAnSdCard) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    sandbox().boot_emmc();
    // The card has a valid GPT with a misc partition, so only its device/type, "SD", keeps
    // discovery from taking it.
    misc_gpt(sandbox().add_emmc_disk("mmcblk0", 8u << 20, "SD"));
    const Report r = check();
    EXPECT_EQ(r.problems, 2) << r.text;
    EXPECT_NE(r.text.find("discovery found 0 disks\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("boot device: discovery took no disk from /sys/block: every lookup "
                          "answers -22"),
              std::string::npos)
        << r.text;
}

}  // namespace
