// The dispatch loop against a scripted channel: every message layout,
// response length and log line, the loop's failure handling, the transfer
// limit and the single read of each request.
#include <atomic>

#include "dispatch_fixture.h"
#include "gpt/registry.h"
#include "registry_lock_hook.h"
#include "service/service.h"

namespace {

using gptl::test::LogLine;
using gptl::test::logs;
using gptl::test::logs_equal;
using gptl::test::logs_with_tag;
using namespace gptl::test;
using namespace gptl::test::svc;

// The text must match to the letter, a trailing newline included, since the tests compare whole
// log lines. Some of these texts end in a newline and some do not.
LogLine gpt_line(int prio, std::string text) { return {prio, "gpt", std::move(text)}; }

LogLine cmd_line(uint32_t cmd, uint32_t ctx, uint32_t start, uint32_t n) {
    return line(ANDROID_LOG_DEBUG, strf("CMD:%d, ctx_id: 0x%x, start_lba: 0x%x, num_sectors: %d\n",
                                        cmd, ctx, start, n));
}
LogLine status_line(uint32_t cmd, int32_t status) {
    return line(ANDROID_LOG_DEBUG, strf("CMD:%d, status:%d\n", cmd, status));
}

// ---- Lookup ----

TEST_P(DispatchTest, LookupAnswersInTheRequestsVersion) {
    const uint32_t ss = layout_.ss, len_a = static_cast<uint32_t>(layout_.a_len);
    const uint32_t none = GPT_CTX_ID_NONE, neg5 = static_cast<uint32_t>(-5),
                   neg22 = static_cast<uint32_t>(-22);
    const Guid zero{};
    struct Row {
        uint32_t version;
        Guid guid;
        std::vector<uint8_t> rsp;
        std::vector<LogLine> gpt_lines;
    };
    const std::vector<LogLine> found_a = {
        gpt_line(ANDROID_LOG_ERROR, "Searching on disk 0, num of entires is 128"),
        gpt_line(ANDROID_LOG_DEBUG, strf("nailed ctx_id = 0x2, num_sectors = %d", len_a)),
        gpt_line(ANDROID_LOG_DEBUG, "GPT initialization done\n")};
    const std::vector<LogLine> missing = {
        gpt_line(ANDROID_LOG_ERROR, "Searching on disk 0, num of entires is 128"),
        gpt_line(ANDROID_LOG_ERROR, "Failed to grab gpt info, ret = -22\n"),
        gpt_line(ANDROID_LOG_DEBUG, "GPT initialization done\n")};
    const std::vector<LogLine> zero_guid = {
        gpt_line(ANDROID_LOG_ERROR, "Invalid target GUID"),
        gpt_line(ANDROID_LOG_ERROR, "Failed to grab gpt info, ret = -22\n"),
        gpt_line(ANDROID_LOG_DEBUG, "GPT initialization done\n")};
    const std::vector<uint8_t> v0_answer = words({0x401, 1, neg5, 0, kBuf, none});
    const std::vector<uint8_t> v2_a = words({0x401, 2, 0, len_a, kBuf, 2, ss, 0, 0, 0, 0});
    const std::vector<Row> rows = {
        {1, type_a(), words({0x401, 1, 0, len_a, kBuf, 2}), found_a},
        {1,
         type_b(),
         words({0x401, 1, 0, 1, kBuf, 1}),
         {gpt_line(ANDROID_LOG_ERROR, "Searching on disk 0, num of entires is 128"),
          gpt_line(ANDROID_LOG_DEBUG, "nailed ctx_id = 0x1, num_sectors = 1"),
          gpt_line(ANDROID_LOG_DEBUG, "GPT initialization done\n")}},
        // Version 0 gets the fixed answer, but the lookup runs all the same.
        {0, type_a(), v0_answer, found_a},
        {0, type_missing(), v0_answer, missing},
        {2, type_a(), v2_a, found_a},
        {3, type_a(), v2_a, found_a},
        {0xffffffff, type_a(), v2_a, found_a},
        {1, type_missing(), words({0x401, 1, neg22, 0, kBuf, none}), missing},
        {2, type_missing(), words({0x401, 2, neg22, 0, kBuf, none, ss, 0, 0, 0, 0}), missing},
        {5, zero, words({0x401, 2, neg22, 0, kBuf, none, ss, 0, 0, 0, 0}), zero_guid},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "version " << r.version << " guid "
                                          << gptl::test::guid_text(r.guid.data()));
        gptl::test::clear_logs();
        const size_t before = svc_fake::sent().size();
        const auto req = lookup_req(r.version, r.guid);
        ASSERT_TRUE(svc_fake::serve(req));
        ASSERT_EQ(svc_fake::sent().size(), before + 1);
        const auto s = last_sent();
        EXPECT_EQ(s.offset, -1) << "built in a record of its own";
        EXPECT_EQ(s.bytes, r.rsp);
        // The buffer keeps the request as it was.
        EXPECT_EQ(snapshot(0, req.size()), req);
        EXPECT_EQ(snapshot(req.size(), req.size() + 64), std::vector<uint8_t>(64, 0xa5));
        EXPECT_TRUE(logs_equal(cat({request_head(GPT_CMD_INIT), r.gpt_lines, known_tail()})));
    }
}

