// gpt_read, gpt_write and parti_access_sanity_check: on real loop disks
// (eMMC with 512-byte sectors, UFS with 4096-byte sectors behind the
// emulator) for where the data lands and what is left alone, and on registry
// records crafted for what no real disk can show (2^32-sector partitions,
// 32 disks, stale slots).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpt_layout.h"
#include "gpt_listener.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

using gptl::test::Disk;
using gptl::test::FdLeakGuard;
using gptl::test::GptBuilder;
using gptl::test::LogLine;
using gptl::test::logs_contain;
using gptl::test::logs_equal;

// The bits that must be clear in a handle: 8 to 15 and 21 to 31. That leaves bits 0 to 7 for the
// entry (0 to 255) and bits 16 to 20 for the disk (0 to 31), so the largest handle is 0x1f00ff.
constexpr uint32_t kMask = 0xffe0ff00u;

using gptl::test::gpt_debug;
using gptl::test::gpt_error;
using gptl::test::pattern;
using gptl::test::strf;

// The spelling is that of the library's log text. The tests compare whole lines, so the two must
// change together.
LogLine sanity_line(bool rd, uint32_t start, uint32_t count, uint32_t ctx) {
    return gpt_error(
        strf(rd ? "gpt_read() failed santiy check: start = 0x%x, count = %u, ctx_id = 0x%x"
                : "gpt_write() failed santiy check: start = 0x%x, count = %u, ctx_id = 0x%x",
             start, count, ctx));
}

LogLine invalid_line(bool rd) {
    return gpt_error(rd ? "gpt_read: Invalid context ID" : "gpt_write: Invalid context ID");
}

// Counts error lines of every tag, not just "gpt", so a fault on the UFS path shows even when the
// call then succeeds.
size_t error_lines() {
    size_t n = 0;
    for (const LogLine &l : gptl::test::logs()) n += l.prio == ANDROID_LOG_ERROR;
    return n;
}

::testing::AssertionResult same_bytes(const std::vector<uint8_t> &got,
                                      const std::vector<uint8_t> &want, uint32_t ss) {
    // std::mismatch walks want for the length of got, so the sizes must be equal before it runs.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << ", want " << want.size();
    auto m = std::mismatch(got.begin(), got.end(), want.begin());
    if (m.first == got.end()) return ::testing::AssertionSuccess();
    // The offset counts from the start of the compared range, not of the disk: byte 9000 with
    // 4096-byte sectors is reported as sector 2.
    const size_t off = static_cast<size_t>(m.first - got.begin());
    return ::testing::AssertionFailure()
           << "first difference at byte " << off << " (sector " << off / ss << "): got 0x"
           << std::hex << int{*m.first} << ", want 0x" << int{*m.second};
}

// Slot k of a registry record, with StartingLBA `first` and EndingLBA `end`;
// an unoccupied slot keeps its type GUID but has an all-zero unique GUID.
void set_slot(gpt_disk &d, unsigned k, uint64_t first, uint64_t end, bool occupied = true) {
    // All bytes of a GUID are the same, so its byte order plays no part; it matters only that
    // neither GUID is zero.
    static const uint8_t type[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                     0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    static const uint8_t unique[16] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                       0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    gptl::test::gpt_layout::set_slot(d, k, type, occupied ? unique : nullptr, first, end);
}

// Writes the signature as well, because a record built by hand may still have an all-zero header.
void set_entry_count(gpt_disk &d, uint32_t n) {
    memcpy(d.header, "EFI PART", 8);
    gptl::test::gpt_layout::set_entry_count(d, n);
}

// Block address of a 10-byte command, high byte first: 00 00 01 02 gives 258. Each byte is widened
// before the shift so that none goes through a signed int.
uint32_t cdb_lba(const std::vector<uint8_t> &c) {
    return uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5];
}
uint32_t cdb_blocks(const std::vector<uint8_t> &c) { return uint32_t{c[7]} << 8 | c[8]; }

// ss must equal the sector size the sandbox gives the medium's disks, since the fixture turns LBAs
// into byte offsets with it.
struct Medium {
    const char *label;
    bool ufs;
    uint32_t ss;
};
// googletest finds this by argument lookup and prints the label in place of the struct's raw
// bytes.
void PrintTo(const Medium &m, std::ostream *os) { *os << m.label; }

