// Device simulator: lays out an emulated boot storage (UFS or eMMC) in a
// private mount namespace and runs gpt_listenerd on it, with the UFS SCSI
// path emulated, until a signal or until a given command ends.
//
// One process owns the whole lifecycle: the namespace, the loop devices, the
// folders, the daemon and the command. Every signal reaches it through one
// signalfd, so none is lost between steps, and every path out of it runs the
// same teardown. A watcher, in a process group of its own, removes what the
// state file lists should the simulator die without tearing down (SIGKILL).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/bsg.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <scsi/sg.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "no_gpt.h"
#include "number.h"
#include "sg_read10.h"
#include "sim_teardown.h"

extern char **environ;

namespace {

using gptl_sim::Image;
using gptl_sim::kProg;
using gptl_sim::Proc;
using gptl_sim::Ran;
using gptl_sim::run_program;
using gptl_sim::say;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageText[] =
    "usage: gptl_sim [options] [-- COMMAND [ARGS...]]\n"
    "       gptl_sim --cleanup\n"
    "\n"
    "Builds an emulated boot storage in a private mount namespace (its own /dev\n"
    "and /sys/block, disks on loop devices), starts gpt_listenerd on it and waits\n"
    "until it is ready. With a COMMAND, runs it in the same namespace (the tools'\n"
    "directory first in PATH, GPTL_LISTENER_ID and TROVIX_SOCKET_DIR set), then\n"
    "stops the daemon and exits with the command's status. Without one, serves\n"
    "until Ctrl-C, SIGTERM or SIGHUP. Loop devices, mounts and temporary files are\n"
    "removed on every exit. Needs root.\n"
    "\n"
    "Each simulator has a socket folder of its own, /run/trovix/gptl-sim.*\n"
    "(removed, with /run/trovix when a simulator made that and it is left empty),\n"
    "unless TROVIX_SOCKET_DIR names another folder; it prints the line a client\n"
    "elsewhere needs. A COMMAND that is gpt_listenerd --map-only or --check\n"
    "registers no listener, and then no daemon is started for it.\n"
    "\n"
    "options:\n"
    "  --image FILE       a disk image with a GPT; repeat for more disks, which\n"
    "                     become sda, sdb, ... (UFS) or mmcblk0, mmcblk1, ...\n"
    "                     (eMMC) in this order. Writes go to the image itself;\n"
    "                     an image another simulator serves is refused.\n"
    "                     Default: a built-in UFS device of four LUNs (sda..sdd)\n"
    "                     with a phone-like layout of 38 partitions.\n"
    "  --boot ufs|emmc    boot-device type (default ufs)\n"
    "  --sector-size N    logical block size of the images, 512 or 4096 (default\n"
    "                     4096 for UFS, 512 for eMMC, which is what the library\n"
    "                     assumes for each)\n"
    "  --listener-id N    listener id for the daemon, decimal or 0x hex (default 100)\n"
    "  --map              let the daemon print the partition map at start\n"
    "  --keep-going       let the daemon serve even when discovery fails\n"
    "  --log-level LEVEL  the daemon's lowest log priority: verbose, debug (the\n"
    "                     default), info, warn, error, silent\n"
    "  --user USER        run the daemon as USER, with the disks' nodes root:GROUP\n"
    "                     0660 (USER's group) and the socket folder USER's, as on a\n"
    "                     device; clients running as USER (or root) reach it. The\n"
    "                     daemon, its libraries and the preload are copied to a\n"
    "                     folder of the session's under /run that USER can reach\n"
    "  --daemon PATH      gpt_listenerd to run (default: next to this program)\n"
    "  --preload PATH     the UFS emulator's LD_PRELOAD library (default: found\n"
    "                     in the build tree or installed next to this program)\n"
    "  --cleanup          after a simulator and its watcher were killed with\n"
    "                     SIGKILL: stop its daemon and command, detach its loop\n"
    "                     devices, remove its temporary and socket folders (every\n"
    "                     dead simulator's of this TMPDIR; running ones are left\n"
    "                     alone). Exit 1 when something could not be removed.\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: the COMMAND's; 130 on SIGINT (Ctrl-C), 143 on SIGTERM, 129 on\n"
    "SIGHUP, each of which ends the COMMAND and the session; 2 on bad usage; 1 on\n"
    "any other failure, a daemon that ended before the session did included.\n"
    "\n"
    "The secure side reaches the daemon from inside or outside the namespace:\n"
    "  gptl_client --listener-id N lookup <type GUID>\n";

struct Options {
    std::string boot = "ufs";
    uint32_t sector_size = 0;
    uint32_t listener_id = 100;
    bool map = false, keep_going = false, cleanup = false;
    std::string log_level, daemon, preload, user;
    std::vector<std::string> images, cmd;
};

int usage_error(const std::string &msg) {
    say("%s", msg.c_str());
    return kUsage;
}

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dir_of(const std::string &p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char &c : s) c = c == '\n' ? ' ' : c;
    return s;
}

