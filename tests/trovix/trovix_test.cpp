// The stand-in channel's own behaviour, as the listener relies on it: each
// test runs in a private channel directory, with the secure side in a forked
// process or, where only the listener's state matters, a session in this one.

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TrovixAPI.h"
#include "trovix_secure.h"
#include <gtest/gtest.h>

#include "child_process.h"
#include "trovix_test_util.h"
#include "util/util.h"

namespace {

using gptl::test::ChildProcess;
using gptl::test::make_socket_dir;
using gptl::test::remove_socket_dir;
using gptl::test::thread_state;

constexpr uint32_t kId = 4711;
constexpr uint32_t kSize = 0x81000;
constexpr int kTimeoutMs = 10000;

uint32_t word(const void *base, size_t off) {
    uint32_t v;
    memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof v);
    return v;
}

void put_word(void *base, size_t off, uint32_t v) {
    memcpy(static_cast<unsigned char *>(base) + off, &v, sizeof v);
}

int count_fds() {
    int n = 0;
    const gptl::UniqueDir d(opendir("/proc/self/fd"));
    if (!d.ok()) return -1;
    while (const dirent *e = readdir(d.get()))
        if (e->d_name[0] != '.') ++n;
    return n - 1;  // the directory's own descriptor
}

// A child process (ChildProcess::run) plays the secure side; its exit status
// is 0 when all its checks held, otherwise the number of the failing one.

// A receive on its own thread, so that a test never hangs on it: a result
// that does not come in time fails the test and is forced by unregistering.
class AsyncReceive {
  public:
    explicit AsyncReceive(trovix_handle *h) : h_(h), future_(result_.get_future()) {
        thread_ = std::thread([this] {
            tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
            result_.set_value(Trovix_receive_req(h_, h_->shared_buf, kSize));
        });
    }
    ~AsyncReceive() {
        if (thread_.joinable()) get();
    }

    int32_t get() {
        const auto limit = std::chrono::milliseconds(kTimeoutMs);
        if (future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "receive did not return in time";
            Trovix_unregister_listener(h_);
            if (future_.wait_for(limit) != std::future_status::ready) {
                fprintf(stderr, "receive stays blocked after unregistration\n");
                abort();
            }
        }
        const int32_t r = future_.get();
        thread_.join();
        return r;
    }

    // Returns once the receive sleeps in the kernel, so that what follows
    // hits a waiting receive rather than one still on its way.
    void wait_blocked() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (tid_.load() == 0 || thread_state(tid_.load()) != 'S') {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "receive never blocked";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    pthread_t native() { return thread_.native_handle(); }
    bool ready() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  private:
    trovix_handle *h_;
    std::promise<int32_t> result_;
    std::future<int32_t> future_;
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

class TrovixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_socket_dir("trovix");
        ASSERT_FALSE(dir_.empty()) << strerror(errno);
    }

    void TearDown() override {
        for (trovix_handle *h : registered_) Trovix_unregister_listener(h);
        remove_socket_dir(dir_);
    }

    trovix_handle *register_listener(uint32_t id = kId) {
        trovix_handle *h = nullptr;
        EXPECT_EQ(Trovix_register_listener(&h, id, kSize, 0), 0);
        if (h != nullptr) registered_.push_back(h);
        return h;
    }

    // A session that the listener has taken: its receive accepts sessions,
    // and the interruption ends that receive at once.
    trovix_session *accepted_session(trovix_handle *h) {
        AsyncReceive rx(h);
        trovix_session *s = nullptr;
        EXPECT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
        if (s != nullptr) {
            EXPECT_EQ(trovix_secure_interrupt(s), 0);
        }
        EXPECT_EQ(rx.get(), TROVIX_ERESTARTSYS);
        return s;
    }

    std::string dir_;
    std::vector<trovix_handle *> registered_;
};