constexpr Medium kEmmc{"Emmc", false, 512};
constexpr Medium kUfs{"Ufs", true, 4096};

// 1 MiB is 2048 sectors of 512 bytes or 256 of 4096.
constexpr uint64_t kDiskBytes = 1u << 20;
// The rows of RangeTestAtTheBoundaries are written for this length; change both together.
constexpr uint32_t kLenB = 16;

// Two disks of the medium with the same GPT: partitions A (8 sectors), B (16)
// and C (8) back to back from the first usable LBA, everything else 0xcc.
// Discovery runs for real; image_ tracks what each disk must hold.
class PartitionFixture : public gptl::test::SandboxTest {
  protected:
    // Supplies the medium to SetUp, so that the same fixture serves the parameterised tests and
    // the UFS-only ones.
    virtual Medium medium() const = 0;

    // The order matters: the GPTs must be on the disks before gpt_init reads them, and the
    // snapshots follow so that image_ starts from what discovery left.
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be tested
        // again here before the sandbox is used.
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
        m_ = medium();
        const uint32_t ss = m_.ss;
        if (m_.ufs)
            sandbox().boot_ufs();
        else
            sandbox().boot_emmc();
        const char *names[2] = {m_.ufs ? "sda" : "mmcblk0", m_.ufs ? "sdb" : "mmcblk1"};
        for (int i = 0; i < 2; ++i)
            disk_[i] = m_.ufs ? &sandbox().add_ufs_disk(names[i], kDiskBytes)
                              : &sandbox().add_emmc_disk(names[i], kDiskBytes);
        GptBuilder b(ss, kDiskBytes / ss);
        // The end LBAs in a GPT are inclusive, hence the "- 1" below: A covers a_ to a_ + 7, B a_
        // + 8 to a_ + 23, and C a_ + 24 to a_ + 31.
        a_ = b.first_usable_lba;
        b_ = a_ + 8;
        c_ = b_ + kLenB;
        b.add("0FC63DAF-8483-4772-8E79-3D69D8477DE4", a_, b_ - 1, "a");
        b.add("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", b_, c_ - 1, "b");
        b.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", c_, c_ + 7, "c");
        for (Disk *d : disk_) d->write_gpt(b);

        ASSERT_EQ(gpt_init(nullptr), 0);
        ASSERT_EQ(gpt.num_disks, 2u);
        for (int i = 0; i < 2; ++i) {
            // The records are looked up by name, so the tests do not depend on the order in which
            // discovery stored the disks.
            auto *rec = std::find_if(disk_array, disk_array + 2, [&](const gpt_disk &r) {
                return strcmp(r.name, names[i]) == 0;
            });
            ASSERT_NE(rec, disk_array + 2) << names[i];
            idx_[i] = static_cast<uint32_t>(rec - disk_array);
        }
        for (int i = 0; i < 2; ++i) {
            disk_[i]->flush();
            image_[i] = disk_[i]->read_image(0, kDiskBytes);
        }
        // Drops the lines of discovery, so a test can compare the entire log with what its own
        // calls write.
        gptl::test::clear_logs();
    }

    // Handle of entry k on disk i (in the order the disks were added).
    uint32_t ctx(int i, uint32_t k) const { return idx_[i] << 16 | k; }
    gpt_disk &record(int i) { return disk_array[idx_[i]]; }

    // Changes only the expectation, never the disk. lba counts from the start of the disk, not of
    // the partition.
    void expect_written(int i, uint64_t lba, const std::vector<uint8_t> &data) {
        std::copy(data.begin(), data.end(), image_[i].begin() + static_cast<long>(lba * m_.ss));
    }
    // Both disks hold exactly what image_ says, byte for byte.
    void expect_images() {
        for (int i = 0; i < 2; ++i) {
            disk_[i]->flush();
            EXPECT_TRUE(same_bytes(disk_[i]->read_image(0, kDiskBytes), image_[i], m_.ss))
                << disk_[i]->name();
        }
    }
    // The count is widened to 64 bits before it is multiplied, so the byte length cannot wrap.
    std::vector<uint8_t> expected(int i, uint64_t lba, uint32_t count) const {
        auto from = image_[i].begin() + static_cast<long>(lba * m_.ss);
        return {from, from + static_cast<long>(uint64_t{count} * m_.ss)};
    }
    std::string node(int i) const { return "/dev/block/" + disk_[i]->name(); }

    Medium m_{};
    Disk *disk_[2] = {};
    uint32_t idx_[2] = {};
    uint64_t a_ = 0, b_ = 0, c_ = 0;  // first LBAs of A, B, C
    // A test that writes successfully must record it with expect_written, or expect_images fails.
    // A call that should fail needs no entry, and that is how stray writes are caught.
    std::vector<uint8_t> image_[2];
};

