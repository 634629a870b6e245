// The device tier's SELinux steps in the guest, where busybox has no tools
// for them: load a binary policy, label a tree as Android's device manager
// labels /dev, start a program the way init starts a service (this file,
// labelled init_exec, is the launcher), and probe which nodes a domain may
// open (a copy labelled with the daemon's exec type runs in its domain).
//
//   gptl_selinux load POLICY
//   gptl_selinux relabel FILE_CONTEXTS DIR...
//   gptl_selinux label CONTEXT PATH...
//   gptl_selinux launch [-u UID] [-g GID] [-G GID,...] [-b SRC:DST]... -- PROG ARG...
//   gptl_selinux probe PATH...
//
// Exits 0 on success, 1 on a failed step (with a line saying which), 2 on
// a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <regex.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/util.h"

namespace {

constexpr const char *kXattr = "security.selinux";

int fail(const std::string &what) {
    fprintf(stderr, "gptl_selinux: %s\n", what.c_str());
    return 1;
}
int fail_errno(const std::string &what) { return fail(what + ": " + strerror(errno)); }

// The kernel takes a policy only in one write of the whole file.
int load(const char *policy) {
    std::ifstream in(policy, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail(std::string("cannot read ") + policy);
    if (data.empty()) return fail(std::string(policy) + " is empty");
    const gptl::UniqueFd fd(open("/sys/fs/selinux/load", O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) return fail_errno("open /sys/fs/selinux/load");
    const ssize_t n = write(fd.get(), data.data(), data.size());
    if (n != static_cast<ssize_t>(data.size()))
        return fail_errno("load of " + std::string(policy) + " (" + std::to_string(n) + " of " +
                          std::to_string(data.size()) + " bytes)");
    return 0;
}

int set_label(const std::string &path, const std::string &context) {
    if (lsetxattr(path.c_str(), kXattr, context.c_str(), context.size() + 1, 0) != 0)
        return fail_errno("label " + path + " " + context);
    return 0;
}

struct RegexFree {
    void operator()(regex_t *r) const {
        regfree(r);
        delete r;
    }
};
using Regex = std::unique_ptr<regex_t, RegexFree>;

// One line of a file_contexts file: the whole path must match the regex,
// and the file's kind the type field when there is one. glibc's POSIX
// regexes take the platform's patterns; each is compiled when a path first
// begins as it must (compiling them all costs seconds under TCG).
struct FcLine {
    std::string text, context;
    std::vector<std::string> starts;  // what every path it matches begins with
    char kind = 0;  // 0: any; else as `ls -l` shows it ('-', 'd', 'c', 'b', 'l', 's', 'p')
    Regex re;
};

char kind_of(mode_t m) {
    if (S_ISDIR(m)) return 'd';
    if (S_ISCHR(m)) return 'c';
    if (S_ISBLK(m)) return 'b';
    if (S_ISLNK(m)) return 'l';
    if (S_ISSOCK(m)) return 's';
    if (S_ISFIFO(m)) return 'p';
    return '-';
}

// The regex's literal start; where a group of literal alternatives follows
// it ("/(vendor|system/vendor)/bin"), the start with each alternative.
std::vector<std::string> starts_of(const std::string &re) {
    const char *meta = ".^$?*+|[({\\";
    const size_t n = re.find_first_of(meta);
    const std::string lit = re.substr(0, n);
    const size_t close = n == std::string::npos || re[n] != '(' ? n : re.find(')', n);
    if (close == std::string::npos || close == n) return {lit};
    const std::string group = re.substr(n + 1, close - n - 1);
    const char next = close + 1 < re.size() ? re[close + 1] : '\0';
    if (group.find_first_of(".^$?*+[({\\") != std::string::npos || next == '?' || next == '*' ||
        next == '{')
        return {lit};
    std::vector<std::string> out;
    std::istringstream is(group);
    for (std::string alt; std::getline(is, alt, '|');) out.push_back(lit + alt);
    return out;
}

bool prefix_either_way(const std::string &a, const std::string &b) {
    return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

// The lines of the file, in order, that can match something under the
// folders.
bool read_lines(const std::string &file, const std::vector<std::string> &dirs,
                std::vector<FcLine> *out) {
    std::ifstream in(file);
    if (!in) return fail("cannot read " + file) == 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream is(line);
        std::vector<std::string> w;
        for (std::string x; is >> x;) w.push_back(x);
        if (w.empty() || w[0][0] == '#') continue;
        FcLine s;
        s.text = w[0];
        if (w.size() == 3 && w[1].size() == 2 && w[1][0] == '-') {
            s.kind = w[1][1] == '-' ? '-' : w[1][1];
            s.context = w[2];
        } else if (w.size() == 2) {
            s.context = w[1];
        } else {
            return fail(file + ": cannot read the line '" + line + "'") == 0;
        }
        s.starts = starts_of(s.text);
        bool near = false;
        for (const std::string &st : s.starts)
            for (const std::string &d : dirs) near = near || prefix_either_way(st, d);
        if (near) out->push_back(std::move(s));
    }
    return true;
}

// 1 if the line matches path (of mode m), 0 if not, -1 if its regex does
// not compile.
int line_matches(FcLine &s, const std::string &path, mode_t m) {
    if (s.kind != 0 && s.kind != kind_of(m)) return 0;
    bool begins = false;
    for (const std::string &st : s.starts) begins = begins || path.compare(0, st.size(), st) == 0;
    if (!begins) return 0;
    if (!s.re) {
        auto *re = new regex_t;
        const int rc = regcomp(re, ("^(" + s.text + ")$").c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, re, why, sizeof why);
            delete re;
            fail("regex '" + s.text + "': " + why);
            return -1;
        }
        s.re.reset(re);
    }
    return regexec(s.re.get(), path.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
}

// Depth first, the directory before its entries. Prints each path with
// the context it got.
int relabel_tree(const std::string &path, std::vector<FcLine> &lines, int *count) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail_errno("lstat " + path);
    const FcLine *last = nullptr;
    for (FcLine &s : lines) {
        const int m = line_matches(s, path, st.st_mode);
        if (m < 0) return 1;
        if (m == 1) last = &s;
    }
    if (last != nullptr && last->context != "<<none>>") {
        if (set_label(path, last->context) != 0) return 1;
        printf("%s %s\n", path.c_str(), last->context.c_str());
        ++*count;
    }
    if (!S_ISDIR(st.st_mode)) return 0;
    std::vector<std::string> names;
    {
        const gptl::UniqueDir d(opendir(path.c_str()));
        if (!d.ok()) return fail_errno("opendir " + path);
        while (const dirent *e = readdir(d.get()))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
    }
    for (const std::string &n : names)
        if (relabel_tree(path + "/" + n, lines, count) != 0) return 1;
    return 0;
}

int relabel(const std::string &file, const std::vector<std::string> &dirs) {
    std::vector<FcLine> lines;
    if (!read_lines(file, dirs, &lines)) return 1;
    int count = 0;
    for (const std::string &d : dirs)
        if (relabel_tree(d, lines, &count) != 0) return 1;
    size_t compiled = 0;
    for (const FcLine &s : lines) compiled += s.re ? 1 : 0;
    fprintf(stderr, "gptl_selinux: %d paths labelled from %zu lines of %s (%zu compiled)\n", count,
            lines.size(), file.c_str(), compiled);
    return 0;
}

std::vector<gid_t> gid_list(const std::string &s) {
    std::vector<gid_t> out;
    std::istringstream is(s);
    for (std::string g; std::getline(is, g, ',');) out.push_back(static_cast<gid_t>(std::stoul(g)));
    return out;
}

// Runs in the domain init_exec enters (init). Descriptors the program gets
// are opened anew here: a domain may not use those of the kernel's domain,
// which opened the originals.
int launch(int argc, char **argv) {
    long uid = -1, gid = -1;
    std::vector<gid_t> groups;
    std::vector<std::pair<std::string, std::string>> binds;
    int i = 0;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) return 2;
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "-u") {
            uid = std::stol(val);
        } else if (opt == "-g") {
            gid = std::stol(val);
        } else if (opt == "-G") {
            groups = gid_list(val);
        } else if (opt == "-b" && val.find(':') != std::string::npos) {
            binds.emplace_back(val.substr(0, val.find(':')), val.substr(val.find(':') + 1));
        } else {
            return 2;
        }
    }
    if (i + 1 >= argc) return 2;
    char **prog = argv + i + 1;
    for (int fd = 0; fd <= 3; ++fd) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) continue;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int again =
            fd == 0 ? open("/dev/null", O_RDONLY) : open(self.c_str(), flags & O_ACCMODE);
        if (again < 0) return fail_errno("reopen descriptor " + std::to_string(fd));
        if (dup2(again, fd) < 0) return fail_errno("dup2");
        close(again);
    }
    // The program's libraries and loader, labelled, over the 9p paths its
    // RUNPATH and the loader's defaults name, for this program only.
    if (!binds.empty()) {
        if (unshare(CLONE_NEWNS) != 0) return fail_errno("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail_errno("private mounts");
        for (const auto &[src, dst] : binds)
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return fail_errno("bind " + src + " on " + dst);
    }
    if (gid >= 0 &&
        (setgroups(groups.size(), groups.data()) != 0 ||
         setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0))
        return fail_errno("setgid");
    if (uid >= 0 &&
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
        return fail_errno("setuid");
    execv(prog[0], prog);
    return fail_errno(std::string("exec ") + prog[0]);
}

// Opens each path for reading and writing; prints "path 0" or "path
// ERRNO_NUMBER", after the line "context CONTEXT" of the domain it runs in.
int probe(int argc, char **argv) {
    char ctx[256] = {};
    {
        const gptl::UniqueFd fd(open("/proc/self/attr/current", O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || read(fd.get(), ctx, sizeof ctx - 1) <= 0)
            return fail_errno("read /proc/self/attr/current");
    }
    ctx[strcspn(ctx, "\n")] = '\0';
    printf("context %s uid %u\n", ctx, static_cast<unsigned>(getuid()));
    for (int i = 0; i < argc; ++i) {
        const int fd = open(argv[i], O_RDWR | O_NONBLOCK | O_CLOEXEC);
        printf("%s %d\n", argv[i], fd >= 0 ? 0 : errno);
        if (fd >= 0) close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "load" && argc == 3) return load(argv[2]);
    if (cmd == "label" && argc >= 4) {
        for (int i = 3; i < argc; ++i)
            if (set_label(argv[i], argv[2]) != 0) return 1;
        return 0;
    }
    if (cmd == "relabel" && argc >= 4)
        return relabel(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (cmd == "launch") {
        const int rc = launch(argc - 2, argv + 2);
        if (rc != 2) return rc;
    }
    if (cmd == "probe") return probe(argc - 2, argv + 2);
    fprintf(stderr,
            "usage: gptl_selinux load POLICY | relabel FILE_CONTEXTS DIR... | label CONTEXT "
            "PATH... | launch [-u UID] [-g GID] [-G GIDS] [-b SRC:DST]... -- PROG ARG... | probe "
            "PATH...\n");
    return 2;
}
