// gpt_start and gpt_close against a scripted channel: every registration and
// unregistration answer, a failed thread creation, a second start, and a
// close while the dispatch thread waits or serves.
#include <future>

#include "fake_trovix.h"
#include "service/service.h"
#include "svc_test_util.h"
#include "transfer_gate.h"
#include "ufs_emu.h"

namespace {

using gptl::test::LogLine;
using gptl::test::logs_equal;
using gptl::test::logs_with_tag;
using namespace gptl::test;
using namespace gptl::test::svc;

constexpr uint32_t kId = 42;

const std::vector<LogLine> kStartOk = {
    line(ANDROID_LOG_DEBUG, "Entering gpt_start!"),
    line(ANDROID_LOG_DEBUG, "registering gpt service to Trovix is done!"),
    line(ANDROID_LOG_DEBUG, "begin to create a thread!"),
    line(ANDROID_LOG_DEBUG, "Creating a pthread in gpt_start is done! return 0")};
const std::vector<LogLine> kDispatchStart = {
    line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch starts! "),
    line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd")};
const std::vector<LogLine> kDispatchEnd = {
    line(ANDROID_LOG_ERROR, "Trovix_rcv_req failed: ret value: -1\n"),
    line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch ends! ")};
const LogLine kRefused =
    line(ANDROID_LOG_ERROR, "Error: gpt_start refused, the gpt service is already running!");

// What a successful gpt_close logs. The number in the last line is the unregistration's result,
// not that of pthread_join: with an answer of 7 it reads "return 7". The same four lines appear
// when there is no thread to join.
std::vector<LogLine> close_ok(int32_t ret) {
    return {line(ANDROID_LOG_DEBUG, "unregister a service: g_gpthandle "),
            line(ANDROID_LOG_DEBUG, "unregistering gpt service to Trovix is done!"),
            line(ANDROID_LOG_DEBUG, "begin to call pthread_join!"),
            line(ANDROID_LOG_DEBUG, strf("pthread_join call is done! return %d", ret))};
}

const std::vector<uint8_t> kPartitionReq = words({GPT_CMD_PARTITION_REQ, 1, 2});
const std::vector<uint8_t> kPartitionRsp = words({GPT_CMD_PARTITION_REQ, 0xffffffff, 0, 16});

// Each case starts with a fresh channel, an empty log and a reset registry. The channel's reset
// frees the old buffer, so the previous case must have ended its dispatch thread; the close in
// TearDown sees to that.
class EntryPointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        svc_fake::reset();
        gptl::test::clear_logs();
        gptl::test::reset_registry();
    }
    void TearDown() override {
        // Leaves no service behind for the next case in this process.
        svc_fake::set_unregister_ret(0);
        // The answer is set to 0 first because a -1 left by the case would make gpt_close return
        // with the thread still running. A case that started nothing can be closed too.
        close_bounded();
        // A receive that gives up returns -1, just as one after an unregistration does, so the
        // thread ends the same way and only this flag tells the two apart.
        EXPECT_FALSE(svc_fake::timed_out()) << "a receive waited in vain";
    }
};

// What the registration and the unregistration return in one run. Neither may be -1, nor may reg
// be -2, as those answers take other paths with cases of their own.
struct Answers {
    int32_t reg, unreg;
};
class RegisteredTest : public EntryPointTest, public ::testing::WithParamInterface<Answers> {};

// Any registration result but -1 and -2 counts as registered; gpt_close
// returns whatever the unregistration said, after the thread's end.
TEST_P(RegisteredTest, StartsServesAndCloses) {
    const Answers a = GetParam();
    svc_fake::set_register_ret(a.reg);
    svc_fake::set_unregister_ret(a.unreg);
    ASSERT_EQ(gpt_start(kId), 0);
    // gpt_start may return before the new thread has reached its receive; without this wait the
    // list of receives below could still be empty.
    ASSERT_TRUE(svc_fake::wait_idle());

    auto regs = svc_fake::registrations();
    ASSERT_EQ(regs.size(), 1u);
    // The library must pass the address of its own global: the channel stores its handle through
    // that pointer, which the check of g_gpthandle below relies on.
    EXPECT_EQ(regs[0].where, &gptl::g_gpthandle);
    EXPECT_EQ(regs[0].listener_id, kId);
    EXPECT_EQ(regs[0].buf_size, 0x81000u);
    EXPECT_EQ(regs[0].flags, 0u);
    auto threads = svc_fake::dispatch_threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_TRUE(threads[0].default_attr);
    EXPECT_EQ(threads[0].arg, nullptr);
    EXPECT_EQ(gptl::g_gpthandle, svc_fake::handle());
    auto recvs = svc_fake::receives();
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].handle, svc_fake::handle());
    EXPECT_EQ(recvs[0].buf, svc_fake::buffer());
    EXPECT_EQ(recvs[0].len, 0x81000u);

    ASSERT_TRUE(svc_fake::serve(kPartitionReq));
    ASSERT_EQ(svc_fake::sent().size(), 1u);
    EXPECT_EQ(svc_fake::sent()[0].bytes, kPartitionRsp);
    // By now the thread is back in a receive, so its lines about the request are written and the
    // log below holds only the close.
    gptl::test::clear_logs();

    EXPECT_EQ(close_bounded(), a.unreg);
    // A wait of 0 ms only looks at the state: the end must already have happened by the time
    // gpt_close returned.
    EXPECT_TRUE(svc_fake::wait_ended(0)) << "the thread ended on its failing receive";
    EXPECT_EQ(svc_fake::unregistrations(), std::vector<const trovix_handle *>{svc_fake::handle()});
    auto got = logs_with_tag(kTag);
    // Two threads write here, so only the order within each list is fixed. The thread's end may
    // fall between any of the close's lines after the unregistration, but not after the last.
    EXPECT_TRUE(interleaves(got, close_ok(a.unreg), kDispatchEnd));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), close_ok(a.unreg).back()) << "the join waits for the thread's end";
}