class PartitionTest : public PartitionFixture, public ::testing::WithParamInterface<Medium> {
  protected:
    Medium medium() const override { return GetParam(); }
};

// For the tests that look at SCSI commands or make them fail, which only the UFS medium has.
class UfsPartitionTest : public PartitionFixture {
  protected:
    Medium medium() const override { return kUfs; }
};

TEST_P(PartitionTest, WriteLandsAtAbsoluteSectorsAndReadsBack) {
    const uint32_t ss = m_.ss, start = 3, count = 5;
    const auto data = pattern(count * ss, 0x41);
    const uint64_t cmds = ufs_emu::command_count();
    // Starts as junk, so the 0 below must have been stored by gpt_write. On success a write
    // reports 0 here, while a read reports its byte count.
    uint32_t out = 0xdeadbeef;
    ASSERT_EQ(gpt_write(ctx(1, 1), start, count, data.data(), &out), 0);
    EXPECT_EQ(out, 0u);
    if (m_.ufs) {
        EXPECT_TRUE(logs_equal({}, "gpt"));
        const auto cdb = ufs_emu::last_cdb();
        ASSERT_EQ(cdb.size(), 10u);
        EXPECT_EQ(cdb[0], 0x2a);
        // The command holds the sector counted from the start of the disk: B's first LBA plus 3,
        // not the 3 passed in.
        EXPECT_EQ(cdb_lba(cdb), b_ + start);
        EXPECT_EQ(cdb_blocks(cdb), count);
        // The second disk added has the second bsg node, so this shows that the handle's disk part
        // chose the device.
        EXPECT_EQ(ufs_emu::commands().back().node, "/dev/0:0:0:1");
    } else {
        EXPECT_TRUE(logs_equal(
            {gpt_debug(strf("Successfully write %u bytes to dev %s", count * ss, node(1).c_str()))},
            "gpt"));
        // An eMMC transfer goes through the block node and must leave the emulator's count as it
        // was.
        EXPECT_EQ(ufs_emu::command_count(), cmds);
    }
    expect_written(1, b_ + start, data);
    expect_images();

    // All of B: the run amid the fill byte.
    std::vector<uint8_t> got(kLenB * ss);
    // Reads all 16 sectors: 3 of fill, the 5 just written, then 8 of fill. An offset wrong by one
    // would show at either edge.
    ASSERT_EQ(gpt_read(ctx(1, 1), 0, kLenB, got.data(), &out), 0);
    EXPECT_EQ(out, kLenB * ss);
    EXPECT_TRUE(same_bytes(got, expected(1, b_, kLenB), ss));
    // The same partition of the other disk still holds the fill byte.
    ASSERT_EQ(gpt_read(ctx(0, 1), 0, kLenB, got.data(), &out), 0);
    EXPECT_TRUE(same_bytes(got, std::vector<uint8_t>(kLenB * ss, 0xcc), ss));
}

