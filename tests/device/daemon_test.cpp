// The daemon on Linux's UFS driver as the trusted application meets it: the
// cross build's gpt_listenerd serves the real LUs and this test plays the
// secure side over the stand-in channel, so every status below is the one
// a request's answer carries. UfsFaults runs the daemon as root against
// the target's own faults (a read-only LU, a medium error, host and LU
// resets); UfsListenerUser runs it as the user examples/gpt_listenerd.rc
// names, on the nodes examples/ueventd.gpt_listener.rc opens to it (the
// guest's init gave them those owners and modes from the same file).
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "trovix_secure.h"

#include "child_process.h"
#include "device_env.h"
#include "messages.h"

namespace gptl::test::device {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFaultsListener = 201, kUserListener = 202, kEmmcListener = 203;
// A read over a bad block waits for the kernel's retries and the fallback's.
constexpr int kAnswerMs = 60000;
constexpr uint32_t kWriteDataOffset = 4096;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A program of the cross build, found from this test's own place in it
// (<build>/tests/device/gptl_device_tests).
std::string built(const std::string &rel) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string root(self, n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < 3 && !root.empty(); ++i) root.erase(root.rfind('/'));
    return root + "/" + rel;
}

// The words of each line of an init-style file that is not blank or a
// comment. Throws when the file cannot be read: the test must read the
// shipped file, not do without it.
std::vector<std::vector<std::string>> rc_lines(const std::string &name) {
    const std::string path = manifest().examples + "/" + name;
    std::ifstream in(path);
    if (manifest().examples.empty() || !in) throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::vector<std::string> words;
        for (std::string w; is >> w;) words.push_back(w);
        if (!words.empty() && words[0][0] != '#') out.push_back(words);
    }
    return out;
}

// A node line of the example ueventd file: node mode user group.
struct NodeRule {
    std::string node;
    mode_t mode;
    std::string user, group;
};
std::vector<NodeRule> node_rules() {
    std::vector<NodeRule> out;
    for (const auto &w : rc_lines("ueventd.gpt_listener.rc")) {
        if (w.size() != 4)
            throw std::runtime_error("ueventd line of " + std::to_string(w.size()) +
                                     " words: " + w[0]);
        out.push_back({w[0], static_cast<mode_t>(std::stoul(w[1], nullptr, 8)), w[2], w[3]});
    }
    return out;
}

uid_t uid_of(const std::string &user) {
    const passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr) throw std::runtime_error("no user " + user + " in the guest's /etc/passwd");
    return pw->pw_uid;
}
gid_t gid_of(const std::string &group) {
    const struct group *gr = getgrnam(group.c_str());
    if (gr == nullptr) throw std::runtime_error("no group " + group + " in the guest's /etc/group");
    return gr->gr_gid;
}