TEST_F(TrovixTest, RoundTripsWithAnotherProcess) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->shared_buf, nullptr);
    auto *buf = static_cast<unsigned char *>(h->shared_buf);

    auto child = ChildProcess::run([] {
        trovix_session *s = nullptr;
        if (trovix_secure_connect(kId, kTimeoutMs, &s) != 0) return 1;
        if (trovix_secure_buffer_size(s) != kSize) return 2;
        auto *sb = static_cast<unsigned char *>(trovix_secure_buffer(s));
        put_word(sb, 0, 0x402);
        put_word(sb, 4, 0x10005);
        sb[kSize - 1] = 0x5a;  // the listener must see the whole buffer
        const void *rsp = nullptr;
        uint32_t len = 0;
        if (trovix_secure_call(s, 24, kTimeoutMs, &rsp, &len) != 0) return 3;
        // Answered in place: the response is at the start, the data behind it.
        if (rsp != sb || len != 20) return 4;
        if (word(sb, 8) != 0 || word(sb, 12) != 32768 || word(sb, 16) != 20) return 5;
        for (uint32_t i = 0; i < 32768; ++i)
            if (sb[20 + i] != static_cast<unsigned char>(i * 7)) return 6;

        // Answered from the listener's own memory: exactly those bytes, and
        // the buffer stays as this side left it.
        memset(sb, 0xcc, 64);
        put_word(sb, 0, 0x401);
        if (trovix_secure_call(s, 28, kTimeoutMs, &rsp, &len) != 0) return 7;
        if (len != 24 || rsp == sb || word(rsp, 0) != 0x401 || word(rsp, 20) != 0xffffffff)
            return 8;
        if (word(sb, 0) != 0x401 || sb[4] != 0xcc || sb[63] != 0xcc) return 9;
        trovix_secure_disconnect(s);
        return 0;
    });
    ASSERT_TRUE(child.started());

    EXPECT_EQ(Trovix_receive_req(h, buf, kSize), 0);
    EXPECT_EQ(word(buf, 0), 0x402u);
    EXPECT_EQ(word(buf, 4), 0x10005u);
    EXPECT_EQ(buf[kSize - 1], 0x5a);
    put_word(buf, 8, 0);
    put_word(buf, 12, 32768);
    put_word(buf, 16, 20);
    for (uint32_t i = 0; i < 32768; ++i) buf[20 + i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(Trovix_send_resp(h, buf, 20), 0);

    EXPECT_EQ(Trovix_receive_req(h, buf, kSize), 0);
    EXPECT_EQ(word(buf, 0), 0x401u);
    unsigned char own[24] = {};
    put_word(own, 0, 0x401);
    put_word(own, 20, 0xffffffff);
    EXPECT_EQ(Trovix_send_resp(h, own, sizeof own), 0);

    EXPECT_EQ(child.wait(kTimeoutMs), 0);
}

TEST_F(TrovixTest, SecureSideMayConnectBeforeRegistration) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gptl::UniqueFd ready_in(fds[0]), ready_out(fds[1]);
    auto child = ChildProcess::run([&] {
        trovix_session *s = nullptr;
        if (trovix_secure_connect(kId, 0, &s) != -ETIMEDOUT) return 1;
        if (write(ready_out.get(), "x", 1) != 1) return 2;
        if (trovix_secure_connect(kId, kTimeoutMs, &s) != 0) return 3;
        const void *rsp = nullptr;
        uint32_t len = 0;
        put_word(trovix_secure_buffer(s), 0, 0x404);
        if (trovix_secure_call(s, 12, kTimeoutMs, &rsp, &len) != 0 || len != 16) return 4;
        trovix_secure_disconnect(s);
        return 0;
    });
    ASSERT_TRUE(child.started());
    ready_out.reset();
    char c;
    ASSERT_EQ(read(ready_in.get(), &c, 1), 1);
    ready_in.reset();
    // Let the child's retries start before the socket exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    AsyncReceive rx(h);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(word(h->shared_buf, 0), 0x404u);
    EXPECT_EQ(Trovix_send_resp(h, h->shared_buf, 16), 0);
    EXPECT_EQ(child.wait(kTimeoutMs), 0);
}