// Runs against B (16 sectors, last = 15) of disk 0. Passing writes land and
// are read back; failing calls move nothing anywhere.
TEST_P(PartitionTest, RangeTestAtTheBoundaries) {
    struct Row {
        uint32_t start, count;
        bool ok;
    };
    const Row rows[] = {
        {0, 0, true},                                                    // zero-byte transfer
        {7, 0, true},           {15, 0, true},           {0, 16, true},  // the whole partition
        {15, 1, true},                                                   // ends at the last sector
        {3, 13, true},          {16, 0, false},  // start = last + 1, even without sectors
        {17, 0, false},         {15, 2, false},  // one past the end
        {0, 17, false},         {1, 16, false},          {0xffffffff, 0, false},
        {0xffffffff, 1, false},                           // start + count beyond 32 bits
        {1, 0xffffffff, false}, {15, 0xfffffff1, false},  // wraps to 0 in 32 bits
        {0, 0xffffffff, false},
    };
    const uint32_t ss = m_.ss, h = ctx(0, 1);
    uint8_t seed = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(strf("start %u, count %u", r.start, r.count));
        gptl::test::clear_logs();
        EXPECT_EQ(parti_access_sanity_check(h, r.start, r.count), r.ok ? 0 : -1);
        EXPECT_TRUE(logs_equal({}));

        // One guard sector past the run's bytes, which nothing may touch.
        const size_t bytes = r.ok ? r.count * size_t{ss} : 0;
        const size_t len = (r.ok ? r.count + 1 : kLenB) * size_t{ss};
        std::vector<uint8_t> buf(len, 0x5a);
        uint32_t out = 0xdeadbeef;
        const int32_t rd = gpt_read(h, r.start, r.count, buf.data(), &out);
        if (r.ok) {
            EXPECT_EQ(rd, 0);
            EXPECT_EQ(out, bytes);
            EXPECT_EQ(error_lines(), 0u);
            EXPECT_TRUE(same_bytes({buf.begin(), buf.begin() + static_cast<long>(bytes)},
                                   expected(0, b_ + r.start, r.count), ss));
        } else {
            EXPECT_EQ(rd, -EINVAL);
            EXPECT_EQ(out, 0u);
            EXPECT_TRUE(logs_equal({sanity_line(true, r.start, r.count, h)}));
        }
        EXPECT_TRUE(same_bytes({buf.begin() + static_cast<long>(bytes), buf.end()},
                               std::vector<uint8_t>(len - bytes, 0x5a), ss));

        gptl::test::clear_logs();
        const auto data = pattern(len, seed++);
        out = 0xdeadbeef;
        const int32_t wr = gpt_write(h, r.start, r.count, data.data(), &out);
        EXPECT_EQ(out, 0u);
        if (r.ok) {
            EXPECT_EQ(wr, 0);
            EXPECT_EQ(error_lines(), 0u);
            expect_written(0, b_ + r.start,
                           {data.begin(), data.begin() + static_cast<long>(bytes)});
        } else {
            EXPECT_EQ(wr, -EINVAL);
            EXPECT_TRUE(logs_equal({sanity_line(false, r.start, r.count, h)}));
        }
    }
    expect_images();
}

TEST_P(PartitionTest, HandlesWithMaskBitsAreInvalid) {
    std::vector<uint32_t> handles;
    // Takes a valid handle and sets one forbidden bit at a time, 19 handles in all, so each bit of
    // the mask is tested by itself.
    for (int b = 0; b < 32; ++b)
        if (kMask >> b & 1) handles.push_back(ctx(0, 1) | 1u << b);
    // 32 << 16 is bit 21 and 256 is bit 8: the first values that no longer fit the disk and entry
    // fields.
    handles.push_back(32u << 16 | 1);  // disk 32
    handles.push_back(256);            // entry 256
    handles.push_back(0xffffffff);     // no partition
    const auto data = pattern(m_.ss, 7);
    std::vector<uint8_t> buf(m_.ss);
    for (uint32_t h : handles) {
        SCOPED_TRACE(strf("ctx_id 0x%x", h));
        gptl::test::clear_logs();
        EXPECT_EQ(parti_access_sanity_check(h, 0, 1), -1);
        uint32_t out = 1;
        EXPECT_EQ(gpt_read(h, 0, 1, buf.data(), &out), -EINVAL);
        EXPECT_EQ(out, 0u);
        out = 1;
        EXPECT_EQ(gpt_write(h, 0, 1, data.data(), &out), -EINVAL);
        EXPECT_EQ(out, 0u);
        // One line from each call in the order made, and none from the sanity check.
        EXPECT_TRUE(logs_equal({invalid_line(true), invalid_line(false)}));
    }
    expect_images();
}