// ---- Transfers ----

TEST_P(DispatchTest, ReadPutsTheDataBehindTheResponse) {
    const uint32_t n = 8, start = 3, ss = layout_.ss;
    ASSERT_TRUE(svc_fake::serve(transfer_req(GPT_CMD_READ, Layout::kCtxA, start, n)));
    const auto s = last_sent();
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.bytes, words({GPT_CMD_READ, Layout::kCtxA, 0, n * ss, 20}));
    EXPECT_EQ(snapshot(20, 20 + n * ss), pattern_sectors(layout_.a_first + start, n, ss));
    EXPECT_EQ(snapshot(20 + n * ss, 20 + n * ss + 64), std::vector<uint8_t>(64, 0xa5));
    EXPECT_TRUE(logs_equal(
        cat({request_head(GPT_CMD_READ),
             {cmd_line(GPT_CMD_READ, Layout::kCtxA, start, n), status_line(GPT_CMD_READ, 0)},
             known_tail()}),
        kTag));
}

TEST_P(DispatchTest, WriteTakesItsDataAtTheOffsetAndLeavesTheBufferAlone) {
    const uint32_t n = 4, start = 7, off = 0x2000, ss = layout_.ss;
    std::vector<uint8_t> data(n * ss);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
    memcpy(buf() + off, data.data(), data.size());
    const auto req = transfer_req(GPT_CMD_WRITE, Layout::kCtxA, start, n, off);
    memcpy(buf(), req.data(), req.size());  // what the fake will copy there too
    const auto rest = snapshot(20);
    ASSERT_TRUE(svc_fake::serve(req));
    const auto s = last_sent();
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.bytes, words({GPT_CMD_WRITE, Layout::kCtxA, 0, 0, 20}));
    EXPECT_EQ(snapshot(20), rest);

    auto expect = pattern_sectors(layout_.a_first, layout_.a_len, ss);
    memcpy(expect.data() + start * ss, data.data(), data.size());
    EXPECT_EQ(disk_a(), expect) << "only the run changed";
    EXPECT_EQ(layout_.disk->read_sectors(layout_.b_first, 1), std::vector<uint8_t>(ss, 0xcc));
    EXPECT_TRUE(logs_equal(
        cat({request_head(GPT_CMD_WRITE),
             {cmd_line(GPT_CMD_WRITE, Layout::kCtxA, start, n), status_line(GPT_CMD_WRITE, 0)},
             known_tail()}),
        kTag));
}