INSTANTIATE_TEST_SUITE_P(Results, RegisteredTest,
                         ::testing::Values(Answers{0, 0}, Answers{5, 7}, Answers{-3, -5}),
                         [](const auto &i) {
                             // A test name cannot hold a minus sign, so it is spelled out:
                             // Answers{-3, -5} gives "Registerminus3Unregisterminus5".
                             auto n = [](int32_t v) {
                                 return (v < 0 ? "minus" : "") + std::to_string(v < 0 ? -v : v);
                             };
                             return "Register" + n(i.param.reg) + "Unregister" + n(i.param.unreg);
                         });

TEST_F(EntryPointTest, StartLogsAroundTheThreadsFirstLines) {
    ASSERT_EQ(gpt_start(kId), 0);
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_TRUE(interleaves(logs_with_tag(kTag), kStartOk, kDispatchStart));
}

TEST_F(EntryPointTest, RegistrationDeclinedReportsSuccessWithoutThread) {
    // The global may still hold a handle from an earlier case in this process, so the check is for
    // no change and not for null.
    trovix_handle *before = gptl::g_gpthandle;
    svc_fake::set_register_ret(-2);
    EXPECT_EQ(gpt_start(kId), 0);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!")}, kTag));
    EXPECT_TRUE(svc_fake::dispatch_threads().empty());
    EXPECT_TRUE(svc_fake::receives().empty());
    EXPECT_EQ(gptl::g_gpthandle, before);

    gptl::test::clear_logs();
    svc_fake::set_unregister_ret(3);
    EXPECT_EQ(gpt_close(), 3);
    EXPECT_EQ(svc_fake::unregistrations(), std::vector<const trovix_handle *>{before});
    EXPECT_TRUE(logs_equal(close_ok(3), kTag)) << "nothing to join";
}

TEST_F(EntryPointTest, RegistrationFailureLeavesTheStateAsItWas) {
    svc_fake::set_register_ret(-1);
    EXPECT_EQ(gpt_start(kId), -1);
    EXPECT_TRUE(
        logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"),
                    line(ANDROID_LOG_ERROR, "Error: gpt_start ioctl failed! with ret = -1")},
                   kTag));
    EXPECT_TRUE(svc_fake::dispatch_threads().empty());
    EXPECT_TRUE(svc_fake::unregistrations().empty());

    // Not counted as a service: the next start registers and runs.
    gptl::test::clear_logs();
    svc_fake::set_register_ret(0);
    ASSERT_EQ(gpt_start(kId), 0);
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_TRUE(interleaves(logs_with_tag(kTag), kStartOk, kDispatchStart));
    EXPECT_EQ(svc_fake::registrations().size(), 2u);
}