// Disk 31, entry 255 is the largest handle; on a registry of 32 disks whose
// last record names disk 1 and whose slot 255 is C's, it reaches C of disk 1.
TEST_P(PartitionTest, LastDiskLastEntryReachesItsDevice) {
    // The copy brings disk 1's name along, and so a transfer through record 31 opens disk 1's
    // device.
    memcpy(&disk_array[31], &record(1), sizeof(gpt_disk));
    set_entry_count(disk_array[31], 0xffffffff);  // counts beyond 256 are capped
    set_slot(disk_array[31], 255, c_, c_ + 7);
    // Without this the handle's disk would lie beyond the scanned ones and be refused.
    gpt.num_disks = 32;
    const uint32_t h = 31u << 16 | 255;

    EXPECT_EQ(parti_access_sanity_check(h, 7, 1), 0);
    // C has 8 sectors, so 7 is the last valid start; 8 is refused even with a count of 0.
    EXPECT_EQ(parti_access_sanity_check(h, 8, 0), -1);
    const auto data = pattern(2 * m_.ss, 0x90);
    uint32_t out = 5;
    ASSERT_EQ(gpt_write(h, 6, 2, data.data(), &out), 0);
    EXPECT_EQ(out, 0u);
    if (m_.ufs) {
        EXPECT_EQ(ufs_emu::commands().back().node, "/dev/0:0:0:1");
        EXPECT_EQ(cdb_lba(ufs_emu::last_cdb()), c_ + 6);
    }
    expect_written(1, c_ + 6, data);
    expect_images();
    std::vector<uint8_t> got(2 * m_.ss);
    ASSERT_EQ(gpt_read(h, 6, 2, got.data(), &out), 0);
    EXPECT_EQ(out, 2 * m_.ss);
    EXPECT_TRUE(same_bytes(got, data, m_.ss));
}

// Handles that pass the mask but name no partition. Each slot below holds
// StartingLBA = EndingLBA = 0, so a handle served regardless would pass the
// range test for sector 0 and overwrite the protective MBR.
TEST_P(PartitionTest, HandlesNamingNoPartitionAreInvalid) {
    // A stale record beyond the scan, naming a real disk.
    memcpy(&disk_array[2], &record(0), sizeof(gpt_disk));
    set_slot(disk_array[2], 0, 0, 0);
    // Disk 0 now claims 3 entries; slot 3 still holds an old entry.
    set_entry_count(record(0), 3);
    set_slot(record(0), 3, 0, 0);
    // Disk 1: slot 5 was never written, slot 6 has a type but no unique GUID.
    set_slot(record(1), 6, 0, 0, false);

    struct Case {
        const char *what;
        uint32_t h;
    };
    const Case cases[] = {
        {"disk at num_disks", 2u << 16},
        {"disk beyond num_disks", 30u << 16},
        {"entry at the entry count", ctx(0, 3)},
        {"entry beyond the entry count", ctx(0, 200)},
        {"empty slot", ctx(1, 5)},
        {"slot without unique GUID", ctx(1, 6)},
    };
    const auto data = pattern(m_.ss, 0x33);
    std::vector<uint8_t> buf(m_.ss);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gptl::test::clear_logs();
        EXPECT_EQ(parti_access_sanity_check(c.h, 0, 1), -1);
        uint32_t out = 9;
        // A refused handle must still set out to 0. The write comes first here, so the expected
        // log below starts with the write's line.
        EXPECT_EQ(gpt_write(c.h, 0, 1, data.data(), &out), -EINVAL);
        EXPECT_EQ(out, 0u);
        out = 9;
        EXPECT_EQ(gpt_read(c.h, 0, 1, buf.data(), &out), -EINVAL);
        EXPECT_EQ(out, 0u);
        EXPECT_TRUE(logs_equal({invalid_line(false), invalid_line(true)}));
    }
    // The last entry within the count is still served.
    EXPECT_EQ(parti_access_sanity_check(ctx(0, 2), 7, 1), 0);

    // Sector 0 is compared first and by itself, so an overwritten MBR is named as such before the
    // full comparison reports it.
    for (int i = 0; i < 2; ++i) {
        disk_[i]->flush();
        EXPECT_TRUE(same_bytes(disk_[i]->read_image(0, m_.ss), expected(i, 0, 1), m_.ss))
            << "sector 0 of " << disk_[i]->name();
    }
    expect_images();
}

