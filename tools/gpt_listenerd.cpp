// Host daemon of the listener service: what a device's host process does
// with libgpt_listener.so, plus a readiness signal and the partition map.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <android/log.h>

#include "bringup_check.h"
#include "close_stdout.h"
#include "gpt/registry_rules.h"
#include "gpt_listener.h"
#include "gpt_map.h"
#include "guid.h"
#include "number.h"
#include "util/util.h"

namespace {

using gptl_tools::parse_u32;

constexpr char kUsage[] =
    "usage: gpt_listenerd [options] LISTENER_ID\n"
    "       gpt_listenerd --map-only\n"
    "       gpt_listenerd --check [TYPE_GUID ...]\n"
    "\n"
    "Runs the GPT storage listener: loads libgpt_listener.so, runs discovery\n"
    "(gpt_init_service), registers listener LISTENER_ID with the secure channel\n"
    "and starts the dispatch thread (gpt_start), then serves until SIGTERM or\n"
    "SIGINT, when it unregisters (gpt_close) and exits 0. Any failing step ends\n"
    "it with a message and a non-zero status.\n"
    "\n"
    "Once the listener is registered and its thread runs, it prints\n"
    "  gpt_listenerd: ready, listener LISTENER_ID\n"
    "on stderr, and writes \"READY\\n\" to --ready-fd and closes it. Every status\n"
    "line goes to stderr; stdout carries only the map (--map, --map-only).\n"
    "\n"
    "options:\n"
    "  --ready-fd N       descriptor to write READY to, for a supervisor\n"
    "  --map              print the partition map and its warnings after discovery\n"
    "  --map-only         print the map and exit: 0 when it shows no problem, 3 when\n"
    "                     it warns of one, 1 when discovery failed; no listener is\n"
    "                     registered\n"
    "  --check            the bring-up check: runs discovery and reports, on stdout,\n"
    "                     what the listener will meet here: the boot-device link and\n"
    "                     what detection chose; per disk the kernel's block size\n"
    "                     against the library's sector size, on UFS the bsg node, a\n"
    "                     READ(10) of LBA 1 through SG_IO against the block node and\n"
    "                     the queue's limits; the GPT's health; for each TYPE_GUID the\n"
    "                     partition a lookup returns; the owner and mode of each node\n"
    "                     against this user. Reads only; registers no listener. Exit\n"
    "                     0 when nothing stands in the way, 1 with the list of\n"
    "                     problems when something does, 2 on bad usage\n"
    "  --keep-going       serve even when discovery fails (a lookup retries it)\n"
    "  --log-level LEVEL  lowest Android log priority shown: verbose, debug (the\n"
    "                     default; silent for --check), info, warn, error, silent; on\n"
    "                     a host, Debian's liblog writes the library's lines to stderr\n"
    "  -h, --help         this text\n"
    "\n"
    "exit status: 0 after a clean shutdown, 1 when a step failed, 2 on bad usage,\n"
    "3 (--map-only) when the map warns of problems, 4 when what it printed on\n"
    "stdout (the map, the check's report) could not all be written.\n"
    "The secure-channel library is the one libgpt_listener.so links: the host\n"
    "stand-in here (socket directory $TROVIX_SOCKET_DIR, default /run/trovix),\n"
    "the platform's libTrovixAPI on a device.\n";

// Also the status of --check when it finds problems; kProblemsFound is for --map-only alone.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kProblemsFound = 3;

// Returns the status so that a parser can refuse in one step with "return bad_usage(...)": the int
// becomes a set optional, which main takes as the end of the run.
int bad_usage(const char *msg) {
    fprintf(stderr, "gpt_listenerd: %s (see gpt_listenerd --help)\n", msg);
    return kUsageError;
}

// Matches the whole word, case included. On no match *prio keeps its value, so Options::level
// stays -1 and the caller reports the error.
bool parse_level(const char *s, int *prio) {
    static constexpr struct {
        const char *name;
        int prio;
    } kLevels[] = {{"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
                   {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
                   {"error", ANDROID_LOG_ERROR},     {"silent", ANDROID_LOG_SILENT}};
    for (const auto &l : kLevels)
        if (strcmp(s, l.name) == 0) {
            *prio = l.prio;
            return true;
        }
    return false;
}

// liblog filters below INFO by default, which hides the library's progress
// lines. The setter exists in Debian's liblog and in Android's from API 30;
// looked up at run time so the daemon still loads where it is missing.
void set_log_level(int prio) {
    using Setter = int (*)(int);
    if (auto set =
            reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "__android_log_set_minimum_priority")))
        set(prio);
    else
        fprintf(stderr, "gpt_listenerd: this liblog cannot change its log level; using its own\n");
}

// Threads of this process; gpt_start reports success without a thread when
// the registration is declined, and only the count tells the two apart.
int thread_count() {
    // Each thread has one directory here, named by its thread id; the dot test below skips "." and
    // "..". Returns -1 when the directory cannot be opened, which serve() has to tell from a real
    // count.
    const gptl::UniqueDir d(opendir("/proc/self/task"));
    if (!d.ok()) return -1;
    int n = 0;
    while (const dirent *e = readdir(d.get()))
        if (e->d_name[0] != '.') ++n;
    return n;
}

// Writes READY to fd and closes it.
bool signal_ready(gptl::UniqueFd fd) {
    // sizeof counts the terminating NUL, so 6 of the 7 bytes are sent. A short write counts as
    // failure, like an error.
    static constexpr char kReady[] = "READY\n";
    const ssize_t n = write(fd.get(), kReady, sizeof kReady - 1);
    return n == static_cast<ssize_t>(sizeof kReady - 1);
}

// What the command line asks for.
struct Options {
    // -1 means not given. 0 is a valid descriptor, so every test of this field is for >= 0, not
    // for non-zero.
    int ready_fd = -1;
    bool map = false, map_only = false, check = false, keep_going = false;
    // Stays -1 until --log-level sets it; main then picks silent for --check and debug for the
    // rest.
    int level = -1;  // the mode's default
    // 0 is a valid id as well as the default, so it cannot show that the operand was absent;
    // parse_operands counts the operands for that.
    uint32_t listener_id = 0;
    std::vector<std::string> types;  // --check
};

// The operands after the options: type GUIDs for --check, the listener id
// otherwise. An exit status when they are refused.
std::optional<int> parse_operands(int argc, char **argv, Options *o) {
    // Runs once getopt_long has consumed the options: argv from optind up to argc holds the
    // operands. --check is handled first because it takes any number of them, even none, while the
    // other modes take a fixed count.
    if (o->check) {
        // --log-level is the one option that combines with --check, so it is absent from this
        // test.
        if (o->map || o->map_only || o->keep_going || o->ready_fd >= 0)
            return bad_usage("--check takes no other mode");
        for (int i = optind; i < argc; ++i) {
            uint8_t g[16];
            // Parsed only to refuse a malformed GUID before discovery starts; the bytes in g are
            // dropped, since run_bringup_check takes the text.
            if (!gptl_tools::parse_guid(argv[i], g))
                return bad_usage((std::string("malformed TYPE_GUID '") + argv[i] +
                                  "': expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")
                                     .c_str());
            o->types.emplace_back(argv[i]);
        }
        return std::nullopt;
    }
    if (o->map_only) {
        if (optind != argc) return bad_usage("--map-only takes no listener id");
    } else {
        if (optind == argc) return bad_usage("missing LISTENER_ID");
        // Exactly one operand may remain: with argc 3 and optind 2 the id is argv[2], while optind
        // 1 would leave two.
        if (optind + 1 != argc) return bad_usage("too many arguments");
        if (!parse_u32(argv[optind], &o->listener_id))
            return bad_usage("LISTENER_ID must be a number from 0 to 4294967295");
    }
    // F_GETFD fails on a closed descriptor, so a wrong number ends the run here and not after the
    // listener is registered. It does not show that the descriptor is writable; signal_ready finds
    // that out.
    if (o->ready_fd >= 0 && fcntl(o->ready_fd, F_GETFD) < 0) {
        fprintf(stderr, "gpt_listenerd: --ready-fd %d is not an open descriptor\n", o->ready_fd);
        return kUsageError;
    }
    return std::nullopt;
}

// The command line into o. An exit status when the run ends here: --help,
// or bad usage.
std::optional<int> parse_options(int argc, char **argv, Options *o) {
    enum { kReadyFd = 256, kMap, kMapOnly, kCheck, kKeepGoing, kLogLevel };
    static const option kOptions[] = {
        {"ready-fd", required_argument, nullptr, kReadyFd},
        {"map", no_argument, nullptr, kMap},
        {"map-only", no_argument, nullptr, kMapOnly},
        {"check", no_argument, nullptr, kCheck},
        {"keep-going", no_argument, nullptr, kKeepGoing},
        {"log-level", required_argument, nullptr, kLogLevel},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
        uint32_t v;
        switch (c) {
            case kReadyFd:
                if (!parse_u32(optarg, &v) || v > INT32_MAX)
                    return bad_usage("--ready-fd needs a descriptor number");
                o->ready_fd = static_cast<int>(v);
                break;
            case kMap:
                o->map = true;
                break;
            case kMapOnly:
                o->map_only = true;
                break;
            case kCheck:
                o->check = true;
                break;
            case kKeepGoing:
                o->keep_going = true;
                break;
            case kLogLevel:
                if (!parse_level(optarg, &o->level)) return bad_usage("unknown --log-level");
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            default:
                fprintf(stderr, "gpt_listenerd: unknown option or missing value: %s (see --help)\n",
                        argv[optind - 1]);
                return kUsageError;
        }
    }
    return parse_operands(argc, argv, o);
}

// SIGINT and SIGTERM, blocked for sigwait: blocked before the dispatch
// thread exists, which inherits the mask, so that they never reach it.
sigset_t block_stop_signals() {
    // A shell starts background jobs with SIGINT ignored; take it back.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // The same set serves twice: it is blocked here and later waited on by sigwait in serve(). The
    // two have to agree, because a signal that is waited for but not blocked could still end the
    // process by its default action, skipping gpt_close.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// Discovery, the map when asked for, and what they found. An exit status
// when the run ends here: discovery failed, or --map-only.
std::optional<int> discover(const Options &o) {
    const int32_t init = gpt_init_service();
    int warnings = 0;
    if (o.map || o.map_only) {
        warnings = gptl_tools::print_gpt_map(stdout);
        // Said now, not only at exit: a serving daemon may run for days.
        if (gptl_tools::flush_stdout() != 0 && o.map)
            fprintf(stderr, "gpt_listenerd: the map could not be written to stdout: %s\n",
                    strerror(errno));
    }
    if (init != 0) {
        fprintf(stderr, "gpt_listenerd: discovery failed: gpt_init_service returned %d%s\n", init,
                o.keep_going || o.map_only
                    ? ""
                    : " (see the log lines above; --keep-going serves anyway)");
        if (!o.keep_going || o.map_only) return kFailed;
    } else if (gpt.dev_type == GPT_DEV_UNKNOWN) {
        fprintf(stderr, "gpt_listenerd: boot device not recognised (%s): every lookup will fail\n",
                gptl::kBootDeviceLink);
    }
    if (o.map_only) return warnings > 0 ? kProblemsFound : 0;
    return std::nullopt;
}

// Registers the listener and serves until SIGINT or SIGTERM in stop, then
// unregisters. The exit status.
int serve(uint32_t listener_id, int ready_fd, const sigset_t &stop) {
    const int before = thread_count();
    const int32_t start = gpt_start(listener_id);
    if (start != 0) {
        // gpt_start answers -1 for every refusal; only the secure-channel
        // library knows which (the host stand-in logs it on stderr).
        fprintf(stderr,
                "gpt_listenerd: gpt_start(%u) returned %d: listener not registered; the "
                "secure-channel library's line above (libTrovixAPI: ...) says why\n",
                listener_id, start);
        return kFailed;
    }
    if (before > 0 && thread_count() <= before) {
        fprintf(stderr,
                "gpt_listenerd: no dispatch thread runs for listener %u (the secure "
                "channel declined the registration with -2, or the thread ended at "
                "once): nothing to serve\n",
                listener_id);
        gpt_close();
        return kFailed;
    }
    fprintf(stderr, "gpt_listenerd: ready, listener %u\n", listener_id);
    if (ready_fd >= 0 && !signal_ready(gptl::UniqueFd(ready_fd)))
        fprintf(stderr, "gpt_listenerd: could not write to --ready-fd %d: %s\n", ready_fd,
                strerror(errno));

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    fprintf(stderr, "gpt_listenerd: %s, shutting down\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    const int32_t closed = gpt_close();
    if (closed == -1) {
        fprintf(stderr, "gpt_listenerd: gpt_close failed (-1): the listener is still registered\n");
        return kFailed;
    }
    fprintf(stderr, "gpt_listenerd: stopped\n");
    return 0;
}

int run(int argc, char **argv) {
    Options o;
    if (const std::optional<int> status = parse_options(argc, argv, &o)) return *status;
    if (o.check) {
        set_log_level(o.level >= 0 ? o.level : ANDROID_LOG_SILENT);
        return gptl_tools::run_bringup_check(stdout, o.types) == 0 ? 0 : kFailed;
    }
    set_log_level(o.level >= 0 ? o.level : ANDROID_LOG_DEBUG);
    const sigset_t stop = block_stop_signals();
    if (const std::optional<int> status = discover(o)) return *status;
    return serve(o.listener_id, o.ready_fd, stop);
}

}  // namespace

// Whatever else it found, a map or report that did not reach stdout is a
// failed run.
int main(int argc, char **argv) {
    const int rc = run(argc, argv);
    return gptl_tools::close_stdout("gpt_listenerd") ? rc : gptl_tools::kOutputLost;
}