// What gpt_read and gpt_write refuse goes into status unchanged, with
// num_bytes 0, and nothing is transferred.
TEST_P(DispatchTest, RefusedHandleOrRangeIsAnsweredWithTheStatus) {
    const uint32_t last = static_cast<uint32_t>(layout_.a_len - 1);
    struct Row {
        uint32_t cmd, ctx, start, n;
        const char *kind;  // "ctx" or "range"
    };
    const std::vector<Row> rows = {
        {GPT_CMD_READ, 0x00000102, 0, 1, "ctx"},  // a mask bit
        {GPT_CMD_READ, 0x00010002, 0, 1, "ctx"},  // disk 1: not scanned
        {GPT_CMD_READ, 0x001f00ff, 0, 1, "ctx"},  // highest handle the mask allows
        {GPT_CMD_READ, 5, 0, 1, "ctx"},           // empty slot
        {GPT_CMD_READ, 3, 0, 1, "ctx"},           // all-zero unique GUID
        {GPT_CMD_WRITE, GPT_CTX_ID_NONE, 0, 1, "ctx"},
        {GPT_CMD_READ, Layout::kCtxA, last + 1, 0, "range"},
        {GPT_CMD_READ, Layout::kCtxA, last, 2, "range"},
        {GPT_CMD_READ, Layout::kCtxA, 0xffffffff, 2, "range"},
        {GPT_CMD_WRITE, Layout::kCtxB, 0, 2, "range"},
        {GPT_CMD_WRITE, Layout::kCtxB, 1, 0, "range"},
    };
    const auto disk_before = disk_a();
    const uint64_t cmds_before = ufs_emu::command_count();
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "cmd 0x" << r.cmd << " ctx 0x" << r.ctx
                                          << " start 0x" << r.start << " n 0x" << r.n);
        gptl::test::clear_logs();
        ASSERT_TRUE(svc_fake::serve(transfer_req(r.cmd, r.ctx, r.start, r.n, 0x1000)));
        const auto s = last_sent();
        EXPECT_EQ(s.offset, 0);
        EXPECT_EQ(s.bytes, words({r.cmd, r.ctx, static_cast<uint32_t>(-22), 0, 20}));
        const bool rd = r.cmd == GPT_CMD_READ;
        const LogLine why =
            std::string(r.kind) == "ctx"
                ? gpt_line(ANDROID_LOG_ERROR,
                           strf("%s: Invalid context ID", rd ? "gpt_read" : "gpt_write"))
                : gpt_line(ANDROID_LOG_ERROR,
                           strf("%s() failed santiy check: start = 0x%x, count = %u, "
                                "ctx_id = 0x%x",
                                rd ? "gpt_read" : "gpt_write", r.start, r.n, r.ctx));
        EXPECT_TRUE(logs_equal(cat({request_head(r.cmd),
                                    {cmd_line(r.cmd, r.ctx, r.start, r.n)},
                                    {why},
                                    {status_line(r.cmd, -22)},
                                    known_tail()})));
    }
    EXPECT_EQ(ufs_emu::command_count(), cmds_before);
    EXPECT_EQ(disk_a(), disk_before);
}

TEST_P(DispatchTest, EmptyRegistryRefusesEveryHandle) {
    // SetUp has filled the registry, so it is emptied while the service keeps running. The handle
    // check must then refuse without any entry to look at.
    gptl::test::reset_registry();
    ASSERT_TRUE(svc_fake::serve(transfer_req(GPT_CMD_READ, 0, 0, 1)));
    EXPECT_EQ(last_sent().bytes, words({GPT_CMD_READ, 0, static_cast<uint32_t>(-22), 0, 20}));
    // The only line with this tag is the handle refusal, which shows that the request got as far
    // as gpt_read and was not stopped by the limit of the shared buffer.
    EXPECT_TRUE(logs_equal({gpt_line(ANDROID_LOG_ERROR, "gpt_read: Invalid context ID")}, "gpt"));
}

