// The kit's file_contexts (examples/sepolicy/) applied as libselinux
// applies it for the device manager and setfiles: each regex matches a
// whole path, a file-type field restricts a line to that kind of node, the
// lines without regex characters are tried first and then the others, and
// in each group the last line that matches wins. The kit's lines follow
// the platform's generic ones, as the merged file does on a device.
#include <regex.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kSource = GPTL_SOURCE_DIR;

// The platform's lines a kit node would otherwise get, in the platform's
// own order (private/file_contexts).
constexpr char kPlatformGeneric[] =
    "/dev(/.*)?\t\tu:object_r:device:s0\n"
    "/dev/block(/.*)?\tu:object_r:block_device:s0\n"
    "/(vendor|system/vendor)(/.*)?\tu:object_r:vendor_file:s0\n";

struct RegexFree {
    void operator()(regex_t *r) const {
        regfree(r);
        delete r;
    }
};

struct FcLine {
    std::string pattern;
    mode_t kind = 0;  // 0: any
    std::string type;
    bool exact = false;
    std::unique_ptr<regex_t, RegexFree> re;
    int line = 0;
};

mode_t kind_of(char c) {
    switch (c) {
        case 'b':
            return S_IFBLK;
        case 'c':
            return S_IFCHR;
        case 'd':
            return S_IFDIR;
        case 'l':
            return S_IFLNK;
        case 'p':
            return S_IFIFO;
        case 's':
            return S_IFSOCK;
        case '-':
        case 'f':
            return S_IFREG;
        default:
            return 0;
    }
}

// libselinux's test for a line that is a plain path.
bool has_meta(const std::string &p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (std::string(".^$?*+|[({").find(p[i]) != std::string::npos) return true;
    }
    return false;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Contexts {
  public:
    // Adds the lines of text, after those added before; false with a
    // failure recorded on a malformed line.
    bool add(const std::string &text, const std::string &name) {
        std::istringstream in(text);
        std::string raw;
        for (int n = 1; std::getline(in, raw); ++n) {
            std::istringstream f(raw);
            std::vector<std::string> w;
            for (std::string x; f >> x;) w.push_back(x);
            if (w.empty() || w[0][0] == '#') continue;
            if (w.size() != 2 && w.size() != 3) {
                ADD_FAILURE() << name << ":" << n << ": expected PATH [-KIND] CONTEXT: " << raw;
                return false;
            }
            FcLine s;
            s.pattern = w[0];
            s.line = n;
            if (w.size() == 3) {
                s.kind = w[1].size() == 2 && w[1][0] == '-' ? kind_of(w[1][1]) : 0;
                if (s.kind == 0) {
                    ADD_FAILURE() << name << ":" << n << ": bad file type " << w[1];
                    return false;
                }
            }
            const std::string &ctx = w.back();
            const size_t a = ctx.find(":object_r:"), b = ctx.rfind(':');
            if (a == std::string::npos || b <= a + 10) {
                ADD_FAILURE() << name << ":" << n << ": bad context " << ctx;
                return false;
            }
            s.type = ctx.substr(a + 10, b - a - 10);
            s.exact = !has_meta(s.pattern);
            s.re.reset(new regex_t);
            if (regcomp(s.re.get(), ("^(" + s.pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) !=
                0) {
                s.re.reset();
                ADD_FAILURE() << name << ":" << n << ": bad regex " << s.pattern;
                return false;
            }
            lines_.push_back(std::move(s));
        }
        return true;
    }

    // The matching line, or nullptr.
    const FcLine *lookup(const std::string &path, mode_t kind) const {
        for (bool exact : {true, false})
            for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
                if (it->exact != exact || (it->kind != 0 && it->kind != kind)) continue;
                if (regexec(it->re.get(), path.c_str(), 0, nullptr, 0) == 0) return &*it;
            }
        return nullptr;
    }

    const std::vector<FcLine> &lines() const { return lines_; }

  private:
    std::vector<FcLine> lines_;
};

struct Row {
    std::string path;
    mode_t kind;
    std::string want;  // "-": no kit type
};

std::vector<Row> node_table() {
    std::vector<Row> rows;
    std::istringstream in(read_file(kSource + "/tests/sepolicy/nodes.txt"));
    std::string raw;
    while (std::getline(in, raw)) {
        std::istringstream f(raw);
        Row r;
        std::string kind;
        if (!(f >> r.path) || r.path[0] == '#') continue;
        if (!(f >> kind >> r.want) || kind.size() != 1 || kind_of(kind[0]) == 0) {
            ADD_FAILURE() << "nodes.txt: expected PATH KIND TYPE: " << raw;
            continue;
        }
        r.kind = kind_of(kind[0]);
        rows.push_back(r);
    }
    return rows;
}