TEST_P(PartitionTest, FailedOpenReturnsItsErrno) {
    // Must come before the calls: it shows that neither failing path leaves a descriptor open.
    FdLeakGuard guard;
    sandbox().make_nodev(node(0));
    // On UFS the bsg node is blocked as well, or the transfer could succeed there and the block
    // node would never be opened.
    if (m_.ufs) sandbox().make_nodev("/dev/0:0:0:0");
    gptl::test::clear_logs();

    std::vector<uint8_t> buf(2 * m_.ss, 0x5a);
    uint32_t out = 77;
    // A failed open comes back as the positive errno, unlike -EINVAL for a refused argument.
    EXPECT_EQ(gpt_read(ctx(0, 1), 0, 2, buf.data(), &out), EACCES);
    EXPECT_EQ(out, 0u);
    auto lines = gptl::test::logs_with_tag("gpt");
    ASSERT_FALSE(lines.empty());
    // The outer function's line comes last and names the device and status. The open failure is
    // looked for with logs_contain because the UFS path logs further lines in between.
    EXPECT_EQ(lines.back(),
              gpt_error(strf("error reading dev %s (error no: %d)", node(0).c_str(), EACCES)));
    EXPECT_TRUE(logs_contain(
        {gpt_error(strf("failed to open dev %s (error no: %d)", node(0).c_str(), EACCES))}));

    gptl::test::clear_logs();
    const auto data = pattern(2 * m_.ss, 3);
    out = 77;
    EXPECT_EQ(gpt_write(ctx(0, 1), 0, 2, data.data(), &out), EACCES);
    EXPECT_EQ(out, 0u);
    lines = gptl::test::logs_with_tag("gpt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              gpt_error(strf("error writing dev %s (error no: %d)", node(0).c_str(), EACCES)));
    EXPECT_TRUE(guard.check());
    expect_images();
}

// A partition entry that runs past the end of the disk: the range test
// passes and the short transfer's status comes back unchanged.
TEST_P(PartitionTest, ShortTransferReturnsItsStatus) {
    const uint64_t sectors = kDiskBytes / m_.ss;
    // The entry is 8 sectors long but only its first 2 are on the disk. Four sectors from sector 0
    // therefore pass the range test, and the transfer itself comes up short.
    set_slot(record(0), 3, sectors - 2, sectors + 5);
    std::vector<uint8_t> buf(4 * m_.ss);
    uint32_t out = 77;
    // The status is negative here, unlike the errno of a failed open, and the log line prints it
    // with its sign.
    EXPECT_EQ(gpt_read(ctx(0, 3), 0, 4, buf.data(), &out), -EIO);
    EXPECT_EQ(out, 0u);
    auto lines = gptl::test::logs_with_tag("gpt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              gpt_error(strf("error reading dev %s (error no: %d)", node(0).c_str(), -EIO)));

    gptl::test::clear_logs();
    out = 77;
    // The disk is not compared afterwards: how much of the first two sectors was written is left
    // open.
    EXPECT_EQ(gpt_write(ctx(0, 3), 0, 4, buf.data(), &out), -EIO);
    EXPECT_EQ(out, 0u);
    lines = gptl::test::logs_with_tag("gpt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              gpt_error(strf("error writing dev %s (error no: %d)", node(0).c_str(), -EIO)));
}

INSTANTIATE_TEST_SUITE_P(Media, PartitionTest, ::testing::Values(kEmmc, kUfs),
                         [](const ::testing::TestParamInfo<Medium> &i) {
                             return std::string(i.param.label);
                         });

TEST_F(UfsPartitionTest, TransportFailureFallsBackToBlockNode) {
    const uint32_t ss = m_.ss;
    const auto data = pattern(3 * ss, 0x61);
    // Written behind the library's back, so the read has something other than the fill byte to
    // find; image_ is brought up to date by hand.
    disk_[0]->write_sectors(b_ + 4, data);
    expect_written(0, b_ + 4, data);
    // Stays in force for both calls below: the write has to fall back as well, without a second
    // injection.
    ufs_emu::inject_ioctl_errno(EIO);
    const uint64_t cmds = ufs_emu::command_count();

    std::vector<uint8_t> got(3 * ss);
    uint32_t out = 0;
    ASSERT_EQ(gpt_read(ctx(0, 1), 4, 3, got.data(), &out), 0);
    EXPECT_EQ(out, 3 * ss);
    EXPECT_TRUE(same_bytes(got, data, ss));
    // The failed command still counts, which proves that the bsg path was tried before the block
    // node.
    EXPECT_GT(ufs_emu::command_count(), cmds);
    // Falling back leaves one error line and then the success line. The -1 is the result of
    // ufs_bsg_read, not the injected EIO.
    EXPECT_TRUE(logs_equal(
        {gpt_error("read_lba: ufs_bsg_read failed -1, fallback to try block device"),
         gpt_debug(strf("Successfully read %u bytes from dev %s", 3 * ss, node(0).c_str()))},
        "gpt"));

    gptl::test::clear_logs();
    const auto more = pattern(2 * ss, 0x71);
    out = 0xdeadbeef;
    ASSERT_EQ(gpt_write(ctx(0, 1), 9, 2, more.data(), &out), 0);
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(logs_equal(
        {gpt_error("write_lba: ufs_bsg_write failed -1, fallback to try block device"),
         gpt_debug(strf("Successfully write %u bytes to dev %s", 2 * ss, node(0).c_str()))},
        "gpt"));
    expect_written(0, b_ + 9, more);
    expect_images();
}

// The SCSI commands carry the caller's own buffer: no bounce, no copy.
TEST_F(UfsPartitionTest, CommandsCarryTheCallersBuffer) {
    const uint32_t ss = m_.ss;
    std::vector<uint8_t> buf(4 * ss);
    uint32_t out = 0;
    uint64_t cmds = ufs_emu::command_count();
    ASSERT_EQ(gpt_read(ctx(0, 1), 2, 4, buf.data(), &out), 0);
    // Four sectors go out as a single command, not one per sector.
    EXPECT_EQ(ufs_emu::command_count(), cmds + 1);
    sg_io_v4 h = ufs_emu::last_header();
    // Equal addresses prove that the caller's memory itself was handed over; comparing contents
    // could not tell it from a copy.
    EXPECT_EQ(h.din_xferp, reinterpret_cast<uintptr_t>(buf.data()));
    EXPECT_EQ(h.din_xfer_len, 4 * ss);
    // The length of the unused direction must be 0; the write below checks the same for input.
    EXPECT_EQ(h.dout_xfer_len, 0u);
    auto cdb = ufs_emu::last_cdb();
    ASSERT_EQ(cdb.size(), 10u);
    EXPECT_EQ(cdb[0], 0x28);
    EXPECT_EQ(cdb_lba(cdb), b_ + 2);
    EXPECT_EQ(cdb_blocks(cdb), 4u);

    const auto data = pattern(4 * ss, 0x21);
    cmds = ufs_emu::command_count();
    ASSERT_EQ(gpt_write(ctx(0, 1), 8, 4, data.data(), &out), 0);
    EXPECT_EQ(ufs_emu::command_count(), cmds + 1);
    h = ufs_emu::last_header();
    EXPECT_EQ(h.dout_xferp, reinterpret_cast<uintptr_t>(data.data()));
    EXPECT_EQ(h.dout_xfer_len, 4 * ss);
    EXPECT_EQ(h.din_xfer_len, 0u);
    cdb = ufs_emu::last_cdb();
    ASSERT_EQ(cdb.size(), 10u);
    EXPECT_EQ(cdb[0], 0x2a);
    EXPECT_EQ(cdb_lba(cdb), b_ + 8);
    expect_written(0, b_ + 8, data);
    expect_images();
}

class CraftedRegistryTest : public gptl::test::SandboxTest {};

// Registry records no real disk can have, on a disk named "sdz" that has no
// node in the sandbox: a call that passes every test reaches the open, which
// fails with ENOENT, so the log tells which test stopped it.
TEST_F(CraftedRegistryTest, PartitionBounds) {
    struct Row {
        const char *what;
        uint32_t ss;
        uint64_t first, end;
        uint32_t start, count;
        int32_t check;  // parti_access_sanity_check
        int32_t rw;     // gpt_read and gpt_write
        bool range;     // rw failed the range or byte-size test
    };
    constexpr uint64_t k4G = 1ull << 32;
    const Row rows[] = {
        {"2^32 sectors, nothing", 4096, 34, 34 + k4G - 1, 0, 0, 0, ENOENT, false},
        {"2^32 sectors", 4096, 34, 34 + k4G - 1, 0, 1, -1, -EINVAL, true},
        {"2^32 sectors", 4096, 34, 34 + k4G - 1, 0xffffffff, 0, -1, -EINVAL, true},
        {"2^32 sectors", 4096, 34, 34 + k4G - 1, 0x80000000, 0x7fffffff, -1, -EINVAL, true},
        {"2^32 sectors", 4096, 34, 34 + k4G - 1, 0xffffffff, 1, -1, -EINVAL, true},
        {"2^32 + 16 sectors", 4096, 34, 34 + k4G + 15, 0, 16, 0, ENOENT, false},
        {"2^32 + 16 sectors", 4096, 34, 34 + k4G + 15, 15, 1, 0, ENOENT, false},
        {"2^32 + 16 sectors", 4096, 34, 34 + k4G + 15, 0, 17, -1, -EINVAL, true},
        {"2^32 + 16 sectors", 4096, 34, 34 + k4G + 15, 0xfffffff0, 0, -1, -EINVAL, true},
        {"end one below start", 512, 100, 99, 0, 0, -1, -EINVAL, true},
        {"end far below start", 512, 100, 50, 0, 1, -1, -EINVAL, true},
        {"length beyond 64 bits", 512, 0, UINT64_MAX, 0, 0, -1, -EINVAL, true},
        {"length beyond 64 bits", 512, 0, UINT64_MAX, 0, 1, -1, -EINVAL, true},
        {"length 2^64 - 1", 512, 1, UINT64_MAX, 0, 1, 0, ENOENT, false},
        {"length 2^64 - 1, bytes beyond 32 bits", 512, 1, UINT64_MAX, 0, 0xffffffff, 0, -EINVAL,
         true},
        {"bytes 2^32", 4096, 34, 34 + (1ull << 31), 0, 0x100000, 0, -EINVAL, true},
        {"bytes 2^32 - 4096", 4096, 34, 34 + (1ull << 31), 0, 0xfffff, 0, ENOENT, false},
        {"bytes 2^32", 512, 34, 34 + (1ull << 31), 0, 0x800000, 0, -EINVAL, true},
        {"bytes 2^32 - 512", 512, 34, 34 + (1ull << 31), 0, 0x7fffff, 0, ENOENT, false},
        {"offset beyond 64 bits", 512, UINT64_MAX - 10, UINT64_MAX, 0, 1, 0, -EINVAL, false},
        {"offset beyond 64 bits", 512, UINT64_MAX - 10, UINT64_MAX, 10, 1, 0, -EINVAL, false},
        {"offset beyond 64 bits", 512, UINT64_MAX - 10, UINT64_MAX, 11, 0, -1, -EINVAL, true},
    };
    gpt.initialized = 1;
    gpt.dev_type = GPT_DEV_EMMC;
    gpt.num_disks = 1;
    strcpy(disk_array[0].name, "sdz");
    set_entry_count(disk_array[0], 1);
    const uint32_t h = 0;
    std::vector<uint8_t> buf(4096);
    for (const Row &r : rows) {
        SCOPED_TRACE(strf("%s: ss %u, first %#llx, end %#llx, start %#x, count %u", r.what, r.ss,
                          static_cast<unsigned long long>(r.first),
                          static_cast<unsigned long long>(r.end), r.start, r.count));
        gpt.sector_size = r.ss;
        set_slot(disk_array[0], 0, r.first, r.end);
        gptl::test::clear_logs();
        EXPECT_EQ(parti_access_sanity_check(h, r.start, r.count), r.check);
        EXPECT_TRUE(logs_equal({}));
        for (bool rd : {true, false}) {
            gptl::test::clear_logs();
            uint32_t out = 0xdeadbeef;
            const int32_t ret = rd ? gpt_read(h, r.start, r.count, buf.data(), &out)
                                   : gpt_write(h, r.start, r.count, buf.data(), &out);
            EXPECT_EQ(ret, r.rw) << (rd ? "gpt_read" : "gpt_write");
            EXPECT_EQ(out, 0u);
            std::vector<LogLine> want;
            if (r.range) {
                want.push_back(sanity_line(rd, r.start, r.count, h));
            } else {
                if (r.rw > 0)
                    want.push_back(
                        gpt_error(strf("failed to open dev /dev/block/sdz (error no: %d)", r.rw)));
                want.push_back(gpt_error(strf(rd ? "error reading dev %s (error no: %d)"
                                                 : "error writing dev %s (error no: %d)",
                                              "/dev/block/sdz", r.rw)));
            }
            EXPECT_TRUE(logs_equal(want));
        }
    }
}

}  // namespace
