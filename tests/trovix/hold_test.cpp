// The stand-in's held answers, the switch the power-cut client sets so that
// nothing the listener does after an answer can come before the client's
// reaction to it: the listener's send returns only at the release, or when
// the secure side moves on or leaves.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TrovixAPI.h"
#include "trovix_secure.h"
#include <gtest/gtest.h>

#include "trovix_test_util.h"

namespace gptl::test {
namespace {

constexpr uint32_t kId = 4712;
constexpr uint32_t kSize = 0x81000;
constexpr int kTimeoutMs = 10000;

// A listener thread that answers each request and counts the sends that
// have returned; it ends at the unregistration.
class Server {
  public:
    explicit Server(trovix_handle *h) : h_(h) {
        thread_ = std::thread([this] {
            tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
            for (;;) {
                const int32_t r = Trovix_receive_req(h_, h_->shared_buf, kSize);
                if (r == TROVIX_ERESTARTSYS) continue;
                if (r != 0) return;
                send_rc_.store(Trovix_send_resp(h_, h_->shared_buf, 16));
                sent_.fetch_add(1);
            }
        });
    }
    ~Server() {
        Trovix_unregister_listener(h_);
        thread_.join();
    }
    // Waits until the thread sleeps, then how many sends had returned.
    int sent_once_asleep() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (tid_.load() == 0 || thread_state(tid_.load()) != 'S') {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the listener thread never slept";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sent_.load();
    }
    int sent() const { return sent_.load(); }
    int32_t send_rc() const { return send_rc_.load(); }

  private:
    trovix_handle *h_;
    std::atomic<pid_t> tid_{0};
    std::atomic<int> sent_{0};
    std::atomic<int32_t> send_rc_{1};
    std::thread thread_;
};

class HoldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_socket_dir("trovix-hold");
        ASSERT_FALSE(dir_.empty()) << strerror(errno);
        ASSERT_EQ(Trovix_register_listener(&h_, kId, kSize, 0), 0);
    }
    void TearDown() override { remove_socket_dir(dir_); }
    // Waits until the sends counted reach n (the thread may not sleep first).
    static bool reaches(const Server &srv, int n) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (srv.sent() < n)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    std::string dir_;
    trovix_handle *h_ = nullptr;
};

TEST_F(HoldTest, HeldAnswerReturnsToTheListenerOnlyAtTheRelease) {
    Server srv(h_);
    trovix_session *s = nullptr;
    ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
    const void *rsp = nullptr;
    uint32_t len = 0;
    // Not held yet: the send returns at once, and there is nothing to release.
    ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
    ASSERT_TRUE(reaches(srv, 1));
    EXPECT_EQ(trovix_secure_release(s), -EINVAL);

    ASSERT_EQ(trovix_secure_hold_answers(s), 0);
    ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(srv.sent_once_asleep(), 1) << "the listener's send returned before the release";
    ASSERT_EQ(trovix_secure_release(s), 0);
    ASSERT_TRUE(reaches(srv, 2));
    EXPECT_EQ(srv.send_rc(), 0);
    EXPECT_EQ(trovix_secure_release(s), -EINVAL) << "released twice";

    // The next request, sent without a release, ends the hold and is served.
    ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
    EXPECT_EQ(srv.sent_once_asleep(), 2);
    ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
    EXPECT_EQ(srv.sent_once_asleep(), 3);

    // Leaving ends it too; a new session starts without the hold.
    trovix_secure_disconnect(s);
    ASSERT_TRUE(reaches(srv, 4));
    ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
    ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
    ASSERT_TRUE(reaches(srv, 5));
    EXPECT_EQ(srv.send_rc(), 0);
    trovix_secure_disconnect(s);
}

TEST_F(HoldTest, UnregisteringEndsAHeldAnswer) {
    trovix_session *s = nullptr;
    {
        Server srv(h_);
        ASSERT_EQ(trovix_secure_connect(kId, kTimeoutMs, &s), 0);
        ASSERT_EQ(trovix_secure_hold_answers(s), 0);
        const void *rsp = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(trovix_secure_call(s, 4, kTimeoutMs, &rsp, &len), 0);
        EXPECT_EQ(srv.sent_once_asleep(), 0);
    }  // the server unregisters and joins: a hang here is the failure
    trovix_secure_disconnect(s);
}

}  // namespace
}  // namespace gptl::test