std::string read_file(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const char *signame(int sig) {
    const char *n = sigabbrev_np(sig);
    return n != nullptr ? n : "?";
}

// How a child ended, in words.
std::string ending(int status) {
    if (WIFSIGNALED(status))
        return std::string("was killed by SIG") + signame(WTERMSIG(status)) + " (signal " +
               std::to_string(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// A shell's view of a wait status.
int exit_code(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::optional<int> parse(int argc, char **argv, Options *o) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "--cleanup") {
        if (a.size() != 1) return usage_error("--cleanup takes no other arguments");
        o->cleanup = true;
        return std::nullopt;
    }
    std::string boot, sector_size, listener_id;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string &k = a[i];
        auto value = [&](std::string *to) {
            if (i + 1 >= a.size()) return false;
            *to = a[++i];
            return true;
        };
        std::string v;
        if (k == "--image") {
            if (!value(&v)) return usage_error("--image needs a file (see --help)");
            o->images.push_back(v);
        } else if (k == "--boot") {
            if (!value(&o->boot)) return usage_error("--boot needs ufs or emmc");
        } else if (k == "--sector-size") {
            if (!value(&sector_size)) return usage_error("--sector-size needs 512 or 4096");
        } else if (k == "--listener-id") {
            if (!value(&listener_id)) return usage_error("--listener-id needs a number");
            if (!gptl_tools::parse_u32(listener_id.c_str(), &o->listener_id))
                return usage_error(
                    "--listener-id must be a number from 0 to 4294967295 "
                    "(decimal or 0x hex), not '" +
                    listener_id + "'");
        } else if (k == "--map") {
            o->map = true;
        } else if (k == "--keep-going") {
            o->keep_going = true;
        } else if (k == "--log-level") {
            if (!value(&o->log_level)) return usage_error("--log-level needs a level");
            static const char *const kLevels[] = {"verbose", "debug", "info",
                                                  "warn",    "error", "silent"};
            bool known = false;
            for (const char *l : kLevels) known = known || o->log_level == l;
            if (!known)
                return usage_error(
                    "--log-level must be verbose, debug, info, warn, error or "
                    "silent, not '" +
                    o->log_level + "'");
        } else if (k == "--user") {
            if (!value(&o->user)) return usage_error("--user needs a user name");
        } else if (k == "--daemon") {
            if (!value(&o->daemon)) return usage_error("--daemon needs a path");
        } else if (k == "--preload") {
            if (!value(&o->preload)) return usage_error("--preload needs a path");
        } else if (k == "--cleanup") {
            return usage_error("--cleanup takes no other arguments");
        } else if (k == "-h" || k == "--help") {
            fputs(kUsageText, stdout);
            return fflush(stdout) == 0 && !ferror(stdout) ? 0 : kFailed;
        } else if (k == "--") {
            o->cmd.assign(a.begin() + static_cast<long>(i) + 1, a.end());
            break;
        } else {
            return usage_error("unknown argument '" + k + "' (see --help)");
        }
    }
    if (o->boot != "ufs" && o->boot != "emmc")
        return usage_error("--boot must be ufs or emmc, not '" + o->boot + "'");
    if (sector_size.empty())
        o->sector_size = o->boot == "ufs" ? 4096 : 512;
    else if (sector_size == "512" || sector_size == "4096")
        o->sector_size = static_cast<uint32_t>(std::stoul(sector_size));
    else
        return usage_error("--sector-size must be 512 or 4096, not '" + sector_size + "'");
    return std::nullopt;
}

// A path LD_PRELOAD takes as one entry: it splits at blanks and colons.
bool preload_safe(const std::string &p) { return p.find_first_of(" \t\n:") == std::string::npos; }

// An ELF shared library: anything else LD_PRELOAD skips with a message and
// the daemon runs without the emulation.
bool is_elf_library(const std::string &p) {
    unsigned char h[18] = {};
    std::ifstream f(p, std::ios::binary);
    if (!f.read(reinterpret_cast<char *>(h), sizeof h)) return false;
    const bool le = h[5] == 1;
    const unsigned type = le ? h[16] | h[17] << 8 : h[17] | h[16] << 8;
    return memcmp(h,
                  "\x7f"
                  "ELF",
                  4) == 0 &&
           type == 3;  // ET_DYN
}

bool on_path(const char *tool) {
    const char *path = getenv("PATH");
    std::istringstream in(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(in, dir, ':');)
        if (access(((dir.empty() ? "." : dir) + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// What gptl_sim checks before it makes anything.
struct Checked {
    std::string here, daemon, preload, layout;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<int> image_locks;
};

std::optional<int> check(const Options &o, Checked *c) {
    if (geteuid() != 0) {
        say("needs root (loop devices and a private mount namespace); run it as root, e.g. "
            "with sudo");
        return kFailed;
    }
    c->here = dir_of(real("/proc/self/exe"));
    if (!o.user.empty()) {
        const passwd *pw = getpwnam(o.user.c_str());
        if (pw == nullptr) return usage_error("--user: no such user '" + o.user + "'");
        c->uid = pw->pw_uid;
        c->gid = pw->pw_gid;
    }
    c->daemon = o.daemon.empty() ? c->here + "/gpt_listenerd" : o.daemon;
    if (access(c->daemon.c_str(), X_OK) != 0) {
        say("no daemon at %s: build it (cmake --build <dir>) or pass --daemon", c->daemon.c_str());
        return kFailed;
    }
    c->daemon = real(c->daemon);
    // eMMC has no SG_IO to emulate: a --preload given is not loaded there.
    if (o.boot == "ufs") {
        c->preload = o.preload;
        // The build tree's emulator, or one installed beside the tools.
        for (const char *p :
             {"/../platform/ufs_emu/libgptl_ufs_emu_preload.so", "/libgptl_ufs_emu_preload.so",
              "/../" GPTL_INSTALL_LIBDIR "/libgptl_ufs_emu_preload.so"})
            if (c->preload.empty() && is_file(c->here + p)) c->preload = c->here + p;
        if (c->preload.empty()) {
            say("UFS emulator library libgptl_ufs_emu_preload.so not found: build it (target "
                "gptl_ufs_emu_preload) or pass --preload");
            return kFailed;
        }
        if (!is_file(c->preload)) {
            say("no preload library at %s", c->preload.c_str());
            return kFailed;
        }
        if (!is_elf_library(c->preload)) {
            say("--preload %s is not an ELF shared library: LD_PRELOAD would skip it and the "
                "daemon would run without the UFS emulation",
                c->preload.c_str());
            return kFailed;
        }
        c->preload = real(c->preload);
    }
    if (access("/dev/loop-control", F_OK) != 0) {
        say("no /dev/loop-control: load the loop module (modprobe loop); gptl_sim cannot run "
            "inside another gptl_sim");
        return kFailed;
    }
    std::vector<std::pair<const char *, const char *>> tools{{"losetup", "util-linux"}};
    if (o.images.empty()) tools.emplace_back("sgdisk", "gdisk");
    for (const auto &[tool, package] : tools) {
        if (!on_path(tool)) {
            say("%s not found: apt-get install %s", tool, package);
            return kFailed;
        }
    }
    if (o.images.empty()) {
        if (o.boot != "ufs" || o.sector_size != 4096)
            return usage_error(
                "the built-in device is UFS with 4096-byte sectors; pass --image "
                "for other layouts");
        for (const char *p :
             {"/ufs_layout.sh", "/../" GPTL_INSTALL_DATADIR "/gpt_listener/ufs_layout.sh"})
            if (c->layout.empty() && is_file(c->here + p)) c->layout = c->here + p;
        if (c->layout.empty()) {
            say("ufs_layout.sh, the built-in device's layout, is not next to %s", c->here.c_str());
            return kFailed;
        }
    }
    if (o.images.size() > 32) return usage_error("at most 32 images (the library's disk limit)");
    std::vector<std::pair<dev_t, ino_t>> seen;
    const uint64_t ss = o.sector_size;
    for (const std::string &img : o.images) {
        struct stat st;
        if (stat(img.c_str(), &st) != 0) return usage_error("no such image: " + img);
        if (!S_ISREG(st.st_mode))
            return usage_error(img + " is not a regular file (give an image file)");
        // One file on two loop devices would be two disks that overwrite each
        // other; a link or another path to it is the same file.
        for (const auto &s : seen)
            if (s.first == st.st_dev && s.second == st.st_ino)
                return usage_error(img + " is given twice (the same file as an earlier --image)");
        seen.emplace_back(st.st_dev, st.st_ino);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size % ss != 0 || size < 2 * ss)
            return usage_error(img + ": " + std::to_string(size) +
                               " bytes is not a whole number of " + std::to_string(ss) +
                               "-byte sectors (at least 2)");
        // Held for the whole run, by the watcher too: a second simulator on
        // the same file is refused even while the first starts.
        const int lock = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock < 0) {
            say("cannot open %s: %s", img.c_str(), strerror(errno));
            return kFailed;
        }
        if (!gptl_tools::gpt_signature_at(lock, ss)) {
            const std::string why = gptl_tools::no_gpt_reason(lock, ss, size);
            close(lock);
            return usage_error(img + " has no GPT header at LBA 1 of " + std::to_string(ss) +
                               "-byte sectors, " + why +
                               " (make one with sgdisk on a loop device of that block size, "
                               "or pass the right --sector-size)");
        }
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            say("%s is served by another simulator: one file on two loop devices would be two "
                "disks writing over each other",
                img.c_str());
            return kFailed;
        }
        c->image_locks.push_back(lock);
        const std::vector<std::string> on = gptl_sim::loop_devices_on(img);
        if (!on.empty()) {
            say("%s is already on %s: one file on two loop devices would be two disks writing "
                "over each other (detach it with losetup -d)",
                img.c_str(), on[0].c_str());
            return kFailed;
        }
    }
    return std::nullopt;
}

// gptl_sim --probe-bsg NODE BLOCK_NODE SECTOR_SIZE, run by the simulator
// under the emulator's preload: one READ(10) of LBA 0 through SG_IO, which
// must answer what the block node holds.
int probe_bsg(const char *node, const char *block, uint32_t ss) {
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", node, strerror(errno));
        return kFailed;
    }
    std::vector<uint8_t> data(ss), want(ss);
    gptl_tools::SgRead10 r;
    const sg_io_v4 &h = r.hdr;
    const int ret = gptl_tools::sg_read10(fd, 0, data.data(), ss, &r);
    const int err = errno;
    close(fd);
    if (ret != 0) {
        fprintf(stderr, "SG_IO on %s failed: %s (errno %d)\n", node, strerror(err), err);
        return kFailed;
    }
    if (h.device_status != 0 || h.transport_status != 0 || h.driver_status != 0) {
        fprintf(stderr, "READ(10) on %s answered device status 0x%x, transport 0x%x, driver 0x%x\n",
                node, h.device_status, h.transport_status, h.driver_status);
        return kFailed;
    }
    const int b = open(block, O_RDONLY | O_CLOEXEC);
    const bool same =
        b >= 0 && pread(b, want.data(), ss, 0) == static_cast<ssize_t>(ss) && want == data;
    if (b >= 0) close(b);
    if (!same) {
        fprintf(stderr, "READ(10) on %s does not answer what %s holds\n", node, block);
        return kFailed;
    }
    return 0;
}

// What the simulator takes through its signalfd: the stop signals and
// SIGCHLD.
sigset_t taken_signals() {
    sigset_t take;
    sigemptyset(&take);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&take, sig);
    return take;
}

