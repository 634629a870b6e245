// The child-process helper: what wait() and stop() report for each way a
// child ends, and that a child which outlives its deadline or its owner is
// killed and reaped, never left running or as a zombie.
#include "child_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/util.h"

namespace {

using gptl::test::ChildProcess;

constexpr int kMs = 10000;

// True once pid is no child of this process any more (reaped).
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A child that sets its SIGTERM disposition, says so through a pipe, then
// sleeps until a signal ends it; returns once it has said so.
class Sleeper {
  public:
    explicit Sleeper(void (*on_term)(int)) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const gptl::UniqueFd in(fds[0]), out(fds[1]);
        child = ChildProcess::run([&] {
            signal(SIGTERM, on_term);
            if (write(out.get(), "x", 1) != 1) return 1;
            for (;;) pause();
        });
        pollfd p{in.get(), POLLIN, 0};
        char c;
        ready = child.started() && poll(&p, 1, kMs) == 1 && read(in.get(), &c, 1) == 1;
    }
    ChildProcess child;
    bool ready = false;
};

struct EndCase {
    const char *what;
    std::function<ChildProcess()> start;
    int status;
};

class ChildEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnds, WaitReportsHowItEnded) {
    ChildProcess c = GetParam().start();
    ASSERT_TRUE(c.started());
    const pid_t pid = c.pid();
    EXPECT_EQ(c.wait(kMs), GetParam().status);
    EXPECT_FALSE(c.started());
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(c.wait(kMs), ChildProcess::kNoChild) << "a reaped child is not waited for again";
}

// running() reaps a child that has ended and keeps its status for wait().
TEST_P(ChildEnds, RunningKeepsHowItEnded) {
    ChildProcess c = GetParam().start();
    ASSERT_TRUE(c.started());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMs);
    while (c.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(c.started()) << "still running after " << kMs << " ms";
    EXPECT_EQ(c.wait(kMs), GetParam().status);
    EXPECT_EQ(c.stop(), ChildProcess::kNoChild) << "a status is given once";
}

const std::vector<std::string> kEnv = {"GPTL_CHILD_TEST=seen"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEnds,
    ::testing::Values(
        EndCase{"ExitCode", [] { return ChildProcess::run([] { return 3; }); }, 3},
        EndCase{"Signal", [] { return ChildProcess::run([] { return raise(SIGUSR1); }); },
                128 + SIGUSR1},
        EndCase{"ExecWithArgvAndEnv",
                [] {
                    return ChildProcess::exec(
                        "/bin/sh", {"sh", "-c", "[ \"$GPTL_CHILD_TEST\" = seen ] && exit 7"},
                        &kEnv);
                },
                7},
        EndCase{"ExecFails",
                [] { return ChildProcess::exec("/nonexistent/gptl-child", {"gptl-child"}); },
                ChildProcess::kExecFailed},
        EndCase{
            "SetupFails",
            [] { return ChildProcess::exec("/bin/true", {"true"}, nullptr, [] { return false; }); },
            ChildProcess::kSetupFailed}),
    [](const auto &i) { return std::string(i.param.what); });

void exit_zero(int) { _exit(0); }

TEST(ChildProcess, StopEndsAChildThatHonoursSigterm) {
    Sleeper d(SIG_DFL);
    ASSERT_TRUE(d.ready);
    EXPECT_EQ(d.child.stop(kMs), 128 + SIGTERM);
    Sleeper h(exit_zero);
    ASSERT_TRUE(h.ready);
    const pid_t pid = h.child.pid();
    EXPECT_EQ(h.child.stop(kMs), 0) << "its own exit status on SIGTERM";
    EXPECT_TRUE(reaped(pid));
}

// The bound: SIGTERM ignored, so only SIGKILL after the deadline ends it.
TEST(ChildProcess, KillsAndReapsAChildPastItsDeadline) {
    Sleeper s(SIG_IGN);
    ASSERT_TRUE(s.ready);
    const pid_t pid = s.child.pid();
    EXPECT_EQ(s.child.wait(20), ChildProcess::kKilled);
    EXPECT_FALSE(s.child.started());
    EXPECT_TRUE(reaped(pid));

    Sleeper t(SIG_IGN);
    ASSERT_TRUE(t.ready);
    const pid_t second = t.child.pid();
    EXPECT_EQ(t.child.stop(20), ChildProcess::kKilled);
    EXPECT_TRUE(reaped(second));
}

// running() answers at once: true while the child runs, false (and reaped)
// once it has ended, however it ended.
TEST(ChildProcess, RunningPollsWithoutWaiting) {
    Sleeper s(SIG_IGN);
    ASSERT_TRUE(s.ready);
    const pid_t pid = s.child.pid();
    EXPECT_TRUE(s.child.running());
    EXPECT_TRUE(s.child.running()) << "asking again changes nothing";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMs);
    while (s.child.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(s.child.running());
    EXPECT_FALSE(s.child.started());
    EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, OwnerLeavingStopsAndReapsTheChild) {
    pid_t pid = -1;
    {
        Sleeper s(SIG_IGN);
        ASSERT_TRUE(s.ready);
        pid = s.child.pid();
        ChildProcess moved = std::move(s.child);
        EXPECT_FALSE(s.child.started());
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(reaped(pid));
}

}  // namespace