TEST_F(TrovixTest, NextSessionIsServedAfterAPeerLeaves) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);

    // The first peer submits and leaves without waiting for its answer.
    auto first = ChildProcess::run([] {
        trovix_session *s = nullptr;
        if (trovix_secure_connect(kId, kTimeoutMs, &s) != 0) return 1;
        put_word(trovix_secure_buffer(s), 0, 1);
        return trovix_secure_submit(s, 4) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(first.started());
    {
        AsyncReceive rx(h);
        EXPECT_EQ(rx.get(), 0);
    }
    EXPECT_EQ(word(h->shared_buf, 0), 1u);
    EXPECT_EQ(first.wait(kTimeoutMs), 0);
    EXPECT_NE(Trovix_send_resp(h, h->shared_buf, 20), 0);

    auto second = ChildProcess::run([] {
        trovix_session *s = nullptr;
        if (trovix_secure_connect(kId, kTimeoutMs, &s) != 0) return 1;
        put_word(trovix_secure_buffer(s), 0, 2);
        const void *rsp = nullptr;
        uint32_t len = 0;
        if (trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len) != 0) return 2;
        return len == 20 && word(rsp, 0) == 2 ? 0 : 3;
    });
    ASSERT_TRUE(second.started());
    {
        AsyncReceive rx(h);
        EXPECT_EQ(rx.get(), 0);
    }
    EXPECT_EQ(word(h->shared_buf, 0), 2u);
    EXPECT_EQ(Trovix_send_resp(h, h->shared_buf, 20), 0);
    EXPECT_EQ(second.wait(kTimeoutMs), 0);
}

TEST_F(TrovixTest, UnansweredRequestIsReportedDropped) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    trovix_session *s = accepted_session(h);
    ASSERT_NE(s, nullptr);

    ASSERT_EQ(trovix_secure_submit(s, 4), 0);
    EXPECT_EQ(trovix_secure_submit(s, 4), -EBUSY);
    EXPECT_EQ(Trovix_receive_req(h, h->shared_buf, kSize), 0);
    {
        // Receiving again without an answer drops the request.
        AsyncReceive rx(h);
        const void *rsp = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(trovix_secure_wait_response(s, kTimeoutMs, &rsp, &len), -ENOMSG);
        EXPECT_EQ(trovix_secure_interrupt(s), 0);
        EXPECT_EQ(rx.get(), TROVIX_ERESTARTSYS);
    }
    EXPECT_NE(Trovix_send_resp(h, h->shared_buf, 20), 0);
    trovix_secure_disconnect(s);
}

TEST_F(TrovixTest, InterruptFromSecureSideLeavesTheChannelUsable) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    trovix_session *s = accepted_session(h);  // one -512 already
    ASSERT_NE(s, nullptr);

    // Queued before the receive: that receive returns -512 at once.
    ASSERT_EQ(trovix_secure_interrupt(s), 0);
    EXPECT_EQ(Trovix_receive_req(h, h->shared_buf, kSize), TROVIX_ERESTARTSYS);

    put_word(trovix_secure_buffer(s), 0, 0x402);
    ASSERT_EQ(trovix_secure_submit(s, 24), 0);
    EXPECT_EQ(Trovix_receive_req(h, h->shared_buf, kSize), 0);
    EXPECT_EQ(Trovix_send_resp(h, h->shared_buf, 20), 0);
    const void *rsp = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(trovix_secure_wait_response(s, kTimeoutMs, &rsp, &len), 0);
    EXPECT_EQ(len, 20u);
    trovix_secure_disconnect(s);
}

// The two places a receive waits: for a session, and for a request on one.
enum class Waiting { kForSession, kForRequest };

class TrovixWaitTest : public TrovixTest, public ::testing::WithParamInterface<Waiting> {};

void on_signal(int) {}