// The data of a transfer must end within the shared buffer; the test uses
// the sector size of the boot device.
TEST_P(DispatchTest, TransferLimitOfTheSharedBuffer) {
    const uint32_t ss = layout_.ss, max = layout_.max_read();
    struct Row {
        uint32_t cmd, n, off;
        bool ok;
    };
    const std::vector<Row> rows = {
        {GPT_CMD_READ, max, 20, true},
        {GPT_CMD_READ, max + 1, 20, false},
        {GPT_CMD_READ, 0x80000000u, 20, false},
        {GPT_CMD_READ, 0xffffffffu, 20, false},
        {GPT_CMD_WRITE, 8, kBuf - 8 * ss, true},
        {GPT_CMD_WRITE, max, 24, true},
        {GPT_CMD_WRITE, 8, kBuf - 8 * ss + 1, false},
        {GPT_CMD_WRITE, 1, 0xffffffffu, false},
        {GPT_CMD_WRITE, 0x00100000u, 0xfffff000u, false},
        {GPT_CMD_WRITE, 0xffffffffu, 0, false},
        {GPT_CMD_WRITE, 0, kBuf + 1, false},
    };
    const auto pattern_a = pattern_sectors(layout_.a_first, layout_.a_len, ss);
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "cmd 0x" << r.cmd << " n 0x" << r.n << " off 0x" << r.off);
        gptl::test::clear_logs();
        const bool rd = r.cmd == GPT_CMD_READ;
        const uint32_t start = 2;
        std::vector<uint8_t> data;
        if (!rd && r.ok) {
            // Unlike every byte the sectors hold.
            data = pattern_sectors(layout_.a_first + start, r.n, ss);
            for (uint8_t &b : data) b ^= 0x3c;
            memcpy(buf() + r.off, data.data(), data.size());
        }
        const uint64_t cmds_before = ufs_emu::command_count();
        ASSERT_TRUE(svc_fake::serve(transfer_req(r.cmd, Layout::kCtxA, start, r.n, r.off)));
        const auto s = last_sent();
        EXPECT_EQ(s.offset, 0);
        const uint32_t status = r.ok ? 0 : static_cast<uint32_t>(-22);
        const uint32_t num_bytes = r.ok && rd ? r.n * ss : 0;
        EXPECT_EQ(s.bytes, words({r.cmd, Layout::kCtxA, status, num_bytes, 20}));
        if (r.ok) {
            if (rd) {
                EXPECT_EQ(snapshot(20, 20 + size_t{r.n} * ss),
                          pattern_sectors(layout_.a_first + start, r.n, ss));
            } else {
                EXPECT_EQ(layout_.disk->read_sectors(layout_.a_first + start, r.n), data);
                layout_.disk->write_sectors(layout_.a_first, pattern_a);
            }
            continue;
        }
        EXPECT_TRUE(logs_equal(
            cat({request_head(r.cmd),
                 {cmd_line(r.cmd, Layout::kCtxA, start, r.n),
                  line(ANDROID_LOG_ERROR,
                       strf("CMD:%d, transfer outside the shared buffer refused: start_lba: "
                            "0x%x, num_sectors: %u, data_offset: 0x%x\n",
                            r.cmd, start, r.n, r.off)),
                  status_line(r.cmd, -22)},
                 known_tail()})))
            << "no line below the service: storage was not touched";
        EXPECT_EQ(ufs_emu::command_count(), cmds_before);
        EXPECT_EQ(disk_a(), pattern_a);
    }
}