// Who the example init service runs the daemon as: its "user" line, and its
// "group" line (the first group primary, the others supplementary, as init
// sets them).
struct Identity {
    std::string user, group;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
Identity service_identity() {
    Identity id;
    for (const auto &w : rc_lines("gpt_listenerd.rc")) {
        if (w[0] == "user" && w.size() == 2) id.user = w[1];
        if (w[0] == "group" && w.size() >= 2) {
            id.group = w[1];
            for (size_t i = 2; i < w.size(); ++i) id.groups.push_back(gid_of(w[i]));
        }
    }
    if (id.user.empty() || id.group.empty())
        throw std::runtime_error("gpt_listenerd.rc names no user or group");
    id.uid = uid_of(id.user);
    id.gid = gid_of(id.group);
    if (id.uid == 0) throw std::runtime_error("the service's user is root");
    return id;
}

// In a child after fork: become `who` for good. False when it could not.
bool become(const Identity &who) {
    return setgroups(who.groups.size(), who.groups.data()) == 0 &&
           setresgid(who.gid, who.gid, who.gid) == 0 && setresuid(who.uid, who.uid, who.uid) == 0;
}

// Starts argv with stdout and stderr on out_fd and fd3 as descriptor 3 (if
// not -1), as `who` or as root.
ChildProcess spawn(const std::vector<std::string> &argv, const Identity *who, int out_fd, int fd3) {
    return ChildProcess::exec(argv[0], argv, nullptr, [=] {
        return dup2(out_fd, 1) >= 0 && dup2(out_fd, 2) >= 0 && (fd3 < 0 || dup2(fd3, 3) >= 0) &&
               (who == nullptr || become(*who));
    });
}

// Where the guest enforces SELinux (tests/device/selinux/guest_selinux.sh):
// the daemon's context, the launcher that starts a program as init starts
// a service, and the folder of the programs labelled for the domain.
// Empty context: no domain, the service's user alone.
struct DomainRun {
    std::string context, bin;
    std::vector<std::string> launch;
};
const DomainRun &domain_run() {
    static const DomainRun d = [] {
        DomainRun out;
        const char *c = getenv("GPTL_DEVICE_DOMAIN");
        if (c == nullptr || *c == '\0') return out;
        out.context = c;
        out.bin = env_or_die("GPTL_DEVICE_DOMAIN_BIN");
        std::istringstream is(env_or_die("GPTL_DEVICE_LAUNCH"));
        for (std::string w; is >> w;) out.launch.push_back(w);
        return out;
    }();
    return d;
}

// A program as the service runs: as `who`; or, in the domain, through the
// launcher (as root, as init), which becomes `who` and execs the labelled
// copy. `program` is its name in tools/ and in the domain's folder.
ChildProcess spawn_service(const Identity &who, const std::string &program,
                           const std::vector<std::string> &args, int out_fd, int fd3) {
    const DomainRun &d = domain_run();
    std::vector<std::string> argv;
    if (d.context.empty()) {
        argv = {built("tools/" + program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, &who, out_fd, fd3);
    }
    std::string groups;
    for (const gid_t g : who.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
    argv = d.launch;
    for (const std::string &w :
         {std::string("-u"), std::to_string(who.uid), std::string("-g"), std::to_string(who.gid),
          std::string("-G"), groups, std::string("--"), d.bin + "/" + program})
        argv.push_back(w);
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, nullptr, out_fd, fd3);
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The channel's sockets, in a directory of this run that any user may
// create its socket in.
void use_channel_dir() {
    static const std::string dir = [] {
        char t[] = "/tmp/gptl-channel.XXXXXX";
        if (mkdtemp(t) == nullptr || chmod(t, 01777) != 0) throw std::runtime_error("mkdtemp");
        return std::string(t);
    }();
    setenv("TROVIX_SOCKET_DIR", dir.c_str(), 1);
}

// gpt_listenerd of the cross build serving one listener id, its log in a file.
class Daemon {
  public:
    Daemon(uint32_t id, const Identity *who, std::string log) : log_(std::move(log)) {
        use_channel_dir();
        const gptl::UniqueFd out(
            open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        int p[2];
        if (!out.ok() || pipe2(p, O_CLOEXEC) != 0) return;
        const gptl::UniqueFd rd(p[0]);
        gptl::UniqueFd wr(p[1]);
        const std::vector<std::string> args = {"--ready-fd", "3", std::to_string(id)};
        child_ = who != nullptr ? spawn_service(*who, "gpt_listenerd", args, out.get(), wr.get())
                                : spawn({built("tools/gpt_listenerd"), args[0], args[1], args[2]},
                                        nullptr, out.get(), wr.get());
        wr.reset();  // the daemon's end: EOF if it dies before READY
        pollfd pf{rd.get(), POLLIN, 0};
        char buf[16] = {};
        ready_ = poll(&pf, 1, 60000) == 1 && read(rd.get(), buf, sizeof buf - 1) == 6 &&
                 std::string(buf) == "READY\n";
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    // False once it has exited (it is reaped then, and stop() has nothing
    // left to end).
    bool alive() { return child_.running(); }
    // SIGTERM; its exit status (0: it unregistered and stopped), 128 + a
    // signal that ended it, or ChildProcess::kKilled when it did not exit
    // within 20 s. A daemon the object still owns is stopped with it.
    int stop() { return child_.stop(20000); }
    // What it logged since the last call.
    std::string new_log() {
        const std::string all = file_text(log_);
        const std::string out = all.size() > seen_ ? all.substr(seen_) : std::string();
        seen_ = all.size();
        return out;
    }
    const std::string &log_path() const { return log_; }

  private:
    std::string log_;
    ChildProcess child_;
    bool ready_ = false;
    size_t seen_ = 0;
};

// The trusted application's side: one session, one request at a time.
class Client {
  public:
    struct Answer {
        int32_t status = INT32_MIN;  // INT32_MIN: no answer came
        uint32_t bytes = 0, ctx = GPT_CTX_ID_NONE;
        std::vector<uint8_t> data;
        double ms = 0;
    };
    explicit Client(uint32_t id) { rc_ = trovix_secure_connect(id, 10000, &s_); }
    ~Client() { trovix_secure_disconnect(s_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    int connect_status() const { return rc_; }

    Answer lookup(const std::string &type) {
        const std::vector<uint8_t> req = msg::lookup_req(2, test::guid(type));
        Answer a;
        const uint8_t *r = call(req, msg::kLookupRspLenV2, &a);
        if (r != nullptr) {
            a.status = static_cast<int32_t>(msg::word(r, msg::kLookupStatus));
            a.ctx = msg::word(r, msg::kLookupCtx);
        }
        return a;
    }
    Answer read(uint32_t ctx, uint32_t start, uint32_t count) {
        Answer a;
        const uint8_t *r =
            call(msg::transfer_req(GPT_CMD_READ, ctx, start, count), msg::kXferRspLen, &a);
        if (r != nullptr) {
            transfer_answer(r, &a);
            // The data follow the answer.
            const auto *d =
                static_cast<const uint8_t *>(trovix_secure_buffer(s_)) + msg::kXferRspLen;
            a.data.assign(d,
                          d + std::min<size_t>(a.bytes, GPT_LISTENER_BUF_SIZE - msg::kXferRspLen));
        }
        return a;
    }
    Answer write(uint32_t ctx, uint32_t start, const std::vector<uint8_t> &data,
                 uint32_t block = kBlock) {
        Answer a;
        memcpy(static_cast<uint8_t *>(trovix_secure_buffer(s_)) + kWriteDataOffset, data.data(),
               data.size());
        const auto count = static_cast<uint32_t>(data.size() / block);
        const uint8_t *r =
            call(msg::transfer_req(GPT_CMD_WRITE, ctx, start, count, kWriteDataOffset),
                 msg::kXferRspLen, &a);
        if (r != nullptr) transfer_answer(r, &a);
        return a;
    }

  private:
    // The answer, if one of at least min_len bytes came.
    const uint8_t *call(const std::vector<uint8_t> &req, size_t min_len, Answer *a) {
        if (s_ == nullptr) return nullptr;
        memcpy(trovix_secure_buffer(s_), req.data(), req.size());
        const void *rsp = nullptr;
        uint32_t len = 0;
        const auto t0 = Clock::now();
        const int rc =
            trovix_secure_call(s_, static_cast<uint32_t>(req.size()), kAnswerMs, &rsp, &len);
        a->ms = ms_since(t0);
        if (rc != 0 || len < min_len) {
            ADD_FAILURE() << "no answer: " << rc << ", " << len << " bytes";
            return nullptr;
        }
        return static_cast<const uint8_t *>(rsp);
    }
    static void transfer_answer(const uint8_t *r, Answer *a) {
        a->status = static_cast<int32_t>(msg::word(r, msg::kXferRspStatus));
        a->bytes = msg::word(r, msg::kXferRspBytes);
    }
    trovix_session *s_ = nullptr;
    int rc_ = -1;
};

// The daemon still answers a lookup of misc, and runs.
::testing::AssertionResult still_serving(Daemon &d, Client &c) {
    const Part &misc = part("misc");
    const Client::Answer a = c.lookup(misc.type);
    if (!d.alive()) return ::testing::AssertionFailure() << "the daemon is gone";
    if (a.status != 0 || a.ctx != handle(misc))
        return ::testing::AssertionFailure()
               << "lookup of misc answered " << a.status << ", ctx 0x" << std::hex << a.ctx;
    return ::testing::AssertionSuccess();
}

std::string text(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

// The library's line as the daemon's log shows it, without its newline.
std::string logged(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A fixture whose suite shares one daemon; each case gets a session.
template <uint32_t kListener>
class WithDaemon : public ::testing::Test {
  protected:
    static void start(const Identity *who, const std::string &log) {
        daemon_ = new Daemon(kListener, who, log);
    }
    static void TearDownTestSuite() {
        if (daemon_ == nullptr) return;
        const int rc = daemon_->stop();
        EXPECT_EQ(rc, 0) << "the daemon's exit after SIGTERM; its log: " << daemon_->log_path();
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        ASSERT_NE(daemon_, nullptr);
        ASSERT_TRUE(daemon_->ready()) << "gpt_listenerd did not get ready:\n"
                                      << file_text(daemon_->log_path());
        client_ = std::make_unique<Client>(kListener);
        ASSERT_EQ(client_->connect_status(), 0);
        daemon_->new_log();
    }
    void TearDown() override {
        if (client_ && daemon_ != nullptr) {
            EXPECT_TRUE(still_serving(*daemon_, *client_));
        }
        client_.reset();
    }
    static const Manifest &m() { return manifest(); }
    Daemon &daemon() { return *daemon_; }
    Client &client() { return *client_; }

    static inline Daemon *daemon_ = nullptr;
    static inline std::string setup_error_;
    std::unique_ptr<Client> client_;
};

// ---------------------------------------------------------------------------
// The target's own faults, with the daemon as root.

class UfsFaults : public WithDaemon<kFaultsListener> {
  protected:
    static void SetUpTestSuite() { start(nullptr, "/tmp/gptl-faults-daemon.log"); }
};

// A LU attached read-only: the kernel sees its write protect and so does the
// block node, so the write fails on both paths and answers EROFS as is.
TEST_F(UfsFaults, ReadOnlyLuAnswersTheWriteWithErofs) {
    ASSERT_GE(m().readonly_lun, 0) << "the manifest names no read-only LU";
    const Part &p = part_on(m().readonly_lun);
    const std::string disk = disk_of(p.lun), bsg = "/dev/" + bsg_entry(disk);
    EXPECT_EQ(sysfs_line("/sys/block/" + disk + "/ro"), "1")
        << "the kernel does not see the LU read-only";
    const std::string before = direct_read(disk, p.first, 2);
    const Client::Answer w = client().write(handle(p), 0, pattern(700, 2 * kBlock));
    EXPECT_EQ(w.status, EROFS);
    EXPECT_EQ(w.bytes, 0u);
    std::string log = daemon().new_log();
    for (const std::string &line :
         {std::string("SCSI error occurred!!"), logged(sense_line(0x2, 0x0, 0x8, 0x7)),
          std::string("write_lba: ufs_bsg_write failed -5, fallback to try block device"),
          "failed to open dev /dev/block/" + disk + " (error no: 30)"})
        EXPECT_NE(log.find(line), std::string::npos) << "no '" << line << "' in:\n" << log;
    EXPECT_EQ(direct_read(disk, p.first, 2), before) << "the read-only LU changed";
    // It reads as before, through SG_IO.
    const Client::Answer r = client().read(handle(p), 0, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(text(r.data) == before);
    log = daemon().new_log();
    EXPECT_NE(log.find("Successfully read 8192 bytes from dev " + bsg), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "fallback"), 0u) << log;
    printf("  read-only LU %d (%s): write answered %d in %.0f ms, read %d in %.0f ms\n", p.lun,
           disk.c_str(), w.status, w.ms, r.status, r.ms);
}

// A medium error on one block: every read covering it answers -5 with no
// bytes, reads beside it and after it answer the medium's data.
TEST_F(UfsFaults, MediumErrorFailsEveryReadOverTheBadBlockAndNoOther) {
    ASSERT_GE(m().bad_lun, 0) << "the manifest names no bad block";
    const Part &p = part_on(m().bad_lun);
    ASSERT_GT(m().bad_lba, p.first + 99);
    const auto bad = static_cast<uint32_t>(m().bad_lba - p.first);
    const std::string disk = disk_of(p.lun), bsg = "/dev/" + bsg_entry(disk);
    // At most 64 blocks: a read's data follow the 20-byte answer, and 128
    // would span 129 pages, which SG_IO refuses before the medium is reached.
    struct Row {
        uint32_t start, count;
        bool covers;
    } rows[] = {
        {bad - 8, 8, false},  {bad + 1, 8, false}, {bad, 1, true},      {bad - 3, 8, true},
        {bad - 60, 64, true}, {bad - 8, 8, false}, {bad + 1, 8, false},
    };
    std::string figures;
    for (const Row &r : rows) {
        const Client::Answer a = client().read(handle(p), r.start, r.count);
        const std::string log = daemon().new_log();
        const std::string n = std::to_string(size_t{r.count} * kBlock);
        if (r.covers) {
            EXPECT_EQ(a.status, -EIO) << r.start << "+" << r.count;
            EXPECT_EQ(a.bytes, 0u);
            for (const std::string &line :
                 {logged(sense_line(0x2, 0x0, 0x8, 0xb)),
                  std::string("read_lba: ufs_bsg_read failed -5, fallback to try block device"),
                  "error reading dev /dev/block/" + disk + " (error no: -5)"})
                EXPECT_NE(log.find(line), std::string::npos) << "no '" << line << "' in:\n" << log;
        } else {
            EXPECT_EQ(a.status, 0) << r.start << "+" << r.count << ":\n" << log;
            EXPECT_EQ(a.bytes, size_t{r.count} * kBlock);
            EXPECT_TRUE(text(a.data) == direct_read(disk, p.first + r.start, r.count)) << r.start;
            EXPECT_NE(log.find("Successfully read " + n + " bytes from dev " + bsg),
                      std::string::npos)
                << log;
            EXPECT_EQ(count_of(log, "fallback"), 0u) << log;
        }
        char f[96];
        snprintf(f, sizeof f, "%s%u+%u: %d in %.0f ms", figures.empty() ? "" : "; ", r.start,
                 r.count, a.status, a.ms);
        figures += f;
    }
    printf("  bad block LBA %u of LU %d (%s, partition LBA %u): %s\n",
           static_cast<unsigned>(m().bad_lba), p.lun, disk.c_str(), bad, figures.c_str());
}

// The kernel's log lines from now on (/dev/kmsg, read without blocking).
class KernelLog {
  public:
    KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_.ok()) lseek(fd_.get(), 0, SEEK_END);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        char rec[8192];
        while (fd_.ok()) {
            const ssize_t n = ::read(fd_.get(), rec, sizeof rec - 1);
            // EPIPE: the ring overwrote records not read yet; the next read
            // goes on after them.
            if (n < 0 && errno == EPIPE) {
                lost_ = true;
                continue;
            }
            if (n <= 0) break;
            std::string r(rec, static_cast<size_t>(n));
            const size_t semi = r.find(';');
            std::string msg = semi == std::string::npos ? r : r.substr(semi + 1);
            msg = msg.substr(0, msg.find('\n'));
            out.push_back(msg);
        }
        return out;
    }
    bool ok() const { return fd_.ok(); }
    // Whether records went by unread: a count of them is then no count.
    bool lost() const { return lost_; }

  private:
    gptl::UniqueFd fd_;
    bool lost_ = false;
};

// SG_SCSI_RESET of the host, and of the LU (QEMU ignores task management,
// so the LU reset times out and the kernel escalates to a host reset): the
// bsg node takes neither, the block node does; right afterwards the data
// written before reads back, and new writes and reads go through SG_IO.
TEST_F(UfsFaults, HostAndLuResetsLeaveTheDataRightAndSgIoServing) {
    const Part &p = part("persist");
    const std::string disk = disk_of(p.lun), bsg = "/dev/" + bsg_entry(disk);
    {
        const gptl::UniqueFd fd(open(bsg.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.ok());
        int op = SG_SCSI_RESET_HOST;
        EXPECT_EQ(ioctl(fd.get(), SG_SCSI_RESET, &op), -1);
        EXPECT_EQ(errno, ENOTTY) << "the bsg node took a reset";
    }
    struct Row {
        const char *what;
        int op;
        uint32_t start;
    } rows[] = {{"host reset", SG_SCSI_RESET_HOST, 5000}, {"LU reset", SG_SCSI_RESET_DEVICE, 5016}};
    uint32_t seed = 600;
    for (const Row &r : rows) {
        const std::vector<uint8_t> before = pattern(seed++, 8 * kBlock),
                                   after = pattern(seed++, 8 * kBlock);
        ASSERT_EQ(client().write(handle(p), r.start, before).status, 0) << r.what;
        record_run(p.lun, (p.first + r.start) * kBlock, before);
        daemon().new_log();

        KernelLog klog;
        const gptl::UniqueFd node(
            open(("/dev/block/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(node.ok());
        int op = r.op;
        const auto t0 = Clock::now();
        const int rc = ioctl(node.get(), SG_SCSI_RESET, &op);
        const int err = errno;
        const double reset_ms = ms_since(t0);
        EXPECT_EQ(rc, 0) << r.what << ": " << strerror(err);

        const Client::Answer first = client().read(handle(p), r.start, 8);
        EXPECT_EQ(first.status, 0) << r.what;
        EXPECT_TRUE(first.data == before)
            << r.what << ": the data written before the reset differs";
        const Client::Answer w = client().write(handle(p), r.start, after);
        ASSERT_EQ(w.status, 0) << r.what;
        record_run(p.lun, (p.first + r.start) * kBlock, after);
        EXPECT_EQ(direct_read(disk, p.first + r.start, 8), text(after)) << r.what;
        const Client::Answer back = client().read(handle(p), r.start, 8);
        EXPECT_EQ(back.status, 0);
        EXPECT_TRUE(back.data == after) << r.what;
        const std::string log = daemon().new_log();
        EXPECT_EQ(count_of(log, "fallback"), 0u) << r.what << ":\n" << log;
        EXPECT_EQ(count_of(log, "Successfully read 32768 bytes from dev " + bsg), 2u) << log;
        EXPECT_EQ(count_of(log, "Successfully write 32768 bytes to dev " + bsg), 1u) << log;

        std::string kernel;
        for (const std::string &l : klog.lines()) kernel += (kernel.empty() ? "" : " | ") + l;
        printf(
            "  %s of %s: SG_SCSI_RESET %d in %.0f ms; then read %d in %.0f ms, write %d, read %d; "
            "kernel: %s\n",
            r.what, disk.c_str(), rc, reset_ms, first.status, first.ms, w.status, back.status,
            kernel.empty() ? "(nothing)" : kernel.c_str());
    }
}

// ---------------------------------------------------------------------------
// The daemon as the example service's user, on the example's nodes.

// "1" while SELinux enforces.
std::string enforcing() { return sysfs_line("/sys/fs/selinux/enforce"); }

// The kernel's denials of `context` since the log's last read, each a
// failure of its own; how many there were. A log that cannot be read, or
// lost records, fails too: its count would prove nothing.
size_t fail_on_denials(KernelLog &klog, const std::string &context) {
    EXPECT_TRUE(klog.ok()) << "cannot read /dev/kmsg: the denials go uncounted";
    const std::vector<std::string> lines = klog.lines();
    EXPECT_FALSE(klog.lost()) << "the kernel's log overran: denials may have gone uncounted";
    size_t n = 0;
    for (const std::string &l : lines)
        if (l.find("avc:  denied") != std::string::npos &&
            l.find("scontext=" + context + " ") != std::string::npos) {
            ADD_FAILURE() << "denied in " << context << ": " << l;
            ++n;
        }
    return n;
}

// In the domain, enforcing holds through every case and the kernel denies
// the daemon nothing, from its start (discovery) to the end of each case.
class UfsListenerUser : public WithDaemon<kUserListener> {
  protected:
    static void SetUpTestSuite() {
        try {
            who_ = service_identity();
            if (!domain_run().context.empty()) klog_ = std::make_unique<KernelLog>();
            start(&who_, "/tmp/gptl-user-daemon.log");
        } catch (const std::exception &e) {
            setup_error_ = e.what();
        }
    }
    void SetUp() override {
        if (klog_) {
            ASSERT_EQ(enforcing(), "1") << "SELinux does not enforce";
        }
        WithDaemon::SetUp();
    }
    // The daemon's stop (unregistering) is checked as well.
    static void TearDownTestSuite() {
        WithDaemon::TearDownTestSuite();
        if (!klog_) return;
        const size_t n = fail_on_denials(*klog_, domain_run().context);
        printf("  %zu denials in %s up to the daemon's exit\n", n, domain_run().context.c_str());
        klog_.reset();
    }
    void TearDown() override {
        WithDaemon::TearDown();
        if (!klog_) return;
        EXPECT_EQ(enforcing(), "1") << "SELinux stopped enforcing during the case";
        const size_t n = fail_on_denials(*klog_, domain_run().context);
        printf("  %zu denials in %s, enforce %s\n", n, domain_run().context.c_str(),
               enforcing().c_str());
    }
    static inline Identity who_;
    static inline std::unique_ptr<KernelLog> klog_;
};

// The SELinux context a process runs in.
std::string attr_current(pid_t pid) {
    std::string c = file_text("/proc/" + std::to_string(pid) + "/attr/current");
    c.erase(std::find(c.begin(), c.end(), '\0'), c.end());
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// /proc's word for a field of the daemon's status ("Uid", "CapEff"...).
std::string proc_status(pid_t pid, const std::string &field) {
    std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            std::istringstream w(line.substr(field.size() + 1));
            std::string out, x;
            while (w >> x) out += (out.empty() ? "" : " ") + x;
            return out;
        }
    return "";
}

// Lookups, reads and writes through the bsg nodes, none through the block
// nodes, with no capability: the nodes' group is all the daemon has.
TEST_F(UfsListenerUser, LookupsReadsAndWritesSucceedThroughTheBsgNodes) {
    const std::string u = std::to_string(who_.uid), g = std::to_string(who_.gid);
    EXPECT_EQ(proc_status(daemon().pid(), "Uid"), u + " " + u + " " + u + " " + u);
    EXPECT_EQ(proc_status(daemon().pid(), "Gid"), g + " " + g + " " + g + " " + g);
    std::string groups;
    for (const gid_t x : who_.groups) groups += (groups.empty() ? "" : " ") + std::to_string(x);
    EXPECT_EQ(proc_status(daemon().pid(), "Groups"), groups);
    EXPECT_EQ(proc_status(daemon().pid(), "CapEff"), "0000000000000000");
    if (!domain_run().context.empty()) {
        EXPECT_EQ(attr_current(daemon().pid()), domain_run().context);
    }
    struct Row {
        const char *part;
        uint32_t start, count;
    } rows[] = {{"misc", 0, 1}, {"misc", 8, 64}, {"modemst2", 4, 3}, {"persist", 7000, 16}};
    uint32_t seed = 800;
    for (const Row &r : rows) {
        const Part &p = part(r.part);
        const std::string disk = disk_of(p.lun), bsg = "/dev/" + bsg_entry(disk);
        const std::string n = std::to_string(size_t{r.count} * kBlock);
        const Client::Answer l = client().lookup(p.type);
        ASSERT_EQ(l.status, 0) << r.part;
        EXPECT_EQ(l.ctx, handle(p)) << r.part;
        const Client::Answer old = client().read(l.ctx, r.start, r.count);
        EXPECT_EQ(old.status, 0) << r.part;
        EXPECT_TRUE(text(old.data) == direct_read(disk, p.first + r.start, r.count)) << r.part;
        const std::vector<uint8_t> data = pattern(seed++, size_t{r.count} * kBlock);
        const Client::Answer w = client().write(l.ctx, r.start, data);
        ASSERT_EQ(w.status, 0) << r.part;
        record_run(p.lun, (p.first + r.start) * kBlock, data);
        const Client::Answer back = client().read(l.ctx, r.start, r.count);
        EXPECT_EQ(back.status, 0);
        EXPECT_TRUE(back.data == data) << r.part;
        EXPECT_EQ(direct_read(disk, p.first + r.start, r.count), text(data)) << r.part;
        const std::string log = daemon().new_log();
        EXPECT_EQ(count_of(log, "Successfully read " + n + " bytes from dev " + bsg), 2u) << log;
        EXPECT_EQ(count_of(log, "Successfully write " + n + " bytes to dev " + bsg), 1u) << log;
        EXPECT_EQ(count_of(log, "fallback"), 0u) << "a transfer fell back to the block node:\n"
                                                 << log;
        printf("  as %s: %s %u+%u: lookup %d, read %d, write %d, read %d (%.0f ms)\n",
               who_.user.c_str(), r.part, r.start, r.count, l.status, old.status, w.status,
               back.status, w.ms);
    }
}

TEST_F(UfsListenerUser, BringUpCheckAsTheServiceUserExitsZero) {
    const std::string out = "/tmp/gptl-check-user.log";
    const gptl::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok());
    ChildProcess check = spawn_service(
        who_, "gpt_listenerd", {"--check", part("misc").type, part("xbl_a").type}, fd.get(), -1);
    ASSERT_TRUE(check.started());
    const auto t0 = Clock::now();
    const int rc = check.wait(120000);
    const double ms = ms_since(t0);
    const std::string report = file_text(out);
    EXPECT_EQ(rc, 0) << report;
    const std::string who = "nodes, for uid " + std::to_string(who_.uid) + " (" + who_.user +
                            ") gid " + std::to_string(who_.gid) + " (" + who_.group + ")";
    EXPECT_NE(report.find(who), std::string::npos) << "it did not run as the service's user:\n"
                                                   << report;
    EXPECT_NE(report.find("result: ready, nothing stands in the way"), std::string::npos) << report;
    printf("  gpt_listenerd --check as %s: exit %d in %.0f ms\n", who_.user.c_str(), rc, ms);
}

// Majors of the character devices that reach storage: SCSI generic and bsg
// nodes (the UFS host's and every LU's), RPMB.
std::set<unsigned> storage_char_majors() {
    std::set<unsigned> out;
    std::ifstream in("/proc/devices");
    bool chr = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Character devices:") chr = true;
        if (line == "Block devices:") chr = false;
        std::istringstream is(line);
        unsigned major;
        std::string name;
        if (chr && is >> major >> name &&
            (name == "bsg" || name == "sg" || name == "mmc_rpmb" || name == "rpmb"))
            out.insert(major);
    }
    return out;
}

// Every block node under /dev, and every character node of storage.
void storage_nodes(const std::string &dir, const std::set<unsigned> &majors,
                   std::vector<std::string> *out) {
    for (const std::string &e : dir_entries(dir)) {
        const std::string path = dir + "/" + e;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            storage_nodes(path, majors, out);
        else if (S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && majors.count(major(st.st_rdev))))
            out->push_back(path);
    }
}

// What `who` gets from open() of each path for reading and for writing: 0
// or the errno. Empty when the prober was not `who`.
std::map<std::string, std::pair<int, int>> opens_as(const Identity &who,
                                                    const std::vector<std::string> &paths) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    ChildProcess prober = ChildProcess::run([&]() -> int {
        close(p[0]);
        if (!become(who)) return ChildProcess::kSetupFailed;
        FILE *out = fdopen(p[1], "w");
        if (out == nullptr) return ChildProcess::kSetupFailed;
        fprintf(out, "%u %u\n", static_cast<unsigned>(getuid()), static_cast<unsigned>(geteuid()));
        for (const std::string &path : paths) {
            int res[2];
            const int flags[2] = {O_RDONLY, O_WRONLY};
            for (int i = 0; i < 2; ++i) {
                const int fd = open(path.c_str(), flags[i] | O_NONBLOCK | O_CLOEXEC);
                res[i] = fd >= 0 ? 0 : errno;
                if (fd >= 0) close(fd);
            }
            fprintf(out, "%d %d %s\n", res[0], res[1], path.c_str());
        }
        fclose(out);
        return 0;
    });
    close(p[1]);
    FILE *in = fdopen(p[0], "r");
    std::map<std::string, std::pair<int, int>> out;
    unsigned uid = 0, euid = 0;
    bool as_who = in != nullptr && fscanf(in, "%u %u\n", &uid, &euid) == 2 && uid == who.uid &&
                  euid == who.uid;
    char path[512];
    int r, w;
    while (in != nullptr && fscanf(in, "%d %d %511s\n", &r, &w, path) == 3) out[path] = {r, w};
    if (in != nullptr) fclose(in);
    as_who &= prober.wait(30000) == 0;
    if (!as_who) out.clear();
    return out;
}

// The nodes the example names carry its owner, group and mode, and the
// service's user opens them; every other storage node, the well-known LUs'
// among them, it cannot open at all.
TEST_F(UfsListenerUser, OnlyTheNodesTheExampleNamesOpenToTheServiceUser) {
    const std::vector<NodeRule> rules = node_rules();
    ASSERT_FALSE(rules.empty()) << "the example names no node";
    std::map<std::string, const NodeRule *> named;
    for (const NodeRule &r : rules) named[r.node] = &r;
    // This machine's LUs, their block and bsg nodes, and the eMMC card are
    // all named.
    for (const std::string &d : kernel_disks()) {
        EXPECT_EQ(named.count("/dev/block/" + d), 1u) << d;
        EXPECT_EQ(named.count("/dev/" + bsg_entry(d)), 1u) << d;
    }
    EXPECT_EQ(named.count("/dev/block/mmcblk0"), 1u);

    std::vector<std::string> nodes;
    storage_nodes("/dev", storage_char_majors(), &nodes);
    const std::map<std::string, std::pair<int, int>> got = opens_as(who_, nodes);
    ASSERT_FALSE(got.empty()) << "the prober did not run as " << who_.user << " or checked nothing";
    ASSERT_EQ(got.size(), nodes.size());

    std::string opened, refused, absent;
    size_t n_opened = 0, n_refused = 0;
    for (const NodeRule &r : rules) {
        struct stat st;
        if (stat(r.node.c_str(), &st) != 0) {
            absent += " " + r.node;
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.node;
        EXPECT_EQ(st.st_uid, uid_of(r.user)) << r.node;
        EXPECT_EQ(st.st_gid, gid_of(r.group)) << r.node;
        const auto g = got.find(r.node);
        ASSERT_NE(g, got.end()) << r.node << " is no storage node under /dev";
        // A read-only disk refuses the write open itself (EROFS), after the
        // permission check passed.
        const std::string disk = r.node.substr(r.node.rfind('/') + 1);
        const bool ro = S_ISBLK(st.st_mode) && sysfs_line("/sys/block/" + disk + "/ro") == "1";
        EXPECT_EQ(g->second.first, 0) << r.node << ": " << strerror(g->second.first);
        EXPECT_EQ(g->second.second, ro ? EROFS : 0) << r.node << ": " << strerror(g->second.second);
        opened += " " + r.node.substr(5);
        ++n_opened;
    }
    std::set<std::string> well_known_refused;
    for (const auto &[path, res] : got) {
        if (named.count(path)) continue;
        EXPECT_EQ(res.first, EACCES) << path << " opens for reading";
        EXPECT_EQ(res.second, EACCES) << path << " opens for writing";
        if (res.first == EACCES && res.second == EACCES) {
            refused += " " + path.substr(5);
            ++n_refused;
            for (const char *w : {"/dev/0:0:0:49456", "/dev/0:0:0:49476", "/dev/0:0:0:49488"})
                if (path == w) well_known_refused.insert(w);
        }
    }
    EXPECT_GT(n_opened, 0u);
    EXPECT_GT(n_refused, 0u);
    EXPECT_EQ(well_known_refused.size(), 3u)
        << "the well-known LUs' bsg nodes were not all checked and refused";
    printf(
        "  as %s (uid %u): %zu storage nodes; open to it (%zu):%s\n  refused both ways (%zu):%s\n"
        "  named but not on this machine:%s\n",
        who_.user.c_str(), static_cast<unsigned>(who_.uid), got.size(), n_opened, opened.c_str(),
        n_refused, refused.c_str(), absent.empty() ? " none" : absent.c_str());
}

// ---------------------------------------------------------------------------
// The daemon's domain, enforcing: only the kit's nodes open to it.

// The domain of the guest's enforcing run, the one the host's manifest
// names.
const DomainRun &enforced_domain() {
    const DomainRun &d = domain_run();
    if (d.context.empty()) {
        ADD_FAILURE() << "GPTL_DEVICE_DOMAIN is not set: this case runs only in the guest's "
                         "enforcing run";
    } else {
        EXPECT_EQ(d.context, "u:r:" + manifest().selinux + ":s0");
        EXPECT_EQ(enforcing(), "1") << "SELinux does not enforce";
    }
    return d;
}

// The eMMC path in the daemon's domain: with the boot link on the SD card's
// controller (the card reads MMC), the daemon finds the card, and lookups,
// reads and writes answer right on mmcblk0; --check says ready; the kernel
// denies the domain nothing.
TEST(UfsDomain, EmmcPathAnswersOnMmcblk0) {
    const DomainRun &d = enforced_domain();
    ASSERT_FALSE(d.context.empty());
    ASSERT_EQ(sysfs_line("/sys/block/mmcblk0/device/type"), "MMC");
    const Identity who = service_identity();
    const Part *p = nullptr;
    for (const Part &q : manifest().sd_parts)
        if (q.name == "persist") p = &q;
    ASSERT_NE(p, nullptr) << "no persist partition on the SD card in the manifest";
    constexpr uint32_t kSector = 512, kStart = 40, kCount = 24;
    KernelLog klog;
    BootDeviceSwap swap(env_or_die("GPTL_DEVICE_SDHCI"));
    const std::string out = "/tmp/gptl-check-emmc.log";
    int check_rc = -1;
    {
        const gptl::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.ok());
        ChildProcess check =
            spawn_service(who, "gpt_listenerd", {"--check", p->type}, fd.get(), -1);
        ASSERT_TRUE(check.started());
        check_rc = check.wait(120000);
    }
    const std::string report = file_text(out);
    EXPECT_EQ(check_rc, 0) << report;
    EXPECT_NE(report.find("result: ready, nothing stands in the way"), std::string::npos) << report;
    Daemon daemon(kEmmcListener, &who, "/tmp/gptl-emmc-daemon.log");
    ASSERT_TRUE(daemon.ready()) << file_text(daemon.log_path());
    EXPECT_EQ(attr_current(daemon.pid()), d.context);
    {
        Client c(kEmmcListener);
        ASSERT_EQ(c.connect_status(), 0);
        const Client::Answer l = c.lookup(p->type);
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(l.ctx, p->index - 1);
        const Client::Answer old = c.read(l.ctx, kStart, kCount);
        EXPECT_EQ(old.status, 0);
        EXPECT_TRUE(text(old.data) == direct_read("mmcblk0", p->first + kStart, kCount, kSector));
        const std::vector<uint8_t> data = pattern(900, size_t{kCount} * kSector);
        const Client::Answer w = c.write(l.ctx, kStart, data, kSector);
        ASSERT_EQ(w.status, 0);
        record_run("sd", (p->first + kStart) * kSector, data);
        const Client::Answer back = c.read(l.ctx, kStart, kCount);
        EXPECT_EQ(back.status, 0);
        EXPECT_TRUE(back.data == data);
        EXPECT_EQ(direct_read("mmcblk0", p->first + kStart, kCount, kSector), text(data));
        const std::string log = daemon.new_log();
        const std::string n = std::to_string(size_t{kCount} * kSector);
        EXPECT_EQ(count_of(log, "Successfully read " + n + " bytes from dev /dev/block/mmcblk0"),
                  2u)
            << log;
        EXPECT_EQ(count_of(log, "Successfully write " + n + " bytes to dev /dev/block/mmcblk0"), 1u)
            << log;
        printf("  in %s: eMMC %s %u+%u: lookup %d, read %d, write %d, read %d; --check exit %d\n",
               d.context.c_str(), p->name.c_str(), kStart, kCount, l.status, old.status, w.status,
               back.status, check_rc);
    }
    EXPECT_EQ(daemon.stop(), 0) << file_text(daemon.log_path());
    const size_t n = fail_on_denials(klog, d.context);
    EXPECT_EQ(enforcing(), "1") << "SELinux stopped enforcing during the case";
    printf("  %zu denials in %s, enforce %s\n", n, d.context.c_str(), enforcing().c_str());
}

// As the service's user in the daemon's domain (a probe labelled with its
// exec type), the nodes the kit does not label are refused even with mode
// 0666, each with EACCES and one denial: the well-known LUs' bsg nodes (the
// RPMB among them), a partition and a loop device. The LU's bsg and block
// nodes, which the kit labels, open: the probe ran where the daemon runs.
TEST(UfsDomain, RefusesNodesOutsideTheKitWhateverTheirModes) {
    const DomainRun &d = enforced_domain();
    ASSERT_FALSE(d.context.empty());
    const Identity who = service_identity();
    // The guest made the partition's and the loop device's nodes.
    const std::string disk = kernel_disks().at(0);
    const std::vector<std::string> refused = {"/dev/0:0:0:49456", "/dev/0:0:0:49476",
                                              "/dev/0:0:0:49488", "/dev/block/" + disk + "1",
                                              "/dev/block/loop0"};
    const std::vector<std::string> opened = {"/dev/" + bsg_entry(disk), "/dev/block/" + disk};
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const std::string &n : refused) {
        struct stat st;
        ASSERT_EQ(stat(n.c_str(), &st), 0) << n << ": " << strerror(errno);
        ASSERT_TRUE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) << n << " is no node";
        modes.emplace_back(n, st.st_mode & 07777);
        ASSERT_EQ(chmod(n.c_str(), 0666), 0) << n;
    }
    const std::string out = "/tmp/gptl-domain-probe.log";
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), refused.begin(), refused.end());
    args.insert(args.end(), opened.begin(), opened.end());
    KernelLog klog;
    int rc = -1;
    {
        const gptl::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.ok());
        ChildProcess probe = spawn_service(who, "gptl_selinux_probe", args, fd.get(), -1);
        ASSERT_TRUE(probe.started());
        rc = probe.wait(30000);
    }
    const std::vector<std::string> kernel = klog.lines();
    EXPECT_TRUE(klog.ok() && !klog.lost()) << "the kernel's log was not read whole";
    for (const auto &[n, m] : modes) EXPECT_EQ(chmod(n.c_str(), m), 0) << n;
    const std::string report = file_text(out);
    ASSERT_EQ(rc, 0) << report;
    std::istringstream in(report);
    std::string word, context;
    unsigned uid = 0;
    ASSERT_TRUE(in >> word >> context >> word >> uid) << report;
    EXPECT_EQ(context, d.context) << "the probe did not run in the daemon's domain";
    EXPECT_EQ(uid, who.uid);
    std::map<std::string, int> got;
    std::string path;
    for (int e; in >> path >> e;) got[path] = e;
    std::string figures;
    for (const std::string &n : refused) {
        ASSERT_EQ(got.count(n), 1u) << n << " was not probed:\n" << report;
        EXPECT_EQ(got[n], EACCES) << n << ": " << strerror(got[n]);
        const std::string name = "name=\"" + n.substr(n.rfind('/') + 1) + "\"";
        size_t lines = 0;
        for (const std::string &l : kernel)
            if (l.find("avc:  denied") != std::string::npos && l.find(name) != std::string::npos &&
                l.find("scontext=" + d.context + " ") != std::string::npos) {
                ++lines;
                if (lines == 1) figures += "\n    " + l;
            }
        EXPECT_EQ(lines, 1u) << "denials of " << n;
    }
    for (const std::string &n : opened) {
        EXPECT_EQ(got.count(n) == 1 ? got[n] : -1, 0) << n << " is refused in the daemon's domain";
    }
    size_t all = 0;
    for (const std::string &l : kernel)
        if (l.find("avc:  denied") != std::string::npos &&
            l.find("scontext=" + d.context + " ") != std::string::npos)
            ++all;
    EXPECT_EQ(all, refused.size()) << "denials other than the probed nodes'";
    printf("  in %s as uid %u: %zu nodes of mode 0666 refused, EACCES and one denial each:%s\n",
           context.c_str(), uid, refused.size(), figures.c_str());
}

}  // namespace
}  // namespace gptl::test::device
