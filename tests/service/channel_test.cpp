// End to end through the stand-in secure channel: a forked process plays the
// trusted application (lookup, read, write, read) against the service on a
// sandboxed UFS or eMMC disk; then close, restart and serve again, and close
// while the dispatch thread waits or is inside a transfer.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "trovix_secure.h"

#include "child_process.h"
#include "svc_test_util.h"
#include "transfer_gate.h"

namespace {

using gptl::test::LogLine;
using namespace gptl::test;
using namespace gptl::test::svc;

// Runs the service in this process and its client in a forked child, and judges both: the child by
// its exit code, the service by its log, its return values and the disk. Each test sets up the
// disk and the service, forks the child and only then starts the listener, so the child's connect
// has to wait for it. Closing unregisters the listener and joins the dispatch thread; the
// fixture's running_ flag keeps teardown from closing a second time. The last two tests use a pipe
// and a gate on the transfer to fix the moment of the close.
constexpr uint32_t kId = 3101;
constexpr int kMs = 10000;
constexpr uint32_t kRun = 8, kStart = 3, kWriteOff = 0x1000;

// A session of the secure side, in the child. Each check that fails ends the
// child with its own exit code.
struct Peer {
    trovix_session *s = nullptr;
    uint8_t *buf = nullptr;
    int fail = 0;