// The limit must hold with the sector size the transfer will use, also when
// discovery completes on the host's thread while the request is served: a
// write ending 8 bytes beyond the buffer arrives before discovery, and
// discovery runs between the limit check and the transfer's handle check
// (the hook runs it where the handle check takes the registry lock).
TEST_P(DispatchTest, TransferLimitHoldsWhenDiscoveryCompletesMeanwhile) {
    // Drops what SetUp discovered, so the request meets a registry in its state before discovery.
    gptl::test::reset_registry();
    // Starts at 1 so that a discovery that never finished is not taken for success, which is 0. It
    // is atomic because the host thread writes it and the test thread reads it.
    std::atomic<int32_t> discovered{1};
    // The join makes discovery complete before the handle check goes on, so the order is the same
    // in each run. It would never return if the hook ran with a lock held that gpt_init needs.
    registry_lock_hook::arm(registry_lock_hook::Point::kHandleCheck, [&] {
        std::thread host([&] { discovered = gpt_init(nullptr); });
        host.join();
    });
    // With 4096-byte sectors the offset is kBuf - 4088 and the sector ends at kBuf + 8. Measured
    // with 512 bytes it would end at kBuf - 3576 and pass, so checking with one size and moving
    // another would overrun.
    const uint32_t off = kBuf - layout_.ss + 8;
    ASSERT_TRUE(svc_fake::serve(transfer_req(GPT_CMD_WRITE, Layout::kCtxA, 0, 1, off)));
    // The hook refers to a local of this test, so it must not stay armed beyond it.
    registry_lock_hook::disarm();
    // Refused at the check, the handle is never looked at and the hook may
    // not have fired.
    if (registry_lock_hook::fired()) {
        EXPECT_EQ(discovered, 0);
    }
    EXPECT_EQ(last_sent().bytes,
              words({GPT_CMD_WRITE, Layout::kCtxA, static_cast<uint32_t>(-22), 0, 20}));
    // After discovery the handle is a valid one, so the disk itself is compared to show that the
    // write did not go through.
    EXPECT_EQ(disk_a(), pattern_sectors(layout_.a_first, layout_.a_len, layout_.ss));
}

// The transfer runs with the sector size the limit was checked with: a
// change between the two (the hook, at the handle check) refuses the
// request instead of moving count x the new size. A read of the most
// sectors of the boot device's size would overrun the buffer eightfold at
// 4096 bytes, and return other bytes than asked for at 512.
TEST_P(DispatchTest, TransferIsRefusedWhenTheSectorSizeChangesAfterTheCheck) {
    // The count is the most that fits at the device's own sector size, so the limit check passes
    // and the request reaches the handle check, where the size changes.
    const uint32_t ss = layout_.ss, other = ufs() ? 512 : 4096, n = layout_.max_read();
    for (uint32_t cmd : {GPT_CMD_READ, GPT_CMD_WRITE}) {
        SCOPED_TRACE(::testing::Message() << "cmd 0x" << std::hex << cmd);
        const auto before = snapshot();
        const uint64_t cmds_before = ufs_emu::command_count();
        registry_lock_hook::arm(registry_lock_hook::Point::kHandleCheck,
                                [other] { gpt.sector_size = other; });
        ASSERT_TRUE(svc_fake::serve(transfer_req(cmd, Layout::kCtxA, 0, n, 20)));
        registry_lock_hook::disarm();
        // Restored ahead of the assertions, since a failing ASSERT leaves the test at once, and
        // the next command needs the true size again.
        gpt.sector_size = ss;
        // Here the hook must have fired. Otherwise the size never changed during the request and
        // the refusal would prove nothing about it.
        ASSERT_TRUE(registry_lock_hook::fired());
        EXPECT_EQ(last_sent().bytes,
                  words({cmd, Layout::kCtxA, static_cast<uint32_t>(-22), 0, 20}));
        // The request's words end at 24; nothing behind them was written.
        EXPECT_EQ(snapshot(24), std::vector<uint8_t>(before.begin() + 24, before.end()));
        EXPECT_EQ(ufs_emu::command_count(), cmds_before);
        EXPECT_EQ(disk_a(), pattern_sectors(layout_.a_first, layout_.a_len, ss));
    }
}