TEST_P(TrovixWaitTest, SignalInterruptsTheWait) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    trovix_session *s = GetParam() == Waiting::kForRequest ? accepted_session(h) : nullptr;

    struct sigaction sa{}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART, though poll is never restarted
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    {
        AsyncReceive rx(h);
        rx.wait_blocked();
        pthread_kill(rx.native(), SIGUSR1);
        EXPECT_EQ(rx.get(), TROVIX_ERESTARTSYS);
    }
    sigaction(SIGUSR1, &old, nullptr);

    // The interrupted wait lost nothing: a request still gets through.
    AsyncReceive rx(h);
    if (s == nullptr) {
        ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
    }
    ASSERT_EQ(trovix_secure_submit(s, 4), 0);
    EXPECT_EQ(rx.get(), 0);
    trovix_secure_disconnect(s);
}

TEST_P(TrovixWaitTest, UnregisterWakesTheWaitAndEndsEveryLaterReceive) {
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    trovix_session *s = GetParam() == Waiting::kForRequest ? accepted_session(h) : nullptr;
    void *const buf = h->shared_buf;

    AsyncReceive rx(h);
    rx.wait_blocked();
    EXPECT_EQ(Trovix_unregister_listener(h), 0);
    const int32_t woken = rx.get();
    EXPECT_NE(woken, 0);
    EXPECT_NE(woken, TROVIX_ERESTARTSYS);

    // The record stays readable; nothing on it works any more.
    EXPECT_EQ(h->shared_buf, buf);
    const int32_t later = Trovix_receive_req(h, h->shared_buf, kSize);
    EXPECT_NE(later, 0);
    EXPECT_NE(later, TROVIX_ERESTARTSYS);
    EXPECT_NE(Trovix_send_resp(h, buf, 20), 0);
    EXPECT_EQ(Trovix_unregister_listener(h), -1);

    if (s != nullptr) {
        const void *rsp = nullptr;
        uint32_t len = 0;
        const int sub = trovix_secure_submit(s, 4);
        EXPECT_TRUE(sub == -ECONNRESET ||
                    trovix_secure_wait_response(s, kTimeoutMs, &rsp, &len) == -ECONNRESET);
        trovix_secure_disconnect(s);
    }
    trovix_session *late = nullptr;
    EXPECT_EQ(trovix_secure_connect(kId, 0, &late), -ETIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(, TrovixWaitTest,
                         ::testing::Values(Waiting::kForSession, Waiting::kForRequest),
                         [](const auto &info) {
                             return info.param == Waiting::kForSession ? "ForSession"
                                                                       : "ForRequest";
                         });

TEST_F(TrovixTest, RefusesNullHandleAndBadArguments) {
    EXPECT_EQ(Trovix_unregister_listener(nullptr), -1);
    EXPECT_EQ(Trovix_receive_req(nullptr, nullptr, kSize), -1);
    EXPECT_EQ(Trovix_send_resp(nullptr, "x", 1), -1);
    EXPECT_EQ(Trovix_register_listener(nullptr, kId, kSize, 0), -1);

    trovix_handle *h = reinterpret_cast<trovix_handle *>(0x1);
    EXPECT_EQ(Trovix_register_listener(&h, kId, 0, 0), -1);
    EXPECT_EQ(Trovix_register_listener(&h, kId, kSize, 1), -1);
    EXPECT_EQ(Trovix_register_listener(&h, kId, 0x80000000u, 0), -1);
    EXPECT_EQ(h, reinterpret_cast<trovix_handle *>(0x1)) << "failed registration wrote the handle";

    // A record the library never made is not taken for one.
    trovix_handle fake{&h};
    EXPECT_EQ(Trovix_unregister_listener(&fake), -1);
    EXPECT_EQ(Trovix_receive_req(&fake, fake.shared_buf, 8), -1);
    EXPECT_EQ(Trovix_send_resp(&fake, &h, 8), -1);

    h = register_listener();
    ASSERT_NE(h, nullptr);
    auto *buf = static_cast<unsigned char *>(h->shared_buf);
    EXPECT_EQ(Trovix_receive_req(h, buf + 1, kSize - 1), -1);
    EXPECT_EQ(Trovix_receive_req(h, buf, 0), -1);
    EXPECT_EQ(Trovix_receive_req(h, buf, kSize + 1), -1);
    EXPECT_EQ(Trovix_send_resp(h, buf, 20), -1) << "no request to answer";

    // The id is taken, here and in any other process.
    trovix_handle *second = nullptr;
    EXPECT_EQ(Trovix_register_listener(&second, kId, kSize, 0), -1);
    auto child = ChildProcess::run([] {
        trovix_handle *other = nullptr;
        return Trovix_register_listener(&other, kId, kSize, 0) == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.wait(kTimeoutMs), 0);

    trovix_session *s = accepted_session(h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(trovix_secure_submit(s, 4), 0);
    ASSERT_EQ(Trovix_receive_req(h, buf, kSize), 0);
    std::vector<unsigned char> big(4097);
    EXPECT_EQ(Trovix_send_resp(h, buf, kSize + 1), -1);
    EXPECT_EQ(Trovix_send_resp(h, buf + kSize - 10, 20), -1) << "runs past the buffer";
    EXPECT_EQ(Trovix_send_resp(h, buf - 10, 20), -1) << "runs into the buffer";
    EXPECT_EQ(Trovix_send_resp(h, nullptr, 20), -1);
    EXPECT_EQ(Trovix_send_resp(h, big.data(), 4097), -1) << "too long to travel inline";
    // Refused sends leave the request to be answered.
    EXPECT_EQ(Trovix_send_resp(h, buf + kSize - 20, 20), 0);
    const void *rsp = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(trovix_secure_wait_response(s, kTimeoutMs, &rsp, &len), 0);
    EXPECT_EQ(rsp, static_cast<unsigned char *>(trovix_secure_buffer(s)) + kSize - 20);
    EXPECT_EQ(len, 20u);
    trovix_secure_disconnect(s);
}

struct PolicyCase {
    trovix_policy policy;
    int32_t expected;
};

class TrovixPolicyTest : public TrovixTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(TrovixPolicyTest, SecureSideDecidesTheRegistration) {
    // Set by another process, as the trusted application would.
    const trovix_policy policy = GetParam().policy;
    EXPECT_EQ(ChildProcess::run([&] {
                  return trovix_secure_set_policy(kId, policy) == 0 ? 0 : 1;
              }).wait(kTimeoutMs),
              0);
    const int fds = count_fds();
    trovix_handle *h = nullptr;
    EXPECT_EQ(Trovix_register_listener(&h, kId, kSize, 0), GetParam().expected);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count_fds(), fds);
    // Another id is not affected, and the policy can be lifted.
    register_listener(kId + 1);
    ASSERT_EQ(trovix_secure_set_policy(kId, TROVIX_POLICY_ACCEPT), 0);
    EXPECT_NE(register_listener(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, TrovixPolicyTest,
                         ::testing::Values(PolicyCase{TROVIX_POLICY_FAIL, -1},
                                           PolicyCase{TROVIX_POLICY_DECLINE, -2}),
                         [](const auto &info) {
                             return info.param.expected == -1 ? "Fail" : "Decline";
                         });

// The host's lifecycle: register, a dispatch thread serving until a failing
// receive, unregister from the host's thread, join; and the same id again.
TEST_F(TrovixTest, RegistersAgainAfterUnregisterWithoutLeaks) {
    const int fds = count_fds();
    for (uint32_t round = 1; round <= 5; ++round) {
        trovix_handle *h = nullptr;
        ASSERT_EQ(Trovix_register_listener(&h, kId, kSize, 0), 0) << "round " << round;
        std::promise<int32_t> last;
        std::future<int32_t> ended = last.get_future();
        std::thread dispatch([&] {
            for (;;) {
                const int32_t r = Trovix_receive_req(h, h->shared_buf, kSize);
                if (r == TROVIX_ERESTARTSYS) continue;
                if (r != 0) {
                    last.set_value(r);
                    return;
                }
                auto *b = static_cast<unsigned char *>(h->shared_buf);
                put_word(b, 4, word(b, 0) + 1);
                Trovix_send_resp(h, b, 8);
            }
        });
        trovix_session *s = nullptr;
        ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
        for (uint32_t i = 0; i < 3; ++i) {
            put_word(trovix_secure_buffer(s), 0, round * 100 + i);
            const void *rsp = nullptr;
            uint32_t len = 0;
            ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
            EXPECT_EQ(len, 8u);
            EXPECT_EQ(word(rsp, 4), round * 100 + i + 1);
        }
        EXPECT_EQ(Trovix_unregister_listener(h), 0);
        if (ended.wait_for(std::chrono::milliseconds(kTimeoutMs)) != std::future_status::ready) {
            fprintf(stderr, "dispatch thread stays in its receive after unregistration\n");
            abort();
        }
        dispatch.join();
        const int32_t last_result = ended.get();
        EXPECT_NE(last_result, 0);
        EXPECT_NE(last_result, TROVIX_ERESTARTSYS);
        trovix_secure_disconnect(s);
        EXPECT_EQ(count_fds(), fds) << "round " << round;
    }
}

// The path the secure side names the socket by is the one a registration
// creates, and is removed again with it; a buffer too short is refused.
TEST_F(TrovixTest, SocketPathNamesTheRegisteredListenersSocket) {
    char path[TROVIX_SECURE_PATH_MAX];
    ASSERT_EQ(trovix_secure_socket_path(kId, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir_ + "/listener-" + std::to_string(kId) + ".sock");
    struct stat st;
    EXPECT_NE(stat(path, &st), 0);
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(Trovix_unregister_listener(h), 0);
    registered_.clear();
    EXPECT_NE(stat(path, &st), 0);

    char short_buf[8];
    EXPECT_EQ(trovix_secure_socket_path(kId, short_buf, sizeof short_buf), -ENAMETOOLONG);
}

TEST_F(TrovixTest, TakesOverTheIdOfADeadListener) {
    auto child = ChildProcess::run([] {
        trovix_handle *h = nullptr;
        return Trovix_register_listener(&h, kId, kSize, 0) == 0 ? 0 : 1;  // exits registered
    });
    ASSERT_EQ(child.wait(kTimeoutMs), 0);
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    AsyncReceive rx(h);
    trovix_session *s = nullptr;
    ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
    ASSERT_EQ(trovix_secure_submit(s, 4), 0);
    EXPECT_EQ(rx.get(), 0);
    trovix_secure_disconnect(s);
}

}  // namespace

namespace {

// The secure side gets the shared buffer and so the partitions behind the
// listener: a process of another user is turned away, by the socket's mode
// and, should the mode be widened, by its credentials.
TEST_F(TrovixTest, RefusesASecureSideOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    trovix_handle *h = register_listener();
    ASSERT_NE(h, nullptr);
    const std::string sock = dir_ + "/listener-" + std::to_string(kId) + ".sock";
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    AsyncReceive rx(h);
    auto child = ChildProcess::run([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
        trovix_session *s = nullptr;
        const int r = trovix_secure_connect(kId, 500, &s);
        trovix_secure_disconnect(s);
        return r == 0 ? 2 : 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(kTimeoutMs), 0) << "a peer of another user was served";
    EXPECT_FALSE(rx.ready()) << "the refused peer ended the wait";

    // The listener's own user is still served.
    trovix_session *s = nullptr;
    ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
    EXPECT_EQ(trovix_secure_interrupt(s), 0);
    EXPECT_EQ(rx.get(), TROVIX_ERESTARTSYS);
    trovix_secure_disconnect(s);
}

}  // namespace