TEST_F(EntryPointTest, ThreadCreationFailureKeepsTheListenerRegistered) {
    svc_fake::fail_next_thread_create();
    EXPECT_EQ(gpt_start(kId), -1);
    EXPECT_TRUE(
        logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"),
                    line(ANDROID_LOG_DEBUG, "registering gpt service to Trovix is done!"),
                    line(ANDROID_LOG_DEBUG, "begin to create a thread!"),
                    line(ANDROID_LOG_ERROR, "Error: Creating a pthread in gpt_start is failed!")},
                   kTag));
    EXPECT_EQ(svc_fake::dispatch_threads().size(), 1u);
    EXPECT_TRUE(svc_fake::unregistrations().empty());
    EXPECT_TRUE(svc_fake::receives().empty());

    // Still registered: a second start is refused without registering again.
    gptl::test::clear_logs();
    EXPECT_EQ(gpt_start(kId), -1);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"), kRefused}, kTag));
    EXPECT_EQ(svc_fake::registrations().size(), 1u);

    // Close unregisters and joins nothing; then the service can start anew.
    gptl::test::clear_logs();
    EXPECT_EQ(gpt_close(), 0);
    EXPECT_TRUE(logs_equal(close_ok(0), kTag));
    EXPECT_EQ(svc_fake::unregistrations().size(), 1u);
    ASSERT_EQ(gpt_start(kId), 0);
    EXPECT_TRUE(svc_fake::serve(kPartitionReq));
    EXPECT_EQ(svc_fake::sent().size(), 1u);
}

TEST_F(EntryPointTest, UnregistrationFailureLeavesTheServiceRunning) {
    ASSERT_EQ(gpt_start(kId), 0);
    ASSERT_TRUE(svc_fake::wait_idle());
    gptl::test::clear_logs();
    // With -1 the channel keeps the listener, so the thread's receive goes on waiting. gpt_close
    // has to return before the join, which would otherwise block on a thread that has no reason to
    // end.
    svc_fake::set_unregister_ret(-1);
    EXPECT_EQ(close_bounded(), -1);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "unregister a service: g_gpthandle "),
                            line(ANDROID_LOG_ERROR, "Error: gpt_close ioctl failed!")},
                           kTag));
    EXPECT_FALSE(svc_fake::wait_ended(50));
    ASSERT_TRUE(svc_fake::serve(kPartitionReq));
    ASSERT_EQ(svc_fake::sent().size(), 1u);
    EXPECT_EQ(svc_fake::sent()[0].bytes, kPartitionRsp);
    // Still registered, so still refused.
    EXPECT_EQ(gpt_start(kId), -1);

    svc_fake::set_unregister_ret(0);
    // The failed close must have left the service marked as running, or this second attempt would
    // return without joining the thread.
    EXPECT_EQ(close_bounded(), 0);
    EXPECT_TRUE(svc_fake::wait_ended(0));
}

TEST_F(EntryPointTest, CloseWithoutStartUnregistersTheHandleAsItIs) {
    trovix_handle *h = gptl::g_gpthandle;  // null unless an earlier case in this process set it
    svc_fake::set_unregister_ret(0);
    EXPECT_EQ(gpt_close(), 0);
    // The channel only records the pointer and does not follow it, so a null or leftover handle
    // can be passed here.
    EXPECT_EQ(svc_fake::unregistrations(), std::vector<const trovix_handle *>{h});
    EXPECT_TRUE(logs_equal(close_ok(0), kTag));
}