// Once the handle is resolved, the request keeps the sector size it was
// resolved with: a change after the handle check (a discovery run again)
// neither moves the read's offset nor its length.
TEST_P(DispatchTest, TransferKeepsTheSectorSizeItResolvedWithTheHandle) {
    // Both values matter: with 512 in place of 4096, the read would start at byte 1536 instead of
    // 12288 and move 4096 bytes instead of 32768.
    const uint32_t ss = layout_.ss, other = ufs() ? 512 : 4096, n = 8, start = 3;
    // This hook point comes after the handle check, in contrast to the test above, so the same
    // change must now go unnoticed and the request succeed.
    registry_lock_hook::arm(registry_lock_hook::Point::kTransfer,
                            [other] { gpt.sector_size = other; });
    ASSERT_TRUE(svc_fake::serve(transfer_req(GPT_CMD_READ, Layout::kCtxA, start, n)));
    registry_lock_hook::disarm();
    gpt.sector_size = ss;
    ASSERT_TRUE(registry_lock_hook::fired());
    EXPECT_EQ(last_sent().bytes, words({GPT_CMD_READ, Layout::kCtxA, 0, n * ss, 20}));
    EXPECT_EQ(snapshot(20, 20 + n * ss), pattern_sectors(layout_.a_first + start, n, ss));
    EXPECT_EQ(snapshot(20 + n * ss, 20 + n * ss + 64), std::vector<uint8_t>(64, 0xa5));
}

// So does the device type, which picks the transport: a change after the
// handle check leaves the read on the path of the type it was resolved with
// (every line of it, the transport's own included, as without the change).
TEST_P(DispatchTest, TransferKeepsTheDeviceTypeItResolvedWithTheHandle) {
    const uint32_t ss = layout_.ss, n = 8, start = 3;
    const int32_t type = gpt.dev_type, other = ufs() ? GPT_DEV_EMMC : GPT_DEV_UFS;
    // One request is served twice. The first run, with nothing changed, supplies the log that the
    // second must repeat line by line.
    const auto req = transfer_req(GPT_CMD_READ, Layout::kCtxA, start, n);
    gptl::test::clear_logs();
    ASSERT_TRUE(svc_fake::serve(req));
    const auto unchanged = logs();

    gptl::test::clear_logs();
    registry_lock_hook::arm(registry_lock_hook::Point::kTransfer,
                            [other] { gpt.dev_type = other; });
    ASSERT_TRUE(svc_fake::serve(req));
    registry_lock_hook::disarm();
    // Put back before the checks, so that a failing one does not leave the wrong type for what
    // follows.
    gpt.dev_type = type;
    ASSERT_TRUE(registry_lock_hook::fired());
    // Both runs leave the same bytes in the buffer, so it is the log that tells which transport
    // was used.
    EXPECT_TRUE(logs_equal(unchanged));
    EXPECT_EQ(last_sent().bytes, words({GPT_CMD_READ, Layout::kCtxA, 0, n * ss, 20}));
    EXPECT_EQ(snapshot(20, 20 + n * ss), pattern_sectors(layout_.a_first + start, n, ss));
}

// ---- Partition request and unsupported commands ----

TEST_P(DispatchTest, PartitionRequestGetsTheFixedAnswer) {
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {0, 0}, {0xffffffff, 0xffffffff}, {0x10, 0x7fffffff}, {1, 0x80000000}};
    for (auto [version, dev_id] : rows) {
        SCOPED_TRACE(::testing::Message() << "version " << version << " dev_id " << dev_id);
        gptl::test::clear_logs();
        ASSERT_TRUE(svc_fake::serve(words({GPT_CMD_PARTITION_REQ, version, dev_id, 0x12121212})));
        const auto s = last_sent();
        EXPECT_EQ(s.offset, 0);
        EXPECT_EQ(s.bytes, words({GPT_CMD_PARTITION_REQ, 0xffffffff, 0, 16}));
        EXPECT_TRUE(logs_equal(
            cat({request_head(GPT_CMD_PARTITION_REQ),
                 {line(ANDROID_LOG_DEBUG, strf("gpt_partition_req: version = 0x%x, dev_id = %d",
                                               version, static_cast<int32_t>(dev_id)))},
                 known_tail()})));
    }
}

