// Log capture, descriptor-leak guard and GPT builder.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include <android/log.h>
#include <gtest/gtest-spi.h>

#include "built_file.h"
#include "test_support.h"
#include "ufs_emu.h"

namespace {

using gptl::test::GptBuilder;
using gptl::test::LogLine;

// Runs from the highest byte down, so the bytes 01 02 followed by six zeros give 0x0201.
uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
// Each byte is widened to uint32_t first; a byte of 0x80 or more shifted left by 24 as an int
// would not fit.
uint32_t le32_only(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(LogCapture, RecordsPriorityTagAndFormattedText) {
    gptl::test::clear_logs();
    __android_log_print(ANDROID_LOG_ERROR, "gpt", "could not open %s (error no: %d)\n", "/x", 2);
    __android_log_print(ANDROID_LOG_DEBUG, "gpt_ufs_bsg", "Successfully read %d bytes", 512);
    EXPECT_TRUE(gptl::test::logs_equal({{6, "gpt", "could not open /x (error no: 2)\n"},
                                        {3, "gpt_ufs_bsg", "Successfully read 512 bytes"}}));
    EXPECT_TRUE(
        gptl::test::logs_equal({{3, "gpt_ufs_bsg", "Successfully read 512 bytes"}}, "gpt_ufs_bsg"));
    EXPECT_TRUE(gptl::test::logs_contain({{3, "gpt_ufs_bsg", "Successfully read 512 bytes"}}));
    EXPECT_EQ(gptl::test::log_count({6, "gpt", "could not open /x (error no: 2)\n"}), 1u);
    // Wrong priority, wrong order, and a missing newline must all fail.
    EXPECT_FALSE(gptl::test::logs_equal({{3, "gpt", "could not open /x (error no: 2)\n"},
                                         {3, "gpt_ufs_bsg", "Successfully read 512 bytes"}}));
    EXPECT_FALSE(gptl::test::logs_contain({{3, "gpt_ufs_bsg", "Successfully read 512 bytes"},
                                           {6, "gpt", "could not open /x (error no: 2)\n"}}));
    EXPECT_FALSE(gptl::test::logs_equal({{6, "gpt", "could not open /x (error no: 2)"},
                                         {3, "gpt_ufs_bsg", "Successfully read 512 bytes"}}));
    auto r = gptl::test::logs_equal({{6, "gpt", "other\n"}});
    EXPECT_NE(
        std::string(r.message()).find("> {6, \"gpt\", \"could not open /x (error no: 2)\\n\"}"),
        std::string::npos)
        << r.message();
    gptl::test::clear_logs();
    EXPECT_TRUE(gptl::test::logs().empty());
}

// "{n}" stands for one integer, optionally negative, and nothing else.
TEST(LogCapture, MatchTakesAnIntegerForTheWildcard) {
    using gptl::test::log_text_matches;
    const char *want = "failed (error no: {n})";
    EXPECT_TRUE(log_text_matches(want, "failed (error no: 5)"));
    EXPECT_TRUE(log_text_matches(want, "failed (error no: -22)"));
    for (const char *got : {"failed (error no: )", "failed (error no: -)", "failed (error no: 5x)",
                            "failed (error no: 5) ", "failed (error no: 5", "failed (errno: 5)"})
        EXPECT_FALSE(log_text_matches(want, got)) << got;

    gptl::test::clear_logs();
    __android_log_print(ANDROID_LOG_ERROR, "t", "short read (error no: %d)", 4);
    __android_log_print(ANDROID_LOG_DEBUG, "u", "other");
    EXPECT_TRUE(
        gptl::test::logs_match({{ANDROID_LOG_ERROR, "t", "short read (error no: {n})"}}, "t"));
    EXPECT_FALSE(
        gptl::test::logs_match({{ANDROID_LOG_DEBUG, "t", "short read (error no: {n})"}}, "t"));
    EXPECT_FALSE(gptl::test::logs_match({{ANDROID_LOG_ERROR, "t", "short read (error no: {n})"}}));
    gptl::test::clear_logs();
}

// Eight threads write 200 lines each, 1600 in all, and no two texts are alike. A lost line shows
// in the total, and the last line of the last thread must be there exactly once. The log is read
// only after the threads are joined.
TEST(LogCapture, ThreadSafe) {
    gptl::test::clear_logs();
    std::vector<std::thread> t;
    for (int i = 0; i < 8; ++i)
        t.emplace_back([i] {
            for (int j = 0; j < 200; ++j) __android_log_print(3, "t", "%d-%d", i, j);
        });
    for (auto &th : t) th.join();
    EXPECT_EQ(gptl::test::logs().size(), 1600u);
    EXPECT_EQ(gptl::test::log_count({3, "t", "7-199"}), 1u);
}

// A dlopen'ed library (as libgpt_listener.so would be) must log into the
// capture and reach the emulator, not liblog and libc.
class DlopenTest : public gptl::test::SandboxTest {};

TEST_F(DlopenTest, SharedLibraryBindsToCaptureAndEmulator) {
    void *h = dlopen(built_file(GPTL_INFRA_DSO).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto log = reinterpret_cast<int (*)(const char *)>(dlsym(h, "gptl_infra_dso_log"));
    auto io =
        reinterpret_cast<int (*)(int, unsigned long, void *)>(dlsym(h, "gptl_infra_dso_ioctl"));
    ASSERT_NE(log, nullptr);
    ASSERT_NE(io, nullptr);
    log("from the library");
    EXPECT_TRUE(gptl::test::logs_equal({{6, "infra_dso", "from the library"}}));

    sandbox().add_ufs_disk("sda", 1 << 20);
    const gptl::UniqueFd fd(open("/dev/0:0:0:0", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    std::vector<uint8_t> buf(4096);
    uint8_t cdb[10] = {0x28, 0x08, 0, 0, 0, 1, 0, 0, 1, 0};
    sg_io_v4 hdr{};
    hdr.guard = 'Q';
    hdr.request_len = 10;
    hdr.request = reinterpret_cast<uintptr_t>(cdb);
    hdr.din_xfer_len = 4096;
    hdr.din_xferp = reinterpret_cast<uintptr_t>(buf.data());
    EXPECT_EQ(io(fd.get(), SG_IO, &hdr), 0);
    EXPECT_EQ(hdr.info, 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xcc));
    EXPECT_EQ(ufs_emu::command_count(), 1u);
    dlclose(h);
}

// Keeps the descriptor reachable after the block that leaks it, so the test can close it.
int g_fd = -1;

// The guard compares the open descriptors with those present when it was created. The second guard
// starts after the leak is closed and sees an open and close pair, which must not count.
TEST(FdLeakGuard, CatchesALeakAndNamesIt) {
    gptl::test::FdLeakGuard g;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto leaked = g.leaked();
    ASSERT_EQ(leaked.size(), 1u);
    // The text comes from the descriptor's link, in which /proc/self is already resolved to the
    // process number.
    EXPECT_EQ(leaked[0], std::to_string(fd) + " -> /proc/" + std::to_string(getpid()) + "/status");
    EXPECT_FALSE(g.check());
    // Closed before g goes out of scope, as its destructor would otherwise report the leak and
    // fail this test.
    close(fd);
    gptl::test::FdLeakGuard g2;
    int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(again);
    EXPECT_TRUE(g2.check());
}

// The guard is destroyed at the end of the inner block while the descriptor is still open, so the
// report comes from its destructor and not from a call to check.
TEST(FdLeakGuard, DestructorReports) {
    EXPECT_NONFATAL_FAILURE(
        {
            gptl::test::FdLeakGuard g;
            g_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        },
        "-> /dev/null");
    close(g_fd);
}

TEST(Guid, TextToOnDiskBytesAndBack) {
    // The EFI system partition type.
    auto g = gptl::test::guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    // The first three groups are stored with the low byte first and the last two in text order:
    // C12A7328 becomes 28 73 2A C1, while BA4B stays BA 4B.
    const gptl::test::Guid want = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                   0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(g, want);
    EXPECT_EQ(gptl::test::guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), want);
    EXPECT_EQ(gptl::test::guid_text(g.data()), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    // Three kinds of bad text: the right length of 36 characters but a dash missing, one digit too
    // few, and a letter that is no hex digit.
    EXPECT_THROW(gptl::test::guid("C12A7328F81F-11D2-BA4B-00A0C93EC93B0"), std::invalid_argument);
    EXPECT_THROW(gptl::test::guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93"), std::invalid_argument);
    EXPECT_THROW(gptl::test::guid("G12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::invalid_argument);
}

TEST(GptBuilder, FieldsAtTheirOffsetsWithValidCrcs) {
    GptBuilder b(4096, 256);
    b.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 6, 9, "esp");
    auto h = b.header_sector();
    ASSERT_EQ(h.size(), 4096u);
    EXPECT_EQ(memcmp(h.data(), "EFI PART", 8), 0);
    EXPECT_EQ(le32_only(h.data() + 8), 0x00010000u);
    EXPECT_EQ(le32_only(h.data() + 12), 92u);
    EXPECT_EQ(le64(h.data() + 24), 1u);
    EXPECT_EQ(le64(h.data() + 32), 255u);
    EXPECT_EQ(le64(h.data() + 72), 2u);
    EXPECT_EQ(le32_only(h.data() + 80), 128u);
    EXPECT_EQ(le32_only(h.data() + 84), 128u);
    auto a = b.entry_array();
    ASSERT_EQ(a.size(), 128u * 128);
    EXPECT_EQ(le32_only(h.data() + 88), gptl::test::crc32(a.data(), a.size()));
    uint8_t copy[92];
    memcpy(copy, h.data(), 92);
    memset(copy + 16, 0, 4);
    EXPECT_EQ(le32_only(h.data() + 16), gptl::test::crc32(copy, 92));
    // Known CRC32 check value.
    EXPECT_EQ(gptl::test::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(memcmp(a.data(), gptl::test::guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").data(), 16),
              0);
    EXPECT_NE(memcmp(a.data() + 16, gptl::test::Guid{}.data(), 16), 0);
    EXPECT_EQ(le64(a.data() + 32), 6u);
    EXPECT_EQ(le64(a.data() + 40), 9u);
    EXPECT_EQ(a[56], 'e');
    EXPECT_EQ(a[57], 0);
    EXPECT_EQ(a[58], 's');
}

TEST(GptBuilder, MalformedKnobs) {
    GptBuilder b(512, 2048);
    b.signature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'X'};
    b.num_partition_entries = 300;
    b.size_of_partition_entry = 256;
    // A checksum set by hand is written as it stands, in place of the computed one.
    b.header_crc = 0xdeadbeef;
    gptl::test::GptEntry e;
    e.type_guid = gptl::test::guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    e.first_lba = 100;
    e.last_lba = 50;  // EndingLBA < StartingLBA
    b.add(e, /*keep_zero_unique=*/true);
    // The same entry without the flag: its all-zero unique GUID is now replaced, as the check at
    // offset 256 + 16 shows.
    b.add(e);
    auto h = b.header_sector();
    EXPECT_EQ(memcmp(h.data(), "EFI PARX", 8), 0);
    EXPECT_EQ(le32_only(h.data() + 16), 0xdeadbeefu);
    EXPECT_EQ(le32_only(h.data() + 80), 300u);
    EXPECT_EQ(le32_only(h.data() + 84), 256u);
    auto a = b.entry_array();
    ASSERT_EQ(a.size(), 300u * 256);
    EXPECT_EQ(memcmp(a.data() + 16, gptl::test::Guid{}.data(), 16), 0) << "zero unique GUID kept";
    EXPECT_EQ(le64(a.data() + 256 + 32), 100u) << "second entry at 256 bytes";
    EXPECT_NE(memcmp(a.data() + 256 + 16, gptl::test::Guid{}.data(), 16), 0);

    // The value is 2^55, and times 512 that is 2^64, one more than 64 bits can hold, so there is
    // no offset.
    b.partition_entry_lba = (1ull << 63) / 256;  // x512 overflows 64 bits
    EXPECT_FALSE(b.entry_array_offset().has_value());
    // LBA 4096 lies past the disk's 2048 sectors but still has an offset: only an overflow leaves
    // it empty, not the size of the disk.
    b.partition_entry_lba = 4096;
    EXPECT_EQ(b.entry_array_offset(), 4096ull * 512);
    b.num_partition_entries = 0;
    EXPECT_TRUE(b.entry_array().empty());
}

class GptImageTest : public gptl::test::SandboxTest,
                     public ::testing::WithParamInterface<uint32_t> {};

// The real tool must accept what the builder writes, on a disk with the
// builder's sector size.
TEST_P(GptImageTest, SgdiskAcceptsTheImage) {
    GPTL_REQUIRE_BLOCK_DEVICE();
    const uint32_t ss = GetParam();
    const uint64_t sectors = (8u << 20) / ss;
    auto &d = sandbox().add_disk("sda", ss, sectors * ss);
    sandbox().block_node(d);
    GptBuilder b(ss, sectors);
    b.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", b.first_usable_lba, b.first_usable_lba + 9,
          "esp");
    b.add("0FC63DAF-8483-4772-8E79-3D69D8477DE4", b.first_usable_lba + 10, b.first_usable_lba + 19,
          "data");
    d.write_gpt(b);
    // Untouched sectors keep the fill byte.
    EXPECT_EQ(d.read_sectors(b.first_usable_lba, 1), std::vector<uint8_t>(ss, 0xcc));

    // The backup is missing by design; sgdisk reports that but must find
    // the primary valid and read both entries.
    std::string out;
    {
        const gptl::test::UniquePipe p(popen("sgdisk -p /dev/block/sda 2>&1", "r"));
        ASSERT_TRUE(p.ok());
        char line[512];
        while (fgets(line, sizeof line, p.get()) != nullptr) out += line;
    }
    const std::string sz = std::to_string(ss);
    EXPECT_NE(out.find("Sector size (logical/physical): " + sz + "/" + sz + " bytes"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Disk identifier (GUID): 0D15C000-1234-4321-A5A5-0123456789AB"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("EF00  esp"), std::string::npos) << out;
    EXPECT_NE(out.find("8300  data"), std::string::npos) << out;
    EXPECT_NE(out.find("Main header: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Main partition table: OK"), std::string::npos) << out;
}

// Runs with image files too: nothing here needs a block device.
TEST_P(GptImageTest, ArrayOffDiskLeavesTheRestUntouched) {
    const uint32_t ss = GetParam();
    auto &d = sandbox().add_disk("sda", ss, 64 * ss);
    GptBuilder b(ss, 64);
    b.add("0FC63DAF-8483-4772-8E79-3D69D8477DE4", 40, 41);
    b.partition_entry_lba = 64;  // first sector past the end
    d.write_gpt(b);
    EXPECT_EQ(d.read(0, 512), b.mbr());
    EXPECT_EQ(d.read_sectors(1, 1), b.header_sector());
    // The MBR takes only 512 bytes. With 4096-byte sectors the other 3584 must keep the fill byte;
    // with 512-byte sectors both sides are empty.
    EXPECT_EQ(d.read(512, ss - 512), std::vector<uint8_t>(ss - 512, 0xcc)) << "rest of LBA 0";
    EXPECT_EQ(d.read_sectors(2, 62), std::vector<uint8_t>(62 * ss, 0xcc));
    // An array that starts on the disk and runs off it is cut at the end.
    b.partition_entry_lba = 63;
    d.write_gpt(b);
    // Only sector 63 is left for the array. Its first entry starts there, so the StartingLBA at
    // byte 32 reads 40.
    auto last = d.read_sectors(63, 1);
    EXPECT_EQ(le64(last.data() + 32), 40u);
    b.partition_entry_lba = ~0ull;  // byte offset overflows
    // Wipes what the previous step left in sector 63, which the last comparison would otherwise
    // find changed.
    d.fill(0xcc);
    d.write_gpt(b);
    EXPECT_EQ(d.read_sectors(2, 62), std::vector<uint8_t>(62 * ss, 0xcc));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GptImageTest, ::testing::Values(512u, 4096u));

}  // namespace