// One service per process: a second start neither registers nor replaces
// the thread, also after the thread ended on its own but before the join.
TEST_F(EntryPointTest, SecondStartIsRefusedUntilClosed) {
    ASSERT_EQ(gpt_start(kId), 0);
    ASSERT_TRUE(svc_fake::wait_idle());
    const pthread_t thread = gptl::g_dispatch_thread;
    gptl::test::clear_logs();

    EXPECT_EQ(gpt_start(kId + 1), -1);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"), kRefused}, kTag));
    EXPECT_EQ(svc_fake::registrations().size(), 1u);
    EXPECT_EQ(svc_fake::dispatch_threads().size(), 1u);
    EXPECT_TRUE(pthread_equal(thread, gptl::g_dispatch_thread));
    EXPECT_EQ(gptl::g_gpthandle, svc_fake::handle());
    ASSERT_TRUE(svc_fake::serve(kPartitionReq));
    EXPECT_EQ(svc_fake::sent().size(), 1u) << "the running service still serves";

    // The thread ends by itself; it still awaits its join.
    svc_fake::Step end;
    end.ret = -1;
    svc_fake::push(end);
    // Waits for the log line and not for wait_ended, which turns true inside the receive, before
    // the thread has logged its end; those late lines would land after clear_logs and spoil the
    // comparison.
    ASSERT_TRUE(wait_for_log(kDispatchEnd[1]));
    gptl::test::clear_logs();
    EXPECT_EQ(gpt_start(kId), -1);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"), kRefused}, kTag));

    EXPECT_EQ(close_bounded(), 0);
    gptl::test::clear_logs();
    ASSERT_EQ(gpt_start(kId), 0) << "after the close a start registers again";
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_TRUE(interleaves(logs_with_tag(kTag), kStartOk, kDispatchStart));
    // Refused starts did not reach the channel, so only the first start and this one count.
    EXPECT_EQ(svc_fake::registrations().size(), 2u);
    EXPECT_EQ(svc_fake::dispatch_threads().size(), 2u);
    ASSERT_TRUE(svc_fake::serve(kPartitionReq));
    EXPECT_EQ(svc_fake::sent().size(), 2u);
}

// gpt_init_service reports discovery's result, at error priority either way.
class InitServiceTest : public gptl::test::SandboxTest {};

TEST_F(InitServiceTest, ReportsDiscoverysResult) {
    make_layout(sandbox(), true);
    EXPECT_EQ(gpt_init_service(), 0);
    EXPECT_TRUE(logs_equal({line(ANDROID_LOG_DEBUG, "gpt_init_service coming"),
                            line(ANDROID_LOG_ERROR, "gpt_init succeeded! with ret = 0")},
                           kTag));
}

TEST_F(InitServiceTest, ReportsAFailedDiscovery) {
    // A UFS disk in sysfs whose nodes are missing: its header cannot be read
    // through bsg nor through the block device (ENOENT).
    sandbox().boot_ufs();
    sandbox().sys_block("sda");
    const int32_t ret = gpt_init_service();
    EXPECT_EQ(ret, ENOENT);
    EXPECT_TRUE(
        logs_equal({line(ANDROID_LOG_DEBUG, "gpt_init_service coming"),
                    line(ANDROID_LOG_ERROR, strf("Error: gpt_init failed! with ret = %d", ret))},
                   kTag));
}

// gpt_close while the thread is inside the storage transfer of a write: the
// transfer completes, the answer fails to go out, the next receive fails
// and the join returns.
class CloseDuringRequestTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip in the parent's SetUp returns only from that function, so it has to be checked
        // here, before the rest of the setup runs.
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
        svc_fake::reset();
        layout_ = make_layout(sandbox(), true);
        ASSERT_EQ(gpt_init_service(), 0);
        ASSERT_EQ(gpt_start(kId), 0);
        ASSERT_TRUE(svc_fake::wait_idle());
    }
    void TearDown() override {
        // The gate comes first: with the thread held in its transfer, the join inside the close
        // could not return.
        transfer_gate::release();
        svc_fake::set_unregister_ret(0);
        if (!IsSkipped()) close_bounded();
        // The sandbox goes last because the thread may use its disk until it has been joined.
        SandboxTest::TearDown();
    }
    Layout layout_;
};

