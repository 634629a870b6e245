// A child process a test or benchmark owns: forked to run a function or to
// exec a program, and never left behind. Waits are bounded; a child that
// outlives its deadline is stopped (SIGTERM, a grace period, SIGKILL) and
// reaped. Needs no test framework: the benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace gptl::test {

class ChildProcess {
  public:
    // wait()/stop() when the child had to be stopped by force.
    static constexpr int kKilled = -2;
    // The status of a child that was never started or is already reaped.
    static constexpr int kNoChild = -1;
    // Exit code of an exec'ed child whose before_exec failed, and of one
    // whose exec failed.
    static constexpr int kSetupFailed = 126;
    static constexpr int kExecFailed = 127;

    ChildProcess() = default;
    ChildProcess(ChildProcess &&o) noexcept : pid_(o.pid_), status_(o.take_status()) {
        o.pid_ = -1;
    }
    ChildProcess &operator=(ChildProcess &&o) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Stops and reaps a child still running.
    ~ChildProcess() { stop(); }

    // Forks; the child runs body and exits with its result.
    static ChildProcess run(const std::function<int()> &body);
    // Forks and execs path with argv (argv[0] included) and env (the
    // current environment when null). before_exec runs in the child first,
    // e.g. for dup2; false ends it with kSetupFailed.
    static ChildProcess exec(const std::string &path, const std::vector<std::string> &argv,
                             const std::vector<std::string> *env = nullptr,
                             const std::function<bool()> &before_exec = {});

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Whether it still runs, without waiting. One that has ended is reaped,
    // and the next wait() or stop() gives its status.
    bool running() { return started() && !reap_within(0); }

    // Waits at most ms for the child to end on its own: its exit code, or
    // 128 + the signal that ended it. Past the deadline the child is
    // stopped as by stop() and the result is kKilled. A status is given
    // once: a child already reported is kNoChild.
    int wait(int ms);
    // Asks the child to end (SIGTERM), waits at most grace_ms, then kills
    // (SIGKILL) and reaps it: its status as wait() gives it, or kKilled when
    // SIGKILL was needed.
    int stop(int grace_ms = 2000);

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    // True once the child has ended within ms and is reaped, its status in
    // status_; false if it still runs at the deadline.
    bool reap_within(int ms);
    // The status of a reaped child not yet reported, then kNoChild.
    int take_status() {
        const int s = status_;
        status_ = kNoChild;
        return s;
    }

    pid_t pid_ = -1;
    int status_ = kNoChild;
};

}  // namespace gptl::test