// What a child gets: argv, its environment, descriptors to put at 1, 2 and
// 3, its own process group or the simulator's, and maybe another user.
struct Spawn {
    std::vector<std::string> argv;
    const std::vector<std::string> *env = nullptr;
    int out = -1, err = -1, fd3 = -1;
    bool own_group = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

class Session {
  public:
    Session(const Options &o, Checked &c) : o_(o), c_(c) {}
    int run();

  private:
    // ---- events
    void take_signals();
    bool pump(int fd, int timeout_ms);
    bool ended(pid_t pid, int *status);
    int wait_child(pid_t pid, bool end_on_stop);
    void end_child(pid_t pid, int term_ms);
    pid_t spawn(const Spawn &s);

    // ---- start-up steps; false when the session cannot go on (said)
    bool make_tmp();
    bool start_watcher();
    bool enter_namespace();
    bool attach(const std::string &img, std::string *dev);
    bool make_builtin();
    bool make_images();
    bool read_queues();
    bool make_dev();
    bool make_sys_block();
    bool make_sock_dir();
    bool copy_tools();
    void make_env();
    bool probe();
    bool start_daemon();
    int serve();
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    int teardown(int rc);
    bool stopping() const { return stop_sig_ != 0; }

    const Options &o_;
    Checked &c_;
    int sfd_ = -1;
    int stop_sig_ = 0;
    std::map<pid_t, int> ended_;
    std::vector<pid_t> helpers_;
    pid_t daemon_ = 0, cmd_ = 0, watcher_ = 0;
    int watch_fd_ = -1;
    std::string tmp_, state_, sock_dir_, run_user_, tools_;
    std::vector<Image> attached_;
    std::vector<std::string> names_, devs_;
    std::vector<dev_t> rdevs_;
    std::vector<std::vector<std::pair<std::string, std::string>>> queues_;
    std::string emu_;
    std::vector<std::string> env_;
    int partitions_ = 0;
};

void Session::take_signals() {
    signalfd_siginfo si;
    while (read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig != SIGCHLD && stop_sig_ == 0) stop_sig_ = sig;
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) ended_[pid] = status;
}