TEST_F(CloseDuringRequestTest, TransferFinishesAndThreadIsJoined) {
    const uint32_t n = 8, start = 5, off = 0x3000;
    std::vector<uint8_t> data(n * layout_.ss);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    memcpy(svc_fake::buffer() + off, data.data(), data.size());
    gptl::test::clear_logs();

    transfer_gate::arm();
    svc_fake::Step s;
    s.request = transfer_req(GPT_CMD_WRITE, Layout::kCtxA, start, n, off);
    svc_fake::push(s);
    ASSERT_TRUE(transfer_gate::wait_entered());
    auto closer = std::async(std::launch::async, [] { return gpt_close(); });
    ASSERT_TRUE(svc_fake::wait_unregistered());
    EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "gpt_close returned while the thread was still inside its transfer";
    transfer_gate::release();
    ASSERT_EQ(closer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(closer.get(), 0);

    EXPECT_EQ(layout_.disk->read_sectors(layout_.a_first + start, n), data);
    auto sent = svc_fake::sent();
    ASSERT_EQ(sent.size(), 1u) << "the answer was still attempted";
    EXPECT_EQ(sent[0].offset, 0);
    EXPECT_EQ(sent[0].bytes, words({GPT_CMD_WRITE, Layout::kCtxA, 0, 0, 20}));
    std::vector<LogLine> dispatch = cat(
        {request_head(GPT_CMD_WRITE),
         {line(ANDROID_LOG_DEBUG, strf("CMD:%d, ctx_id: 0x%x, start_lba: 0x%x, num_sectors: %d\n",
                                       GPT_CMD_WRITE, Layout::kCtxA, start, n)),
          line(ANDROID_LOG_DEBUG, strf("CMD:%d, status:%d\n", GPT_CMD_WRITE, 0))},
         known_tail(false),
         kDispatchEnd});
    auto got = logs_with_tag(kTag);
    EXPECT_TRUE(interleaves(got, close_ok(0), dispatch));
    // The close began before the transfer's end.
    auto pos = [&](const LogLine &l) { return std::find(got.begin(), got.end(), l) - got.begin(); };
    EXPECT_LT(pos(close_ok(0)[1]), pos(dispatch[3]));
}

// The join runs outside the entry points' lock: while it waits for a thread
// still inside its transfer, a start is refused at once and a second close
// returns without joining; once the join is over a start runs anew.
TEST_F(CloseDuringRequestTest, StartAndCloseDuringTheJoinDoNotWaitForIt) {
    transfer_gate::arm();
    svc_fake::Step s;
    s.request = transfer_req(GPT_CMD_WRITE, Layout::kCtxA, 0, 1, 0x1000);
    svc_fake::push(s);
    ASSERT_TRUE(transfer_gate::wait_entered());
    auto closer = std::async(std::launch::async, [] { return gpt_close(); });
    ASSERT_TRUE(wait_for_log(line(ANDROID_LOG_DEBUG, "begin to call pthread_join!")));

    // Each call gets a few seconds; one that waits for the join fails the
    // case, and the gate is opened so that it can still return.
    auto prompt = [](std::future<int32_t> &f, const char *what) {
        const bool ready = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!ready) transfer_gate::release();
        EXPECT_TRUE(ready) << what << " waited for the join";
        return ready;
    };
    auto starter = std::async(std::launch::async, [] { return gpt_start(kId); });
    bool joining = prompt(starter, "gpt_start");
    EXPECT_EQ(starter.get(), -1);
    EXPECT_EQ(
        gptl::test::log_count(line(
            ANDROID_LOG_ERROR, "Error: gpt_start refused, the gpt service is still being closed!")),
        1u);
    EXPECT_EQ(svc_fake::registrations().size(), 1u);

    auto second = std::async(std::launch::async, [] { return gpt_close(); });
    joining = prompt(second, "a second gpt_close") && joining;
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(svc_fake::unregistrations().size(), 2u);
    if (joining) {
        EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "the first close returned before its thread ended";
    }

    transfer_gate::release();
    ASSERT_EQ(closer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(closer.get(), 0);
    ASSERT_EQ(gpt_start(kId), 0);
    ASSERT_TRUE(svc_fake::wait_idle());
    EXPECT_EQ(svc_fake::dispatch_threads().size(), 2u);
}

}  // namespace
