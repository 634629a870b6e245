#include "child_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace gptl::test {
namespace {

// An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, the same value as a plain
// exit with 137.
int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A NULL-terminated array of the strings' texts, built before fork so that
// the child allocates nothing.
std::vector<char *> pointers(const std::vector<std::string> &v) {
    // The pointers borrow the strings' storage, so v must stay alive and unchanged until execve
    // has run.
    std::vector<char *> p;
    p.reserve(v.size() + 1);
    for (const auto &s : v) p.push_back(const_cast<char *>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess &ChildProcess::operator=(ChildProcess &&o) noexcept {
    if (this != &o) {
        stop();
        pid_ = o.pid_;
        status_ = o.take_status();
        o.pid_ = -1;
    }
    return *this;
}

ChildProcess ChildProcess::run(const std::function<int()> &body) {
    const pid_t pid = fork();
    // _exit skips the atexit handlers and stdio buffers copied from the parent, so buffered output
    // is not written twice. A failed fork leaves pid at -1, which started() reports as false.
    if (pid == 0) _exit(body());
    return ChildProcess(pid);
}

ChildProcess ChildProcess::exec(const std::string &path, const std::vector<std::string> &argv,
                                const std::vector<std::string> *env,
                                const std::function<bool()> &before_exec) {
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp;
    if (env != nullptr) envp = pointers(*env);
    const pid_t pid = fork();
    if (pid == 0) {
        if (before_exec && !before_exec()) _exit(kSetupFailed);
        execve(path.c_str(), args.data(), env != nullptr ? envp.data() : environ);
        _exit(kExecFailed);
    }
    return ChildProcess(pid);
}

bool ChildProcess::reap_within(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = status_of(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            status_ = kNoChild;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int ChildProcess::wait(int ms) {
    if (!started() || reap_within(ms)) return take_status();
    stop();
    return kKilled;
}

int ChildProcess::stop(int grace_ms) {
    if (!started()) return take_status();
    kill(pid_, SIGTERM);
    if (reap_within(grace_ms)) return take_status();
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return kKilled;
}

}  // namespace gptl::test