TEST_P(DispatchTest, UnsupportedCommandIsAnsweredInPlace) {
    struct Row {
        uint32_t cmd;
        int32_t send_ret;
    };
    for (Row r : {Row{0, 0}, Row{0x405, 0}, Row{0x400, 0}, Row{0xffffffff, 0}, Row{0x405, -1},
                  Row{0x7, -3}}) {
        SCOPED_TRACE(::testing::Message() << "cmd 0x" << std::hex << r.cmd);
        gptl::test::clear_logs();
        ASSERT_TRUE(
            svc_fake::serve(words({r.cmd, 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x11}), r.send_ret));
        const auto s = last_sent();
        EXPECT_EQ(s.offset, 0);
        EXPECT_EQ(s.bytes, words({r.cmd, 0x12345678, static_cast<uint32_t>(-7), 0, 20}));
        EXPECT_TRUE(logs_equal(
            {line(ANDROID_LOG_DEBUG, "got the req here! ret=0"),
             line(ANDROID_LOG_DEBUG, strf("Received command id = %d", static_cast<int32_t>(r.cmd))),
             line(ANDROID_LOG_ERROR, strf("GPT command %d not supported, returning ERROR!",
                                          static_cast<int32_t>(r.cmd))),
             line(ANDROID_LOG_DEBUG,
                  strf("ioctl_continue_command finished! and return %d ", r.send_ret)),
             line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd")}));
    }
}

// ---- The loop's failure handling ----

TEST_P(DispatchTest, FailedSendIsLoggedAndTheLoopGoesOn) {
    const std::vector<std::vector<uint8_t>> reqs = {lookup_req(1, type_a()),
                                                    transfer_req(GPT_CMD_READ, Layout::kCtxA, 0, 1),
                                                    words({GPT_CMD_PARTITION_REQ, 0, 0})};
    for (const auto &req : reqs) {
        gptl::test::clear_logs();
        ASSERT_TRUE(svc_fake::serve(req, -1));
        auto got = logs_with_tag(kTag);
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(std::vector<LogLine>(got.end() - 3, got.end()), known_tail(false));
        EXPECT_EQ(gptl::test::log_count(line(ANDROID_LOG_DEBUG, "Trovix send response complete")),
                  0u);
    }
    EXPECT_EQ(svc_fake::sent().size(), 3u);
    ASSERT_TRUE(svc_fake::serve(words({GPT_CMD_PARTITION_REQ, 0, 0})));
    EXPECT_EQ(svc_fake::sent().size(), 4u);
}

TEST_P(DispatchTest, RestartsysIsRetriedUntilAReceiveFails) {
    for (int32_t end : {-1, 1, -513}) {
        SCOPED_TRACE(end);
        if (end != -1) {  // a new service for each ending value
            ASSERT_EQ(gpt_start(kId), 0);
            ASSERT_TRUE(svc_fake::wait_idle());
        }
        gptl::test::clear_logs();
        const size_t sent = svc_fake::sent().size(), recvs = svc_fake::receives().size();
        for (int i = 0; i < 5; ++i) {
            svc_fake::Step s;
            s.ret = TROVIX_ERESTARTSYS;
            svc_fake::push(s);
        }
        svc_fake::Step s;
        s.ret = end;
        svc_fake::push(s);
        ASSERT_TRUE(svc_fake::wait_ended());
        ASSERT_TRUE(wait_for_log(line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch ends! ")));
        ASSERT_EQ(gpt_close(), 0) << "joins the ended thread";
        std::vector<LogLine> expect;
        for (int i = 0; i < 5; ++i) {
            expect.push_back(
                line(ANDROID_LOG_ERROR, "Trovix_rcv_req got restartsys, resending the request\n"));
            expect.push_back(
                line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd"));
        }
        expect.push_back(
            line(ANDROID_LOG_ERROR, strf("Trovix_rcv_req failed: ret value: %d\n", end)));
        expect.push_back(line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch ends! "));
        auto got = logs_with_tag(kTag);
        ASSERT_GE(got.size(), expect.size());
        EXPECT_EQ(std::vector<LogLine>(got.begin(), got.begin() + expect.size()), expect);
        EXPECT_EQ(svc_fake::sent().size(), sent) << "nothing was received, nothing answered";
        // The first step went to the receive that was already waiting.
        EXPECT_EQ(svc_fake::receives().size(), recvs + 5);
    }
}

TEST_P(DispatchTest, NullBufferAddressDropsTheRequest) {
    svc_fake::Step s;
    s.request = words({GPT_CMD_PARTITION_REQ, 0, 0});
    s.null_buffer = true;
    svc_fake::push(s);
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_TRUE(svc_fake::sent().empty());
    EXPECT_TRUE(
        logs_equal({line(ANDROID_LOG_DEBUG, "got the req here! ret=0"),
                    line(ANDROID_LOG_ERROR, "REQ pointer is NULL, quiting now!"),
                    line(ANDROID_LOG_DEBUG, "ioctl_continue_command finished! and return 0 "),
                    line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd")}));
    // The next receive is handed what the handle shows: no buffer.
    EXPECT_EQ(svc_fake::receives().back().buf, nullptr);
    ASSERT_TRUE(svc_fake::serve(words({GPT_CMD_PARTITION_REQ, 0, 0})));
    EXPECT_EQ(svc_fake::sent().size(), 1u);
}

// ---- Each request is read once ----

// The secure side rewrites the request while it is being served; the answer
// follows the request as it was when the receive returned. The registry lock,
// held here, stops the dispatch thread inside the lookup or the transfer.
TEST_P(DispatchTest, RequestIsReadOnceWhenItArrives) {
    {
        std::unique_lock<gptl::RegistryMutex> hold(gptl::registry_mutex());
        svc_fake::Step s;
        s.request = lookup_req(2, type_a());
        svc_fake::push(s);
        ASSERT_TRUE(wait_for_log(line(ANDROID_LOG_DEBUG, "Received command id = 1025")));
        const auto other = lookup_req(1, type_b());
        memcpy(buf(), words({GPT_CMD_READ}).data(), 4);
        memcpy(buf() + 4, other.data() + 4, other.size() - 4);
    }
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_EQ(last_sent().bytes, words({GPT_CMD_INIT, 2, 0, static_cast<uint32_t>(layout_.a_len),
                                        kBuf, Layout::kCtxA, layout_.ss, 0, 0, 0, 0}));

    const uint32_t n = 2, start = 9, off = 0x4000, ss = layout_.ss;
    std::vector<uint8_t> data(n * ss, 0x5e);
    memcpy(buf() + off, data.data(), data.size());
    gptl::test::clear_logs();
    {
        std::unique_lock<gptl::RegistryMutex> hold(gptl::registry_mutex());
        svc_fake::Step s;
        s.request = transfer_req(GPT_CMD_WRITE, Layout::kCtxA, start, n, off);
        svc_fake::push(s);
        ASSERT_TRUE(wait_for_log(line(ANDROID_LOG_DEBUG, "Received command id = 1027")));
        const auto other = transfer_req(GPT_CMD_READ, Layout::kCtxB, 0, 0xffff, 0x80000);
        memcpy(buf(), other.data(), other.size());
    }
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_EQ(word(last_sent().bytes.data(), msg::kXferRspStatus), 0u);
    EXPECT_EQ(word(last_sent().bytes.data(), msg::kXferRspBytes), 0u);
    EXPECT_EQ(word(last_sent().bytes.data(), msg::kXferRspDataOffset), 20u);
    EXPECT_EQ(layout_.disk->read_sectors(layout_.a_first + start, n), data);
    EXPECT_EQ(gptl::test::log_count(status_line(GPT_CMD_WRITE, 0)), 1u);
    EXPECT_EQ(gptl::test::log_count(cmd_line(GPT_CMD_WRITE, Layout::kCtxA, start, n)), 1u);
}

// Bool() yields false and true, so each test runs once on eMMC and once on UFS, with device_name
// giving the suffix.
INSTANTIATE_TEST_SUITE_P(Devices, DispatchTest, ::testing::Bool(), device_name);

}  // namespace