// The kit's lines after the platform's generic ones; kit_from is the
// index of the kit's first, kit_types the types its lines give.
struct Merged {
    Contexts fc;
    size_t kit_from = 0;
    std::set<std::string> kit_types;
};

void load_merged(Merged *m) {
    ASSERT_TRUE(m->fc.add(kPlatformGeneric, "platform"));
    m->kit_from = m->fc.lines().size();
    ASSERT_TRUE(m->fc.add(read_file(kSource + "/examples/sepolicy/file_contexts"), "kit"));
    for (size_t i = m->kit_from; i < m->fc.lines().size(); ++i)
        m->kit_types.insert(m->fc.lines()[i].type);
    ASSERT_FALSE(m->kit_types.empty()) << "the kit's file_contexts has no line";
}

// Each listed path gets the listed type, or none of the kit's; every line
// of the kit catches some listed path.
TEST(FileContextsTest, NodeTable) {
    Merged m;
    ASSERT_NO_FATAL_FAILURE(load_merged(&m));
    const std::vector<Row> rows = node_table();
    ASSERT_FALSE(rows.empty());
    std::set<const FcLine *> used;
    int negatives = 0;
    for (const Row &r : rows) {
        const FcLine *s = m.fc.lookup(r.path, r.kind);
        ASSERT_NE(s, nullptr) << r.path << ": not even the platform's lines match";
        if (r.want == "-") {
            ++negatives;
            EXPECT_EQ(m.kit_types.count(s->type), 0u)
                << r.path << " is caught by the kit's line " << s->line << " (" << s->pattern
                << "): " << s->type;
        } else {
            EXPECT_EQ(s->type, r.want) << r.path;
            used.insert(s);
        }
    }
    EXPECT_GT(negatives, 0) << "nodes.txt lists no path the kit must leave alone";
    for (size_t i = m.kit_from; i < m.fc.lines().size(); ++i)
        EXPECT_EQ(used.count(&m.fc.lines()[i]), 1u)
            << "no listed path is caught by the kit's line " << m.fc.lines()[i].line << " ("
            << m.fc.lines()[i].pattern << "): list the nodes it is for";
}

// The kit labels exactly the nodes ueventd.gpt_listener.rc opens to the
// daemon's group: each of those gets a kit type, and every /dev path the
// table gives a kit type is one of them.
TEST(FileContextsTest, NodesAreThoseOfTheUeventdLines) {
    Merged m;
    ASSERT_NO_FATAL_FAILURE(load_merged(&m));
    std::istringstream in(read_file(kSource + "/examples/ueventd.gpt_listener.rc"));
    std::set<std::string> opened;
    std::string raw;
    while (std::getline(in, raw)) {
        std::istringstream f(raw);
        std::string path;
        if (!(f >> path) || path.rfind("/dev/", 0) != 0) continue;
        opened.insert(path);
        const mode_t kind = path.rfind("/dev/block/", 0) == 0 ? S_IFBLK : S_IFCHR;
        const FcLine *s = m.fc.lookup(path, kind);
        ASSERT_NE(s, nullptr) << path;
        EXPECT_EQ(m.kit_types.count(s->type), 1u)
            << path << " is opened to the daemon but labelled " << s->type;
    }
    ASSERT_FALSE(opened.empty()) << "no node line in ueventd.gpt_listener.rc";
    for (const Row &r : node_table()) {
        if (r.want == "-" || r.path.rfind("/dev/", 0) != 0) continue;
        EXPECT_EQ(opened.count(r.path), 1u)
            << r.path << " gets " << r.want << " but ueventd.gpt_listener.rc does not open it";
    }
}

// The lookup itself, on lines where each rule decides: a plain path beats a
// later regex, the later of two regexes wins, a file type restricts a line.
TEST(FileContextsTest, LookupFollowsLibselinux) {
    Contexts fc;
    ASSERT_TRUE(
        fc.add("/d/x\tu:object_r:exact:s0\n"
               "/d(/.*)?\tu:object_r:first:s0\n"
               "/d/[a-z]+\tu:object_r:second:s0\n"
               "/d/y\t-c\tu:object_r:chr:s0\n",
               "fixture"));
    const struct {
        const char *path;
        mode_t kind;
        const char *want;
    } cases[] = {
        {"/d/x", S_IFBLK, "exact"},  {"/d/z", S_IFBLK, "second"}, {"/d/z1", S_IFBLK, "first"},
        {"/d/y", S_IFCHR, "chr"},    {"/d/y", S_IFBLK, "second"}, {"/dd", S_IFBLK, nullptr},
        {"/d/x/", S_IFBLK, "first"},
    };
    for (const auto &c : cases) {
        const FcLine *s = fc.lookup(c.path, c.kind);
        if (c.want == nullptr) {
            EXPECT_EQ(s, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.path;
        EXPECT_EQ(s->type, c.want) << c.path;
    }
}

}  // namespace