bool Session::pump(int fd, int timeout_ms) {
    pollfd p[2] = {{sfd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    take_signals();
    return n > 0 && fd >= 0 && p[1].revents != 0;
}

bool Session::ended(pid_t pid, int *status) {
    auto it = ended_.find(pid);
    if (it == ended_.end()) return false;
    if (status != nullptr) *status = it->second;
    return true;
}

int Session::wait_child(pid_t pid, bool end_on_stop) {
    bool sent = false;
    int status = 0;
    while (!ended(pid, &status)) {
        if (end_on_stop && stopping() && !sent) {
            kill(pid, SIGTERM);
            sent = true;
        }
        pump(-1, 100);
    }
    return status;
}

// SIGTERM, then SIGKILL after term_ms; reaped either way.
void Session::end_child(pid_t pid, int term_ms) {
    if (pid <= 0 || ended(pid, nullptr)) return;
    kill(pid, SIGTERM);
    for (int waited = 0; !ended(pid, nullptr) && waited < term_ms; waited += 50) pump(-1, 50);
    if (ended(pid, nullptr)) return;
    say("process %d did not end on SIGTERM: SIGKILL", pid);
    kill(pid, SIGKILL);
    while (!ended(pid, nullptr)) pump(-1, 50);
}

pid_t Session::spawn(const Spawn &s) {
    std::vector<char *> argv, envp;
    for (const std::string &a : s.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (s.env != nullptr)
        for (const std::string &e : *s.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0 && s.own_group) setpgid(pid, pid);
        return pid;
    }
    if (s.own_group) {
        setpgid(0, 0);
        gptl_sim::forget_signals();
    } else {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    signal(SIGPIPE, SIG_DFL);
    if (s.out >= 0) dup2(s.out, STDOUT_FILENO);
    if (s.err >= 0) dup2(s.err, STDERR_FILENO);
    if (s.fd3 >= 0) dup2(s.fd3, 3);
    if (s.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(s.gid) != 0 || setuid(s.uid) != 0)) {
        dprintf(STDERR_FILENO, "%s: cannot become uid %u: %s\n", kProg, s.uid, strerror(errno));
        _exit(127);
    }
    if (s.env != nullptr) environ = envp.data();
    execvp(argv[0], argv.data());
    dprintf(STDERR_FILENO, "%s: cannot run %s: %s\n", kProg, argv[0], strerror(errno));
    _exit(127);
}

bool Session::fail(const char *fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Said only when no signal is what ended the session.
    take_signals();
    if (!stopping()) say("%s", msg);
    return false;
}

bool Session::make_tmp() {
    const char *t = getenv("TMPDIR");
    const std::string base = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/gptl-sim." +
                             std::to_string(getpid());
    srandom(static_cast<unsigned>(time(nullptr) ^ getpid()));
    for (int tries = 0; tries < 100; ++tries) {
        const std::string d = base + "." + std::to_string(random() % 1000000);
        if (mkdir(d.c_str(), 0700) == 0) {
            tmp_ = d;
            state_ = d + "/state";
            unsigned long long start = 0;
            gptl_sim::process_start(getpid(), &start);
            gptl_sim::note(state_, "sim " + std::to_string(start));
            return true;
        }
        if (errno != EEXIST) break;
    }
    return fail("cannot make a temporary folder in %s: %s", dir_of(base).c_str(), strerror(errno));
}

// The watcher waits for a byte on a pipe: the simulator sends it once it has
// torn down; end of file without it means the simulator died, and the
// watcher removes what the state file lists. In a process group of its own,
// a signal to the simulator's group passes it by.
bool Session::start_watcher() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail("cannot make a pipe: %s", strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) return fail("cannot fork: %s", strerror(errno));
    if (pid == 0) {
        close(p[1]);
        setpgid(0, 0);
        prctl(PR_SET_NAME, "gptl_sim_watch");
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close(sfd_);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        char c;
        ssize_t n;
        while ((n = read(p[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) _exit(0);
        say("the simulator (pid %d) ended without its teardown: its watcher removes what it "
            "held",
            getppid());
        gptl_sim::State s;
        gptl_sim::read_state(state_, &s);
        _exit(gptl_sim::clean_after(tmp_, s) ? 0 : kFailed);
    }
    close(p[0]);
    watcher_ = pid;
    watch_fd_ = p[1];
    unsigned long long start = 0;
    for (int i = 0; i < 100 && !gptl_sim::process_start(pid, &start); ++i) pump(-1, 1);
    gptl_sim::note(state_, "watcher " + std::to_string(pid) + " " + std::to_string(start));
    return true;
}

bool Session::enter_namespace() {
    if (unshare(CLONE_NEWNS) != 0)
        return fail("cannot make a private mount namespace: %s", strerror(errno));
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("cannot make the mounts private: %s", strerror(errno));
    return true;
}

bool Session::attach(const std::string &img, std::string *dev) {
    Image noted;
    noted.path = real(img);
    noted.before = gptl_sim::loop_devices_on(noted.path);
    std::string before;
    for (const std::string &d : noted.before) before += (before.empty() ? "" : ",") + d;
    gptl_sim::note(state_,
                   "image " + (before.empty() ? std::string("-") : before) + " " + noted.path);
    attached_.push_back(noted);
    const Ran r = run_program(
        {"losetup", "--find", "--show", "-b", std::to_string(o_.sector_size), noted.path});
    *dev = trim(r.out);
    if (!r.ok() || dev->empty())
        return fail("losetup failed on %s: %s", img.c_str(),
                    r.err.empty() ? "no loop device named" : trim(r.err).c_str());
    return true;
}

// The built-in device: its LUNs as images in the temporary folder, on loop
// devices, laid out by sgdisk all at once (it waits a second for the kernel
// after writing).
bool Session::make_builtin() {
    const Ran table = run_program({"bash", "-c", ". \"$0\" && ufs_sgdisk_table", c_.layout});
    if (!table.ok())
        return fail("cannot read the layout in %s: %s", c_.layout.c_str(), table.err.c_str());
    std::istringstream lines(table.out);
    std::vector<std::pair<pid_t, std::string>> runs;
    bool ok = true;
    for (std::string line; ok && !stopping() && std::getline(lines, line);) {
        std::istringstream in(line);
        std::string name;
        unsigned long long kib = 0;
        in >> name >> kib;
        std::vector<std::string> args{"sgdisk"};
        for (std::string w; in >> w;) {
            args.push_back(w);
            if (w == "-n") ++partitions_;
        }
        const std::string img = tmp_ + "/" + name + ".img";
        const int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kib * 1024)) != 0) {
            if (fd >= 0) close(fd);
            return fail("cannot make %s: %s", img.c_str(), strerror(errno));
        }
        close(fd);
        std::string dev;
        if (!attach(img, &dev)) {
            ok = false;
            break;
        }
        names_.push_back(name);
        devs_.push_back(dev);
        args.push_back(dev);
        const std::string log = tmp_ + "/sgdisk-" + name + ".log";
        const int lfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Spawn s;
        s.argv = args;
        s.out = s.err = lfd;
        s.own_group = true;
        const pid_t pid = spawn(s);
        if (lfd >= 0) close(lfd);
        if (pid < 0) return fail("cannot fork: %s", strerror(errno));
        helpers_.push_back(pid);
        runs.emplace_back(pid, name);
    }
    // Every sgdisk waited for, so that none holds a loop device past the
    // detach.
    std::string failed;
    for (const auto &[pid, name] : runs) {
        const int status = wait_child(pid, true);
        if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && failed.empty() && !stopping())
            failed = name;
    }
    helpers_.clear();
    if (!ok || stopping()) return false;
    if (!failed.empty()) {
        fputs(read_file(tmp_ + "/sgdisk-" + failed + ".log").c_str(), stderr);
        return fail("sgdisk failed on %s", failed.c_str());
    }
    std::string n, d;
    for (size_t i = 0; i < names_.size(); ++i) {
        n += (i ? " " : "") + names_[i];
        d += (i ? " " : "") + devs_[i];
    }
    say("built-in UFS device: %s on %s, %d partitions", n.c_str(), d.c_str(), partitions_);
    return true;
}