    bool connect() {
        if (trovix_secure_connect(kId, kMs, &s) != 0) return false;
        buf = static_cast<uint8_t *>(trovix_secure_buffer(s));
        return trovix_secure_buffer_size(s) == kBuf;
    }
    // Sends the request and returns the answer's bytes (empty on failure).
    std::vector<uint8_t> call(const std::vector<uint8_t> &req, bool *in_buf = nullptr) {
        // The request lands on the buffer's start, so write data has to lie beyond it, as at
        // kWriteOff. The answer is copied out because it may sit in the same buffer, which the
        // next request overwrites.
        memcpy(buf, req.data(), req.size());
        const void *rsp = nullptr;
        uint32_t len = 0;
        if (trovix_secure_call(s, static_cast<uint32_t>(req.size()), kMs, &rsp, &len) != 0)
            return {};
        if (in_buf != nullptr) *in_buf = rsp == buf;
        const auto *p = static_cast<const uint8_t *>(rsp);
        return std::vector<uint8_t>(p, p + len);
    }
};

// Every byte differs from its input (0x5a becomes 0xa5), so a sector that was not written cannot
// pass for a written one.
std::vector<uint8_t> changed(std::vector<uint8_t> v) {
    for (auto &b : v) b ^= 0xff;
    return v;
}

// Lookup, read the run, write it back changed, read it again.
int full_session(const Layout &l) {
    Peer p;
    if (!p.connect()) return 10;
    const uint32_t len = static_cast<uint32_t>(l.a_len);
    if (p.call(lookup_req(2, type_a())) !=
        words({GPT_CMD_INIT, 2, 0, len, kBuf, Layout::kCtxA, l.ss, 0, 0, 0, 0}))
        return 11;
    bool in_buf = false;
    const auto data = pattern_sectors(l.a_first + kStart, kRun, l.ss);
    if (p.call(transfer_req(GPT_CMD_READ, Layout::kCtxA, kStart, kRun), &in_buf) !=
            words({GPT_CMD_READ, Layout::kCtxA, 0, kRun * l.ss, 20}) ||
        !in_buf)
        return 12;
    if (memcmp(p.buf + 20, data.data(), data.size()) != 0) return 13;
    const auto next = changed(data);
    memcpy(p.buf + kWriteOff, next.data(), next.size());
    if (p.call(transfer_req(GPT_CMD_WRITE, Layout::kCtxA, kStart, kRun, kWriteOff)) !=
        words({GPT_CMD_WRITE, Layout::kCtxA, 0, 0, 20}))
        return 14;
    // The service must leave the written data as it was. This has to be checked before the next
    // read: with 512-byte sectors that read fills the buffer from 20 up to 4116 and so runs over
    // kWriteOff, 4096.
    if (memcmp(p.buf + kWriteOff, next.data(), next.size()) != 0) return 15;
    if (p.call(transfer_req(GPT_CMD_READ, Layout::kCtxA, kStart, kRun)) !=
        words({GPT_CMD_READ, Layout::kCtxA, 0, kRun * l.ss, 20}))
        return 16;
    if (memcmp(p.buf + 20, next.data(), next.size()) != 0) return 17;
    trovix_secure_disconnect(p.s);
    return 0;
}

// After a restart: the changed run is what the disk holds.
int second_session(const Layout &l) {
    Peer p;
    if (!p.connect()) return 20;
    const auto r = p.call(lookup_req(1, type_a()));
    // The length is checked first: a failed call gives an empty vector, from which no word may be
    // read.
    if (r.size() != msg::kLookupRspLenV1 || word(r.data(), msg::kLookupStatus) != 0 ||
        word(r.data(), msg::kLookupCtx) != Layout::kCtxA)
        return 21;
    if (p.call(transfer_req(GPT_CMD_READ, Layout::kCtxA, kStart, kRun)) !=
        words({GPT_CMD_READ, Layout::kCtxA, 0, kRun * l.ss, 20}))
        return 22;
    const auto want = changed(pattern_sectors(l.a_first + kStart, kRun, l.ss));
    if (memcmp(p.buf + 20, want.data(), want.size()) != 0) return 23;
    trovix_secure_disconnect(p.s);
    return 0;
}

// How long a secure side may take for its whole session.
constexpr int kChildMs = 2 * kMs;

// Polls once a millisecond, since the lines come from another thread. The count is looked at
// before the clock, so one already reached succeeds at once.
bool wait_for_count(const LogLine &l, size_t count, int ms = kMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (gptl::test::log_count(l) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const LogLine kBeforeReceive =
    line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd");
const std::vector<LogLine> kDispatchEnd = {
    line(ANDROID_LOG_ERROR, "Trovix_rcv_req failed: ret value: -1\n"),
    line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch ends! ")};

class ChannelTest : public gptl::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip in the base class only ends that SetUp, so this one has to stop by itself.
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
        dir_ = gptl::test::image_dir() + "/trovix";
        ASSERT_TRUE(mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST);
        // Set before a child is forked, so that the child inherits it and both sides use the same
        // directory.
        setenv("TROVIX_SOCKET_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The order matters: a transfer still held at the gate would keep the dispatch thread from
        // ending and the close from joining it. The sandbox goes only after the service has been
        // closed.
        transfer_gate::release();
        if (running_) close_bounded();
        SandboxTest::TearDown();
    }
    void make_world(bool ufs) {
        layout_ = make_layout(sandbox(), ufs);
        ASSERT_EQ(gpt_init_service(), 0);
    }
    void start() {
        ASSERT_EQ(gpt_start(kId), 0);
        running_ = true;
    }
    void close() {
        running_ = false;
        EXPECT_EQ(close_bounded(), 0);
    }

    std::string dir_;
    Layout layout_;
    bool running_ = false;
};

class RoundTripTest : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, LookupReadWriteReadThenRestartAndServeAgain) {
    ASSERT_NO_FATAL_FAILURE(make_world(GetParam()));
    auto image = layout_.disk->read(0, layout_.disk->size_bytes());
    const uint32_t ss = layout_.ss;
    const auto run = changed(pattern_sectors(layout_.a_first + kStart, kRun, ss));
    std::copy(run.begin(), run.end(), image.begin() + (layout_.a_first + kStart) * ss);

    const Layout l = layout_;
    gptl::test::FdLeakGuard fds;
    auto peer = ChildProcess::run([l] { return full_session(l); });
    start();
    EXPECT_EQ(peer.wait(kChildMs), 0) << "the secure side's failing step";
    close();
    EXPECT_TRUE(gptl::test::logs_contain(kDispatchEnd));
    layout_.disk->flush();
    EXPECT_TRUE(layout_.disk->read_image(0, image.size()) == image)
        << "the image holds the changed run and nothing else changed";

    gptl::test::clear_logs();
    auto again = ChildProcess::run([l] { return second_session(l); });
    start();
    EXPECT_EQ(again.wait(kChildMs), 0) << "the secure side's failing step";
    close();
    EXPECT_TRUE(
        gptl::test::logs_contain({line(ANDROID_LOG_DEBUG, "Entering gpt_start!"),
                                  line(ANDROID_LOG_DEBUG, "GPT_SERVICE Dispatch starts! "),
                                  line(ANDROID_LOG_DEBUG, "Received command id = 1026"),
                                  line(ANDROID_LOG_DEBUG, "pthread_join call is done! return 0")}));
    EXPECT_TRUE(fds.check()) << "two start/close cycles leave no descriptor behind";
}

INSTANTIATE_TEST_SUITE_P(Devices, RoundTripTest, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Ufs" : "Emmc"; });

// A pipe that the parent and the child use to say "ready" and "go on".
struct Signal {
    gptl::UniqueFd in, out;
    Signal() {
        int fd[2];
        if (pipe(fd) != 0) return;
        in.reset(fd[0]);
        out.reset(fd[1]);
    }
    void send() { (void)!write(out.get(), "x", 1); }
    bool wait(int ms = kMs) {
        pollfd p{in.get(), POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(in.get(), &c, 1) == 1;
    }
};

TEST_F(ChannelTest, CloseWhileTheThreadWaitsWithASessionConnected) {
    ASSERT_NO_FATAL_FAILURE(make_world(false));
    Signal ready, done;
    auto peer = ChildProcess::run([&] {
        Peer p;
        if (!p.connect()) return 30;
        if (p.call(words({GPT_CMD_PARTITION_REQ, 0, 0})) !=
            words({GPT_CMD_PARTITION_REQ, 0xffffffff, 0, 16}))
            return 31;
        ready.send();
        if (!done.wait()) return 32;
        // The listener is gone: no request reaches it any more.
        const void *rsp;
        uint32_t len;
        const int r = trovix_secure_call(p.s, 12, kMs, &rsp, &len);
        return r == -ECONNRESET ? 0 : 33;
    });
    start();
    ASSERT_TRUE(ready.wait());
    ASSERT_TRUE(wait_for_count(kBeforeReceive, 2)) << "the thread waits in its next receive";
    gptl::test::clear_logs();
    close();
    done.send();
    EXPECT_EQ(peer.wait(kChildMs), 0);
    auto got = gptl::test::logs_with_tag(kTag);
    EXPECT_TRUE(
        interleaves(got,
                    {line(ANDROID_LOG_DEBUG, "unregister a service: g_gpthandle "),
                     line(ANDROID_LOG_DEBUG, "unregistering gpt service to Trovix is done!"),
                     line(ANDROID_LOG_DEBUG, "begin to call pthread_join!"),
                     line(ANDROID_LOG_DEBUG, "pthread_join call is done! return 0")},
                    kDispatchEnd));
}

// The write's transfer is held in the middle while gpt_close unregisters;
// it completes, its answer cannot go out, and the thread is joined.
TEST_F(ChannelTest, CloseDuringAWriteLetsTheTransferFinish) {
    ASSERT_NO_FATAL_FAILURE(make_world(true));
    const uint32_t ss = layout_.ss;
    const auto data = changed(pattern_sectors(layout_.a_first + kStart, kRun, ss));
    auto peer = ChildProcess::run([&] {
        Peer p;
        if (!p.connect()) return 40;
        memcpy(p.buf + kWriteOff, data.data(), data.size());
        const auto req = transfer_req(GPT_CMD_WRITE, Layout::kCtxA, kStart, kRun, kWriteOff);
        memcpy(p.buf, req.data(), req.size());
        const void *rsp;
        uint32_t len;
        const int r =
            trovix_secure_call(p.s, static_cast<uint32_t>(req.size()), 3 * kMs, &rsp, &len);
        return r == -ECONNRESET ? 0 : 41;
    });
    transfer_gate::arm();
    start();
    ASSERT_TRUE(transfer_gate::wait_entered());
    auto closer = std::async(std::launch::async, [] { return gpt_close(); });
    running_ = false;
    EXPECT_TRUE(
        wait_for_count(line(ANDROID_LOG_DEBUG, "unregistering gpt service to Trovix is done!"), 1));
    EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "gpt_close returned while the thread was inside its transfer";
    transfer_gate::release();
    ASSERT_EQ(closer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(closer.get(), 0);
    EXPECT_EQ(peer.wait(kChildMs), 0);
    EXPECT_EQ(layout_.disk->read_sectors(layout_.a_first + kStart, kRun), data);
    EXPECT_TRUE(gptl::test::logs_contain(
        {line(ANDROID_LOG_DEBUG, "unregister a service: g_gpthandle "),
         line(ANDROID_LOG_DEBUG, "CMD:1027, status:0\n"),
         line(ANDROID_LOG_ERROR, "Trovix send response failed!"),
         line(ANDROID_LOG_DEBUG, "ioctl_continue_command finished! and return 0 "), kDispatchEnd[0],
         kDispatchEnd[1], line(ANDROID_LOG_DEBUG, "pthread_join call is done! return 0")}));
}

}  // namespace
