#include "sim_teardown.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gptl_sim {

namespace {

constexpr char kRunDir[] = "/run/trovix";
constexpr char kRunMarker[] = "/run/trovix/.made-by-gptl_sim";

void nap_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Both pipes to their end, neither able to fill while the other is read.
void drain(int out_fd, int err_fd, std::string *out, std::string *err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *to[2] = {out, err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                to[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

}  // namespace

void say(const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = snprintf(line, sizeof line, "%s: ", kProg);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    // One write, so that lines of several processes do not interleave.
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
}

bool process_start(pid_t pid, unsigned long long *start) {
    if (pid <= 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    // The name may hold blanks and parentheses: the fields follow its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    const std::vector<std::string> w = words(stat.substr(close + 1));
    // state is field 3, starttime field 22; a zombie is dead already.
    if (w.size() < 20 || w[0] == "Z" || w[0] == "X") return false;
    *start = strtoull(w[19].c_str(), nullptr, 10);
    return true;
}

bool same_process(const Proc &p) {
    unsigned long long start = 0;
    return process_start(p.pid, &start) && start == p.start;
}

void forget_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction was;
        sigaction(sig, nullptr, &was);
        signal(sig, SIG_IGN);  // drops one pending
        sigaction(sig, &was, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool Ran::ok() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Ran run_program(const std::vector<std::string> &argv) {
    Ran r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    // In a process group of its own: a signal to the simulator's group must
    // not cut a losetup short; the simulator decides what ends.
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        forget_signals();
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    if (pid > 0) drain(out[0], err[0], &r.out, &r.err);
    close(out[0]);
    close(err[0]);
    if (pid < 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return r;
    }
    r.status = status;
    return r;
}

std::vector<std::string> loop_devices_on(const std::string &image) {
    const Ran r =
        run_program({"losetup", "--noheadings", "--output", "NAME", "--associated", image});
    return words(r.out);
}

bool read_state(const std::string &file, State *s) {
    std::ifstream f(file);
    if (!f) return false;
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "sim") {
            in >> s->sim_start;
        } else if (kind == "watcher" || kind == "daemon" || kind == "cmd") {
            Proc p;
            in >> p.pid >> p.start;
            if (kind == "watcher")
                s->watcher = p;
            else
                s->procs.push_back(p);
        } else if (kind == "image") {
            std::string before;
            in >> before;
            Image img;
            std::getline(in >> std::ws, img.path);
            if (before != "-") {
                for (char &c : before) c = c == ',' ? ' ' : c;
                img.before = words(before);
            }
            if (!img.path.empty()) s->images.push_back(img);
        } else if (kind == "sockdir") {
            std::getline(in >> std::ws, s->sock_dir);
        } else if (kind == "tools") {
            std::getline(in >> std::ws, s->tools);
        }
    }
    return true;
}

bool note(const std::string &file, const std::string &line) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string l = line + "\n";
    const bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    close(fd);
    return ok;
}

bool detach_image(const Image &img) {
    auto ours = [&img] {
        std::vector<std::string> mine;
        for (const std::string &d : loop_devices_on(img.path)) {
            bool theirs = false;
            for (const std::string &b : img.before) theirs = theirs || b == d;
            if (!theirs) mine.push_back(d);
        }
        return mine;
    };
    for (const std::string &d : ours()) {
        const Ran r = run_program({"losetup", "-d", d});
        if (!r.ok()) say("could not detach %s: %s", d.c_str(), r.err.c_str());
    }
    // A device still open somewhere (a partition rescan, say) is only marked
    // to go when it is closed.
    std::vector<std::string> left;
    for (int i = 0; i < 40; ++i) {
        left = ours();
        if (left.empty()) return true;
        nap_ms(50);
    }
    std::string names;
    for (const std::string &d : left) names += " " + d;
    say("still attached after the detach:%s (on %s)", names.c_str(), img.path.c_str());
    return false;
}

void mark_run_made() {
    const int fd = open(kRunMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

bool remove_sock_dir(const std::string &dir) {
    const bool removed = remove_tree(dir);
    if (access(kRunMarker, F_OK) != 0) return removed;
    // Only the marker left: the last simulator out takes the folder with it.
    // One that starts meanwhile makes its folder first and the rmdir fails;
    // the marker then goes back.
    std::error_code ec;
    int entries = 0;
    for (std::filesystem::directory_iterator it(kRunDir, ec), end; !ec && it != end;
         it.increment(ec))
        ++entries;
    if (ec || entries != 1) return removed;
    unlink(kRunMarker);
    if (rmdir(kRunDir) != 0 && errno != ENOENT) mark_run_made();
    return removed;
}

bool remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec && access(path.c_str(), F_OK) != 0) return true;
    say("could not remove %s: %s", path.c_str(), ec ? ec.message().c_str() : "still there");
    return false;
}

bool clean_after(const std::string &tmp, const State &s) {
    for (const Proc &p : s.procs) {
        if (!same_process(p)) continue;
        kill(p.pid, SIGTERM);
        for (int i = 0; i < 50 && same_process(p); ++i) nap_ms(100);
        if (same_process(p)) kill(p.pid, SIGKILL);
        for (int i = 0; i < 50 && same_process(p); ++i) nap_ms(100);
        if (same_process(p))
            say("process %d stays after SIGKILL", p.pid);
        else
            say("stopped process %d of the simulator", p.pid);
    }
    bool clean = true;
    for (const Image &img : s.images) clean = detach_image(img) && clean;
    if (!s.sock_dir.empty()) clean = remove_sock_dir(s.sock_dir) && clean;
    if (!s.tools.empty()) clean = remove_tree(s.tools) && clean;
    return remove_tree(tmp) && clean;
}

int cleanup_dead() {
    if (geteuid() != 0) {
        say("needs root (loop devices)");
        return 1;
    }
    const char *env = getenv("TMPDIR");
    const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    std::vector<std::string> dirs;
    if (DIR *d = opendir(base.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "gptl-sim.", 9) == 0) dirs.push_back(base + "/" + e->d_name);
        }
        closedir(d);
    }
    int found = 0;
    bool clean = true;
    for (const std::string &dir : dirs) {
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const pid_t pid = static_cast<pid_t>(atoi(dir.c_str() + base.size() + 10));
        State s;
        const bool noted = read_state(dir + "/state", &s);
        unsigned long long start = 0;
        const bool runs = noted && s.sim_start != 0 ? same_process({pid, s.sim_start})
                                                    : process_start(pid, &start);
        if (runs) {
            say("simulator %d (%s) still runs: left alone", pid, dir.c_str());
            continue;
        }
        if (s.watcher.pid != 0 && same_process(s.watcher)) {
            say("simulator %d (%s): its watcher is cleaning up after it: left alone", pid,
                dir.c_str());
            continue;
        }
        ++found;
        if (clean_after(dir, s)) {
            say("cleaned up after simulator %d: its loop devices, %s%s%s", pid, dir.c_str(),
                s.sock_dir.empty() ? "" : " and ", s.sock_dir.c_str());
        } else {
            say("could not clean up all of simulator %d (see above)", pid);
            clean = false;
        }
    }
    if (found == 0) say("no dead simulator's files in %s", base.c_str());
    return clean ? 0 : 1;
}

}  // namespace gptl_sim