bool Session::make_images() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < o_.images.size() && !stopping(); ++i) {
        std::string name;
        if (o_.boot == "ufs")
            name = i < 26 ? std::string("sd") + kLetters[i] : std::string("sda") + kLetters[i - 26];
        else
            name = "mmcblk" + std::to_string(i);
        std::string dev;
        if (!attach(o_.images[i], &dev)) return false;
        names_.push_back(name);
        devs_.push_back(dev);
        say("%s: %s on %s", name.c_str(), o_.images[i].c_str(), dev.c_str());
    }
    return !stopping();
}

// The loop devices' numbers, and their queues, which are what the kernel
// would report for the disks; read before /dev is ours.
bool Session::read_queues() {
    for (const std::string &d : devs_) {
        struct stat st;
        if (stat(d.c_str(), &st) != 0)
            return fail("cannot stat %s: %s", d.c_str(), strerror(errno));
        rdevs_.push_back(st.st_rdev);
        std::vector<std::pair<std::string, std::string>> q;
        for (const char *a : {"logical_block_size", "max_hw_sectors_kb", "max_segments"}) {
            const std::string v = trim(read_file("/sys/block/" + d.substr(5) + "/queue/" + a));
            if (!v.empty()) q.emplace_back(a, v);
        }
        queues_.push_back(q);
    }
    return true;
}

bool mount_tmpfs(const char *where) {
    if (mount("gptl-sim", where, "tmpfs", 0, "mode=0755") == 0) return true;
    say("cannot mount a tmpfs on %s: %s", where, strerror(errno));
    return false;
}

