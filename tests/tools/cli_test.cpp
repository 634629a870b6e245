// gpt_listenerd and gptl_client as programs, on the sandbox's disks: what
// they print and the status they exit with when their output is lost, a
// request goes wrong or the listener cannot register. The daemon runs in
// the test's mount namespace; on UFS under the emulator's LD_PRELOAD build.
// GPTL_TOOLS_DIR names another build's tools folder (to run these cases
// against an older build).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TrovixAPI.h"
#include <gtest/gtest.h>

#include "built_file.h"
#include "child_process.h"
#include "gpt_listener_msg.h"
#include "test_support.h"

namespace {

using gptl::test::ChildProcess;
using gptl::test::GptBuilder;

constexpr char kMisc[] = "EF32A33B-A409-486C-9141-9FFB711F6266";
constexpr uint32_t kId = 310;
constexpr int kRunMs = 20000;

std::string tool(const std::string &name) {
    const char *dir = getenv("GPTL_TOOLS_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : GPTL_TOOLS_BUILD_DIR) + "/" + name;
}

// A library of the daemon's, from the build its tools come from: at the same
// place relative to the tools folder.
std::string daemon_lib(const std::string &built) {
    const auto parent = [](const std::string &p) { return p.substr(0, p.rfind('/')); };
    const std::string ours = parent(GPTL_TOOLS_BUILD_DIR), theirs = parent(parent(tool("x")));
    return built.rfind(ours + "/", 0) == 0 ? theirs + built.substr(ours.size()) : built;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A finished run: its status as ChildProcess::wait gives it, and its output.
struct Outcome {
    int status;
    std::string out, err;
};

class ToolsTest : public gptl::test::SandboxTest {
  public:
    using SandboxTest::sandbox;

    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        GPTL_REQUIRE_BLOCK_DEVICE();
        work_ = gptl::test::image_dir() + "/tools-XXXXXX";
        ASSERT_NE(mkdtemp(work_.data()), nullptr) << strerror(errno);
        sock_ = work_ + "/sock";
        ASSERT_EQ(mkdir(sock_.c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(setenv("TROVIX_SOCKET_DIR", sock_.c_str(), 1), 0);
        // The sandbox's /dev has none of its own.
        ASSERT_EQ(mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)), 0) << strerror(errno);
    }
    void TearDown() override {
        daemon_.stop();
        emu_.clear();
        unsetenv("TROVIX_SOCKET_DIR");
        if (!work_.empty()) {
            EXPECT_EQ(system(("rm -rf '" + work_ + "'").c_str()), 0);
        }
        SandboxTest::TearDown();
    }

    // Runs a tool to its end: stdout into a file of the test's, or onto
    // out_path (e.g. /dev/full); stdin from in_path when given.
    Outcome run(const std::vector<std::string> &argv, const std::string &out_path = "",
                const std::vector<std::string> &env_add = {}, const std::string &in_path = "") {
        const std::string out = out_path.empty() ? work_ + "/out" : out_path;
        const std::string err = work_ + "/err";
        std::vector<std::string> env = environment(env_add);
        ChildProcess p = ChildProcess::exec(tool(argv[0]), argv, &env, [&] {
            return redirect(out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC) &&
                   redirect(err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC) &&
                   (in_path.empty() || redirect(in_path, STDIN_FILENO, O_RDONLY));
        });
        Outcome r{p.wait(kRunMs), out_path.empty() ? slurp(out) : "", slurp(err)};
        return r;
    }

    // The environment of a run: the test's, the emulator's preload on UFS,
    // and env_add, each replacing a variable of the same name.
    std::vector<std::string> environment(const std::vector<std::string> &env_add) const {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        const auto set = [&env](const std::string &add) {
            const std::string name = add.substr(0, add.find('=') + 1);
            std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
            env.push_back(add);
        };
        if (!emu_.empty()) {
            set("LD_PRELOAD=" + built_file(GPTL_UFS_EMU_PRELOAD));
            set("GPTL_UFS_EMU=" + emu_);
            // The sanitizer runtimes want to come first; the preload may precede.
            const char *asan = getenv("ASAN_OPTIONS");
            set(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0");
        }
        for (const std::string &add : env_add) set(add);
        return env;
    }

    static bool redirect(const std::string &path, int to, int flags) {
        const int fd = open(path.c_str(), flags, 0644);
        return fd >= 0 && dup2(fd, to) == to && (fd == to || close(fd) == 0);
    }

    // Starts gpt_listenerd on listener kId and waits for its READY.
    void start_daemon(const std::vector<std::string> &env_add = {}) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const gptl::UniqueFd rd(p[0]), wr(p[1]);
        const std::vector<std::string> env = environment(env_add);
        const std::string err = work_ + "/daemon.err";
        daemon_ = ChildProcess::exec(
            tool("gpt_listenerd"),
            {"gpt_listenerd", "--log-level", "error", "--ready-fd", "3", std::to_string(kId)}, &env,
            [&] {
                return dup2(wr.get(), 3) == 3 &&
                       redirect(err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
            });
        pollfd pfd{rd.get(), POLLIN, 0};
        char buf[8] = {};
        ASSERT_EQ(poll(&pfd, 1, kRunMs), 1) << slurp(err);
        ASSERT_EQ(read(rd.get(), buf, sizeof buf - 1), 6) << slurp(err);
    }

    // An eMMC card, or a UFS LU (its bsg node emulated in the tools'
    // processes), with misc in its first four usable sectors.
    gptl::test::Disk &disk(bool ufs, uint64_t bytes = 8u << 20) {
        gptl::test::Disk *d;
        if (ufs) {
            sandbox().boot_ufs();
            d = &sandbox().add_ufs_disk("sda", bytes);
            emu_ = "/dev/0:0:0:0=/dev/block/sda:4096";
        } else {
            sandbox().boot_emmc();
            d = &sandbox().add_emmc_disk("mmcblk0", bytes);
        }
        return *d;
    }
    void misc_gpt(gptl::test::Disk &d) {
        GptBuilder b(d.sector_size(), d.sectors());
        b.add(kMisc, b.first_usable_lba, b.first_usable_lba + 3, "misc");
        d.write_gpt(b);
    }

    std::string work_, sock_, emu_;
    ChildProcess daemon_;
};

// Every command whose answer goes to stdout: lost there, the run fails with
// 4 and says so, whatever the answer was; the same command onto a file
// exits 0, so the loss alone makes the 4.
TEST_F(ToolsTest, OutputLostOnStdoutExitsFour) {
    gptl::test::Disk &d = disk(false);
    misc_gpt(d);
    const std::string sector = work_ + "/sector";
    {
        std::ofstream(sector, std::ios::binary) << std::string(512, 'w');
    }
    const std::vector<std::vector<std::string>> daemon_runs = {
        {"gpt_listenerd", "--map-only"},
        {"gpt_listenerd", "--check", kMisc},
    };
    for (const auto &argv : daemon_runs) {
        SCOPED_TRACE(argv[1]);
        const Outcome ok = run(argv);
        EXPECT_EQ(ok.status, 0) << ok.err;
        const Outcome lost = run(argv, "/dev/full");
        EXPECT_EQ(lost.status, 4) << lost.err;
        EXPECT_NE(lost.err.find("gpt_listenerd: cannot write to stdout: No space left on device"),
                  std::string::npos)
            << lost.err;
    }
    start_daemon();
    const std::vector<std::vector<std::string>> client_runs = {
        {"gptl_client", "--listener-id", std::to_string(kId), "lookup", kMisc},
        {"gptl_client", "--listener-id", std::to_string(kId), "partition"},
        {"gptl_client", "--listener-id", std::to_string(kId), "write", "0", "1", "1", sector},
        {"gptl_client", "--listener-id", std::to_string(kId), "read", "0", "1", "1", "-o",
         work_ + "/read"},
    };
    for (const auto &argv : client_runs) {
        SCOPED_TRACE(argv[3]);
        const Outcome ok = run(argv);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_NE(ok.out.find("status=0 (ok)"), std::string::npos) << ok.out;
        const Outcome lost = run(argv, "/dev/full");
        EXPECT_EQ(lost.status, 4) << lost.err;
        EXPECT_NE(lost.err.find("gptl_client: cannot write to stdout: No space left on device"),
                  std::string::npos)
            << lost.err;
    }
    // The write whose field line was lost did land.
    EXPECT_EQ(d.read_sectors(GptBuilder(512, d.sectors()).first_usable_lba + 1, 1),
              std::vector<uint8_t>(512, 'w'));
}

// Arguments that cannot work are refused before any request is sent: no
// daemon listens here, so a client that went ahead would say so (3).
TEST_F(ToolsTest, RefusedBeforeAnythingIsSent) {
    const std::string folder = work_ + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    static const struct {
        std::vector<std::string> args;
        const char *says;
    } kCases[] = {
        {{"read", "0", "0", "1", "-o", ""}, "gptl_client: -o needs a file name (- for stdout)"},
        {{"--timeout", "0", "lookup", kMisc}, "gptl_client: --timeout needs milliseconds"},
        {{"write", "0", "0", "1", "FOLDER"},
         "is a directory: write takes a file holding COUNT sectors"},
    };
    for (const auto &c : kCases) {
        std::vector<std::string> argv = {"gptl_client", "--listener-id", std::to_string(kId)};
        for (const std::string &a : c.args) argv.push_back(a == "FOLDER" ? folder : a);
        SCOPED_TRACE(c.says);
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// The hints of a failed transfer name its cause: a handle that names no
// partition, and, on either medium, a run past the end of a disk shorter
// than its GPT (an I/O error of the block node there, not the device's).
TEST_F(ToolsTest, FailedTransferHintNamesTheCause) {
    for (const bool ufs : {false, true}) {
        SCOPED_TRACE(ufs ? "UFS" : "eMMC");
        TearDown();
        SetUp();
        if (IsSkipped()) return;
        // The GPT is made for a disk of twice the size: misc runs 8 sectors
        // past the end.
        gptl::test::Disk &d = disk(ufs, 1u << 20);
        GptBuilder b(d.sector_size(), d.sectors() * 2);
        const uint64_t first = d.sectors() - 8;
        b.last_usable_lba = d.sectors() * 2 - 40;
        b.add(kMisc, first, first + 15, "misc");
        d.write_gpt(b);
        start_daemon();
        const std::string id = std::to_string(kId);
        Outcome r =
            run({"gptl_client", "--listener-id", id, "read", "0", "0", "1", "-o", work_ + "/data"});
        EXPECT_EQ(r.status, 0) << r.err;
        static const struct {
            const char *ctx, *start, *count, *hint;
        } kCases[] = {
            {"0", "6", "4",
             "hint: sectors 6..9 run past the disk's end: only the partition's sectors 0..7 are "
             "on it"},
            {"0", "5", "4",
             "hint: sectors 5..8 run past the disk's end: only the partition's sectors 0..7 are "
             "on it"},
            {"0", "9", "1",
             "hint: START 9 lies past the disk's end: only the partition's sectors "
             "0..7 are on it"},
            {"0x100", "0", "1", "hint: ctx_id 0x100 names no partition"},
            {"0x5", "0", "1", "hint: no partition behind ctx_id 0x5 (disk 0, entry 5)"},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.hint);
            r = run({"gptl_client", "--listener-id", id, "read", c.ctx, c.start, c.count, "-o",
                     work_ + "/data"});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("SCSI"), std::string::npos) << r.err;
        }
    }
}

// A listener that answers the client's one-sector probe and then sits on
// the write: the client gives up, and says that the write may still land.
TEST_F(ToolsTest, WriteWithoutAnswerMayStillLand) {
    trovix_handle *h = nullptr;
    ASSERT_EQ(Trovix_register_listener(&h, kId, GPT_LISTENER_BUF_SIZE, 0), 0);
    std::thread listener([h] {
        auto *buf = static_cast<uint8_t *>(h->shared_buf);
        if (Trovix_receive_req(h, buf, GPT_LISTENER_BUF_SIZE) != 0) return;
        gptl::store_le32(buf + offsetof(gpt_msg_transfer_rsp, cmd), GPT_CMD_READ);
        gptl::store_le32(buf + offsetof(gpt_msg_transfer_rsp, status), 0);
        gptl::store_le32(buf + offsetof(gpt_msg_transfer_rsp, num_bytes), 512);
        gptl::store_le32(buf + offsetof(gpt_msg_transfer_rsp, rsp_len), GPT_MSG_TRANSFER_RSP_LEN);
        if (Trovix_send_resp(h, buf, GPT_MSG_TRANSFER_RSP_LEN) != 0) return;
        // The write: received, never answered, until unregistered.
        while (Trovix_receive_req(h, buf, GPT_LISTENER_BUF_SIZE) == TROVIX_ERESTARTSYS) {
        }
    });
    const std::string sector = work_ + "/sector";
    {
        std::ofstream(sector, std::ios::binary) << std::string(512, 'w');
    }
    const Outcome r = run({"gptl_client", "--listener-id", std::to_string(kId), "--timeout", "300",
                           "write", "0", "0", "1", sector});
    EXPECT_EQ(Trovix_unregister_listener(h), 0);
    listener.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("gptl_client: no answer within 300 ms\n"
                         "gptl_client: the write may still land, in part or whole: read the "
                         "sectors back before relying on what they hold\n"),
              std::string::npos)
        << r.err;
}

// A registration the secure channel refuses: gpt_start says only -1, so the
// stand-in names the path and errno, and the daemon points at that line.
TEST_F(ToolsTest, RegistrationFailureNamesItsCause) {
    misc_gpt(disk(false));
    const std::string file = work_ + "/file";
    {
        std::ofstream(file) << "in the way\n";
    }
    const std::string long_dir = work_ + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(long_dir.c_str(), 0755), 0);
    const std::string root_only = work_ + "/root-only";
    ASSERT_EQ(mkdir(root_only.c_str(), 0755), 0);
    // Only the last folder refuses nobody.
    ASSERT_EQ(chmod(gptl::test::image_dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    const std::string id = std::to_string(kId);
    static const char kPointer[] =
        "gpt_listenerd: gpt_start(310) returned -1: listener not registered; the secure-channel "
        "library's line above (libTrovixAPI: ...) says why\n";
    const struct {
        const char *name;
        std::string dir;
        bool as_nobody;
        std::string says;
    } cases[] = {
        {"a file in the way", file, false,
         "libTrovixAPI: listener 310 not registered: cannot open " + file +
             "/listener-310.lock: Not a directory (errno 20)\n"},
        {"a socket path too long", long_dir, false,
         "libTrovixAPI: listener 310 not registered: the socket path " + long_dir +
             "/listener-310.sock is longer than the 107 bytes a Unix socket's address holds"},
        {"a folder the user may not write", root_only, true,
         "libTrovixAPI: listener 310 not registered: cannot open " + root_only +
             "/listener-310.lock: Permission denied (errno 13)\n"},
        {"another daemon", sock_, false,
         "libTrovixAPI: listener 310 not registered: the id is registered already: another "
         "listener holds " +
             sock_ + "/listener-310.lock (in this process or another, such as a second daemon)\n"},
    };
    start_daemon();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> env = environment({"TROVIX_SOCKET_DIR=" + c.dir});
        const std::string err = work_ + "/second.err";
        // As nobody, discovery cannot open the disk; --keep-going goes on to
        // the registration. Nobody runs copies: the build tree may be out of
        // its reach.
        const std::vector<std::string> args{"--keep-going", "--log-level", "error", id};
        std::vector<std::string> argv{"gpt_listenerd"};
        if (c.as_nobody)
            argv = {"sh",
                    GPTL_AS_NOBODY,
                    tool("gpt_listenerd"),
                    daemon_lib(GPTL_LISTENER_LIB),
                    daemon_lib(GPTL_TROVIX_LIB),
                    "--"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::exec(
            c.as_nobody ? "/bin/sh" : tool("gpt_listenerd"), argv, &env,
            [&] { return redirect(err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC); });
        EXPECT_EQ(p.wait(kRunMs), 1);
        const std::string text = slurp(err);
        const size_t says = text.find(c.says);
        EXPECT_NE(says, std::string::npos) << text;
        EXPECT_NE(text.find(kPointer, says == std::string::npos ? 0 : says), std::string::npos)
            << text;
        EXPECT_EQ(text.find("another daemon serving"), std::string::npos) << text;
    }
}

// --map-only names why a disk's GPT is not served: a node it cannot open,
// an entry array past the disk's end (discovery fails: nothing is served),
// a GPT for the other sector size, a damaged primary header beside an
// intact backup. A type on every entry
// of two disks keeps its note to one short line.
TEST_F(ToolsTest, MapNamesWhyAGptIsNotServed) {
    struct Case {
        const char *name;
        void (*arrange)(ToolsTest &, gptl::test::Disk &);
        int status;
        const char *says, *not_says;
    };
    static const Case kCases[] = {
        {"node refused",
         [](ToolsTest &t, gptl::test::Disk &d) {
             t.misc_gpt(d);
             t.sandbox().make_nodev("/dev/block/mmcblk0");
         },
         3,
         "warning: disk 0 mmcblk0: cannot open /dev/block/mmcblk0: Permission denied (errno 13): "
         "the GPT could not be read, nothing on this disk can be found",
         "no GPT signature"},
        {"entry array past the end",
         [](ToolsTest &, gptl::test::Disk &d) {
             GptBuilder b(d.sector_size(), d.sectors());
             b.partition_entry_lba = d.sectors() + 100;
             b.add(kMisc, b.first_usable_lba, b.first_usable_lba + 3, "misc");
             d.write_gpt(b);
         },
         1,
         "warning: disk 0 mmcblk0: the entry array at LBA 16484 (16384 bytes) runs past the "
         "disk's end: the disk has 16384 sectors of 512 bytes: discovery failed, and the "
         "listener serves nothing",
         "serves them as they are"},
        {"a GPT for the other sector size",
         [](ToolsTest &, gptl::test::Disk &d) {
             GptBuilder b(4096, d.size_bytes() / 4096);
             b.add(kMisc, b.first_usable_lba, b.first_usable_lba + 3, "misc");
             d.write(4096, b.header_sector());
         },
         3,
         "warning: disk 0 mmcblk0: no GPT signature at LBA 1 of 512-byte sectors, but one at LBA "
         "1 of 4096-byte sectors: the GPT was made for the other sector size",
         "backup"},
        {"damaged primary header",
         [](ToolsTest &, gptl::test::Disk &d) {
             GptBuilder b(d.sector_size(), d.sectors());
             b.add(kMisc, b.first_usable_lba, b.first_usable_lba + 3, "misc");
             d.write_sectors(d.sectors() - 1, b.header_sector());
             b.signature[7] = 'X';
             d.write_gpt(b);
         },
         3, "but the backup header at the last LBA 16383 has one: the primary header is damaged",
         "nor a backup"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (IsSkipped()) return;
        gptl::test::Disk &d = disk(false);
        c.arrange(*this, d);
        const Outcome r = run({"gpt_listenerd", "--map-only"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.not_says), std::string::npos) << r.out;
    }

    // Discovery reads the disks from the last index down and stops at the
    // bad array: the disk below it is not read, and not blamed for it.
    TearDown();
    SetUp();
    sandbox().boot_emmc();
    for (const char *name : {"mmcblk0", "mmcblk1"}) {
        gptl::test::Disk &d = sandbox().add_emmc_disk(name);
        GptBuilder b(d.sector_size(), d.sectors());
        if (strcmp(name, "mmcblk0") == 0) b.partition_entry_lba = d.sectors() + 100;
        b.add(kMisc, b.first_usable_lba, b.first_usable_lba + 3, "misc");
        d.write_gpt(b);
    }
    Outcome r = run({"gpt_listenerd", "--map-only"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("warning: disk 1 mmcblk0: the entry array at LBA 16484"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("disk 0 mmcblk1: GPT not read: discovery stopped at disk 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("no GPT signature"), std::string::npos) << r.out;

    TearDown();
    SetUp();
    sandbox().boot_emmc();
    for (const char *name : {"mmcblk0", "mmcblk1"}) {
        gptl::test::Disk &d = sandbox().add_emmc_disk(name);
        GptBuilder b(d.sector_size(), d.sectors());
        for (uint64_t i = 0; i < 128; ++i) b.add(kMisc, 40 + i, 40 + i, "p" + std::to_string(i));
        d.write_gpt(b);
    }
    r = run({"gpt_listenerd", "--map-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    bool noted = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("note: type " + std::string(kMisc) + " is shared by 256 partitions", 0) != 0)
            continue;
        noted = true;
        EXPECT_LT(line.size(), 400u) << line;
        EXPECT_NE(line.find(" and 248 more; a lookup returns ctx_id 0x00010000 (mmcblk"),
                  std::string::npos)
            << line;
    }
    EXPECT_TRUE(noted) << r.out;
}

}  // namespace