bool make_node(const std::string &path, mode_t mode, dev_t dev, uid_t uid = 0, gid_t gid = 0) {
    if (mknod(path.c_str(), mode, dev) != 0 || chmod(path.c_str(), mode & 07777) != 0 ||
        chown(path.c_str(), uid, gid) != 0) {
        say("cannot make %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool make_dirs(const std::string &path) {
    std::string sofar;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty()) continue;
        sofar += "/" + part;
        if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
            say("cannot make %s: %s", sofar.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text << "\n";
    f.close();
    if (f) return true;
    say("cannot write %s", path.c_str());
    return false;
}

// /dev of our own: the nodes programs need and the boot-device link; the
// disks' nodes come with /sys/block.
bool Session::make_dev() {
    if (!mount_tmpfs("/dev")) return false;
    static constexpr struct {
        const char *name;
        unsigned major, minor;
    } kNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                  {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto &n : kNodes)
        if (!make_node(std::string("/dev/") + n.name, S_IFCHR | 0666, makedev(n.major, n.minor)))
            return false;
    for (const auto &[link, to] : {std::pair{"/dev/fd", "/proc/self/fd"},
                                   {"/dev/stdin", "/proc/self/fd/0"},
                                   {"/dev/stdout", "/proc/self/fd/1"},
                                   {"/dev/stderr", "/proc/self/fd/2"}})
        if (symlink(to, link) != 0) return fail("cannot make %s: %s", link, strerror(errno));
    const std::string controller = o_.boot == "ufs" ? "/dev/block/platform/soc/1d84000.ufshc"
                                                    : "/dev/block/platform/soc/7c4000.sdhci";
    if (!make_dirs("/dev/shm") || !make_dirs(controller)) return false;
    chmod("/dev/shm", 01777);
    if (symlink(controller.substr(11).c_str(), "/dev/block/bootdevice") != 0)
        return fail("cannot make /dev/block/bootdevice: %s", strerror(errno));
    return true;
}

// /sys/block with an entry per disk, each disk's block node, and on UFS the
// emulated bsg nodes; sets emu_, the emulator's list of them.
bool Session::make_sys_block() {
    if (!mount_tmpfs("/sys/block")) return false;
    // With --user, the nodes are the device's: root and the daemon's group.
    const mode_t mode = o_.user.empty() ? 0600 : 0660;
    for (size_t i = 0; i < names_.size(); ++i) {
        const std::string &name = names_[i];
        const std::string sys = "/sys/block/" + name;
        if (!make_node("/dev/block/" + name, S_IFBLK | mode, rdevs_[i], 0, c_.gid) ||
            !make_dirs(sys + "/device") || !make_dirs(sys + "/queue"))
            return false;
        for (const auto &[attr, value] : queues_[i])
            if (!write_text(sys + "/queue/" + attr, value)) return false;
        if (o_.boot == "ufs") {
            // The bsg node only has to exist: the emulator knows it by inode and
            // runs its SCSI commands against the disk's block node.
            const std::string entry = "0:0:0:" + std::to_string(i);
            if (!make_dirs(sys + "/device/bsg/" + entry) ||
                !make_node("/dev/" + entry, S_IFCHR | mode, makedev(1, 3), 0, c_.gid))
                return false;
            emu_ += (emu_.empty() ? "" : ",") + ("/dev/" + entry) + "=/dev/block/" + name + ":" +
                    std::to_string(o_.sector_size);
        } else if (!write_text(sys + "/device/type", "MMC")) {
            return false;
        }
    }
    // What else a phone's /sys/block shows; discovery must pass over it.
    for (const char *other : {"loop0", "ram0", "zram0", "dm-0"})
        if (!make_dirs(std::string("/sys/block/") + other)) return false;
    return true;
}

// Whether a listener holds its id in dir (the stand-in channel's lock).
bool listener_held(const std::string &dir, uint32_t id) {
    const std::string lock = dir + "/listener-" + std::to_string(id) + ".lock";
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The socket folder of this simulator's own, unless TROVIX_SOCKET_DIR names
// another: two simulators must not share a listener's socket.
bool Session::make_sock_dir() {
    const char *env = getenv("TROVIX_SOCKET_DIR");
    std::string given = env != nullptr ? env : "";
    if (!given.empty()) {
        // Named in full, so that a client elsewhere can be pointed at it.
        if (given[0] != '/') {
            char cwd[PATH_MAX];
            given = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "/" + given;
        }
        while (given.size() > 1 && given.back() == '/') given.pop_back();
        const std::string base = given.substr(given.rfind('/') + 1);
        if (dir_of(given) == "/run/trovix" && base.rfind("gptl-sim.", 0) == 0) {
            // Exported from another simulator's line: its folder, not a choice.
            say("TROVIX_SOCKET_DIR names another simulator's socket folder (%s): this one makes "
                "its own",
                given.c_str());
        } else {
            if (listener_held(given, o_.listener_id))
                return fail(
                    "listener %u is served already in %s (TROVIX_SOCKET_DIR, from the "
                    "environment): unset it for a socket folder of this simulator's "
                    "own, or pick another --listener-id",
                    o_.listener_id, given.c_str());
            sock_dir_ = given;
            return true;
        }
    }
    for (int tries = 0; tries < 100; ++tries) {
        if (mkdir("/run/trovix", 0755) == 0) gptl_sim::mark_run_made();
        const std::string d = "/run/trovix/gptl-sim." + std::to_string(getpid()) + "." +
                              std::to_string(random() % 100000);
        gptl_sim::note(state_, "sockdir " + d);
        if (mkdir(d.c_str(), 0755) == 0) {
            sock_dir_ = d;
            if (!o_.user.empty() && chown(d.c_str(), c_.uid, c_.gid) != 0)
                return fail("cannot give %s to %s: %s", d.c_str(), o_.user.c_str(),
                            strerror(errno));
            say("socket folder %s (set TROVIX_SOCKET_DIR to choose one)", d.c_str());
            return true;
        }
        // ENOENT: /run/trovix went with the last simulator out meanwhile.
        if (errno != EEXIST && errno != ENOENT) break;
    }
    return fail("cannot make a socket folder in /run/trovix: %s", strerror(errno));
}

// A daemon run as another user cannot reach a build tree in a folder only
// root may enter (a 0700 home, a CI checkout): it runs from copies of itself,
// of the libraries its RUNPATH finds and of the preload, found through
// LD_LIBRARY_PATH (searched before RUNPATH). Their folder is root's 0755
// under /run, which every user reaches and only root writes: the temporary
// folder's parent may be private (pam_tmpdir's), and the preload's copy is
// loaded by the command too, as root.
bool Session::copy_tools() {
    if (c_.uid == 0) return true;
    std::string dir;
    for (int tries = 0; tries < 100 && tools_.empty(); ++tries) {
        dir = "/run/gptl-sim-tools." + std::to_string(getpid()) + "." +
              std::to_string(random() % 100000);
        gptl_sim::note(state_, "tools " + dir);
        if (mkdir(dir.c_str(), 0755) == 0)
            tools_ = dir;
        else if (errno != EEXIST)
            break;
    }
    // The mode set, not asked of mkdir: the umask may be 077.
    if (tools_.empty() || chmod(dir.c_str(), 0755) != 0)
        return fail("cannot make %s to run the daemon as %s from: %s", dir.c_str(), o_.user.c_str(),
                    strerror(errno));
    const Ran ldd = run_program({"ldd", c_.daemon});
    if (!ldd.ok())
        return fail("cannot list the libraries of %s for %s: %s", c_.daemon.c_str(),
                    o_.user.c_str(), trim(ldd.err + ldd.out).c_str());
    std::vector<std::string> files{c_.daemon};
    std::istringstream lines(ldd.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" => /");
        if (at == std::string::npos) continue;
        const std::string lib = line.substr(at + 4, line.rfind(" (") - at - 4);
        // The system's libraries every user reaches.
        bool system = false;
        for (const char *d : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"})
            system = system || lib.rfind(d, 0) == 0;
        if (!system) files.push_back(lib);
    }
    if (!c_.preload.empty()) files.push_back(c_.preload);
    for (const std::string &f : files) {
        const std::string to = dir + f.substr(f.rfind('/'));
        std::error_code ec;
        std::filesystem::copy_file(f, to, ec);
        if (ec || chmod(to.c_str(), 0755) != 0)
            return fail("cannot copy %s to %s for %s: %s", f.c_str(), dir.c_str(), o_.user.c_str(),
                        ec ? ec.message().c_str() : strerror(errno));
    }
    c_.daemon = dir + c_.daemon.substr(c_.daemon.rfind('/'));
    if (!c_.preload.empty()) c_.preload = dir + c_.preload.substr(c_.preload.rfind('/'));
    // Checked rather than assumed: /run may be closed to USER.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(c_.gid) == 0 && setuid(c_.uid) == 0 &&
                      access(c_.daemon.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return fail("%s cannot run the daemon's copy %s", o_.user.c_str(), c_.daemon.c_str());
    return true;
}

// The namespace's environment for the daemon and the command.
void Session::make_env() {
    std::map<std::string, std::string> set{
        {"GPTL_LISTENER_ID", std::to_string(o_.listener_id)},
        {"TROVIX_SOCKET_DIR", sock_dir_},
        {"PATH", c_.here + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")}};
    // The emulation is part of the namespace's device: the command (a second
    // daemon with --map-only, sgdisk, ...) gets it too. An instrumented
    // program would refuse a preload ahead of its sanitizer without the
    // ASan option.
    if (!c_.preload.empty()) {
        set["LD_PRELOAD"] = c_.preload;
        set["GPTL_UFS_EMU"] = emu_;
        const char *asan = getenv("ASAN_OPTIONS");
        set["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan ? asan + std::string(":") : "") +
                              "verify_asan_link_order=0";
    }
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (set.count(kv.substr(0, kv.find('='))) == 0) env_.push_back(kv);
    }
    for (const auto &[k, v] : set) env_.push_back(k + "=" + v);
}

// One READ(10) through SG_IO on the first bsg node, under the preload as the
// daemon will run: the UFS path must be live before the simulator says
// ready, or every transfer would fall back to the block node unseen.
bool Session::probe() {
    if (c_.preload.empty()) return true;
    if (!preload_safe(c_.preload)) {
        // LD_PRELOAD splits at blanks and colons: a link of a plain name.
        const std::string link = tmp_ + "/libgptl_ufs_emu_preload.so";
        if (!preload_safe(link))
            return fail(
                "the preload's path '%s' holds a blank or colon, which LD_PRELOAD cannot "
                "take, and so does the temporary folder %s: set TMPDIR to a plain path",
                c_.preload.c_str(), tmp_.c_str());
        if (symlink(c_.preload.c_str(), link.c_str()) != 0)
            return fail("cannot link the preload at %s: %s", link.c_str(), strerror(errno));
        c_.preload = link;
    }
    make_env();
    const std::string err = tmp_ + "/probe.err";
    const int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Spawn s;
    s.argv = {c_.here + "/gptl_sim", "--probe-bsg", "/dev/0:0:0:0", "/dev/block/" + names_[0],
              std::to_string(o_.sector_size)};
    s.env = &env_;
    s.out = s.err = efd;
    s.own_group = true;
    const pid_t pid = spawn(s);
    if (efd >= 0) close(efd);
    if (pid < 0) return fail("cannot fork: %s", strerror(errno));
    helpers_.push_back(pid);
    const int status = wait_child(pid, true);
    helpers_.clear();
    if (stopping()) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    return fail("the UFS emulation is not live (%s): %s", c_.preload.c_str(),
                trim(read_file(err)).c_str());
}

// gpt_listenerd --map-only or --check as the COMMAND registers no listener:
// no daemon needs to serve, and none may keep the command from its own.
bool serves_nothing(const std::vector<std::string> &cmd) {
    if (cmd.empty() || cmd[0].substr(cmd[0].rfind('/') + 1) != "gpt_listenerd") return false;
    for (size_t i = 1; i < cmd.size(); ++i)
        if (cmd[i] == "--map-only" || cmd[i] == "--check") return true;
    return false;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Starts gpt_listenerd with the emulation, in a process group of its own
// (the simulator alone ends it), and waits until it is ready.
bool Session::start_daemon() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return fail("cannot make a pipe: %s", strerror(errno));
    Spawn s;
    s.argv = {c_.daemon, "--ready-fd", "3"};
    if (o_.map) s.argv.push_back("--map");
    if (o_.keep_going) s.argv.push_back("--keep-going");
    if (!o_.log_level.empty()) s.argv.insert(s.argv.end(), {"--log-level", o_.log_level});
    s.argv.push_back(std::to_string(o_.listener_id));
    // Only the daemon runs from the copies: the command keeps its own build's.
    std::vector<std::string> env = env_;
    if (!tools_.empty()) {
        const char *had = getenv("LD_LIBRARY_PATH");
        std::erase_if(env,
                      [](const std::string &e) { return e.rfind("LD_LIBRARY_PATH=", 0) == 0; });
        env.push_back("LD_LIBRARY_PATH=" + tools_ +
                      (had != nullptr && *had ? ":" + std::string(had) : ""));
    }
    s.env = &env;
    // Its stdout too is status here: the command's stdout is the command's.
    s.out = STDERR_FILENO;
    s.fd3 = ready[1];
    s.own_group = true;
    s.uid = c_.uid;
    s.gid = c_.gid;
    daemon_ = spawn(s);
    close(ready[1]);
    if (daemon_ < 0) {
        close(ready[0]);
        daemon_ = 0;
        return fail("cannot fork: %s", strerror(errno));
    }
    unsigned long long start = 0;
    if (gptl_sim::process_start(daemon_, &start))
        gptl_sim::note(state_, "daemon " + std::to_string(daemon_) + " " + std::to_string(start));
    std::string got;
    int status = 0;
    const time_t deadline = time(nullptr) + 60;
    while (got.find('\n') == std::string::npos && !stopping() && time(nullptr) < deadline) {
        if (pump(ready[0], 1000)) {
            char buf[16];
            const ssize_t n = read(ready[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        } else if (ended(daemon_, nullptr)) {
            break;
        }
    }
    close(ready[0]);
    // Its end closes the pipe before its SIGCHLD comes.
    for (int waited = 0;
         got != "READY\n" && !stopping() && !ended(daemon_, nullptr) && waited < 10000;
         waited += 50)
        pump(-1, 50);
    if (stopping()) return false;
    if (got != "READY\n") {
        if (!ended(daemon_, &status)) {
            say("gpt_listenerd did not say READY within 60 s");
            return false;
        }
        daemon_ = 0;
        return fail("gpt_listenerd did not become ready (it %s); see its messages above",
                    ending(status).c_str());
    }
    say("ready: %s boot device, disks %s, listener %u", o_.boot.c_str(), joined(names_).c_str(),
        o_.listener_id);
    const std::string client = "TROVIX_SOCKET_DIR=" + sock_dir_ + " " + c_.here +
                               "/gptl_client --listener-id " + std::to_string(o_.listener_id) +
                               " lookup <type GUID>";
    if (o_.user.empty())
        say("from another shell: %s", client.c_str());
    else
        say("from another shell, as %s (or root): %s", o_.user.c_str(), client.c_str());
    return true;
}

// Until the command ends, a signal comes, or the daemon dies. The status.
int Session::serve() {
    if (!o_.cmd.empty()) {
        Spawn s;
        s.argv = o_.cmd;
        s.env = &env_;
        cmd_ = spawn(s);
        if (cmd_ < 0) {
            cmd_ = 0;
            fail("cannot fork: %s", strerror(errno));
            return kFailed;
        }
        unsigned long long start = 0;
        if (gptl_sim::process_start(cmd_, &start))
            gptl_sim::note(state_, "cmd " + std::to_string(cmd_) + " " + std::to_string(start));
    } else {
        say("serving until Ctrl-C");
    }
    int status = 0;
    for (;;) {
        if (stopping()) return 128 + stop_sig_;
        if (daemon_ != 0 && ended(daemon_, &status)) {
            say("gpt_listenerd %s while the session ran: the session failed",
                ending(status).c_str());
            daemon_ = 0;
            return kFailed;
        }
        if (cmd_ != 0 && ended(cmd_, &status)) {
            cmd_ = 0;
            return exit_code(status);
        }
        pump(-1, -1);
    }
}

int Session::teardown(int rc) {
    // The command first: it may be talking to the daemon.
    end_child(cmd_, 5000);
    for (pid_t h : helpers_) end_child(h, 5000);
    if (daemon_ != 0) {
        int status = 0;
        end_child(daemon_, 10000);
        ended(daemon_, &status);
        // Stopped before its signals were set, it dies of the SIGTERM.
        if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && !stopping()) {
            say("gpt_listenerd %s", ending(status).c_str());
            if (rc == 0) rc = kFailed;
        }
    }
    // Our tmpfs mounts, the last made first; the namespace is private, so
    // every one named gptl-sim is ours.
    std::vector<std::string> mounts;
    {
        std::ifstream m("/proc/self/mounts");
        for (std::string src, mnt, rest; m >> src >> mnt && std::getline(m, rest);)
            if (src == "gptl-sim") mounts.push_back(mnt);
    }
    bool clean = true;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (umount(it->c_str()) != 0 && umount2(it->c_str(), MNT_DETACH) != 0) {
            say("could not unmount %s: %s", it->c_str(), strerror(errno));
            clean = false;
        }
    }
    for (const Image &img : attached_) clean = gptl_sim::detach_image(img) && clean;
    if (!sock_dir_.empty() && sock_dir_.rfind("/run/trovix/gptl-sim.", 0) == 0)
        clean = gptl_sim::remove_sock_dir(sock_dir_) && clean;
    if (!tools_.empty()) clean = gptl_sim::remove_tree(tools_) && clean;
    if (!tmp_.empty()) clean = gptl_sim::remove_tree(tmp_) && clean;
    if (!clean && rc == 0) rc = kFailed;
    if (watch_fd_ >= 0) {
        (void)!write(watch_fd_, "x", 1);
        close(watch_fd_);
        for (int waited = 0; !ended(watcher_, nullptr) && waited < 5000; waited += 10) pump(-1, 10);
    }
    return rc;
}

int Session::run() {
    const sigset_t take = taken_signals();
    sfd_ = signalfd(-1, &take, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd_ < 0) {
        say("cannot make a signalfd: %s", strerror(errno));
        return kFailed;
    }
    take_signals();
    int rc = kFailed;
    if (stopping()) return 128 + stop_sig_;
    const uint32_t assumed = o_.boot == "emmc" ? 512 : 4096;
    if (o_.sector_size != assumed) {
        const uint32_t f =
            o_.sector_size > assumed ? o_.sector_size / assumed : assumed / o_.sector_size;
        say("warning: the library counts LBAs in %u-byte sectors on %s; %u-byte images will be "
            "misread (sizes and offsets off by %ux)",
            assumed, o_.boot.c_str(), o_.sector_size, f);
    }
    bool ok = make_tmp() && start_watcher() && enter_namespace() &&
              (o_.images.empty() ? make_builtin() : make_images()) && !stopping() &&
              read_queues() && make_dev() && make_sys_block() && !stopping() && make_sock_dir() &&
              (serves_nothing(o_.cmd) || copy_tools());
    if (ok && !stopping() && (c_.preload.empty() || probe())) {
        if (env_.empty()) make_env();
        if (serves_nothing(o_.cmd)) {
            say("ready: %s boot device, disks %s; gpt_listenerd registers no listener: no "
                "daemon started",
                o_.boot.c_str(), joined(names_).c_str());
            rc = serve();
        } else if (start_daemon()) {
            rc = serve();
        }
    }
    take_signals();
    if (stopping()) rc = 128 + stop_sig_;
    return teardown(rc);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--probe-bsg") == 0)
        return probe_bsg(argv[2], argv[3], static_cast<uint32_t>(atoi(argv[4])));
    // Restored before anything else: a SIGINT ignored by the caller (a
    // script's background job) must stop this simulator all the same. A
    // SIGHUP ignored stays ignored (nohup). Blocked until the signalfd takes
    // them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    const sigset_t take = taken_signals();
    Options o;
    if (const std::optional<int> status = parse(argc, argv, &o)) return *status;
    if (o.cleanup) return gptl_sim::cleanup_dead();
    sigprocmask(SIG_BLOCK, &take, nullptr);
    Checked c;
    if (const std::optional<int> status = check(o, &c)) {
        // A signal that came meanwhile is what ended it.
        sigset_t pending;
        sigpending(&pending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&pending, sig)) return 128 + sig;
        return *status;
    }
    return Session(o, c).run();
}
