#include "log_capture.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <sstream>

#include "helpers.h"

namespace gptl::test {
namespace {

struct Capture {
    std::mutex mu;
    std::vector<LogLine> lines;
};

// Never destroyed: the library may log from exit handlers.
Capture &capture() {
    static Capture *c = new Capture;
    return *c;
}

// The bytes are taken as unsigned char, so that those from 0x80 up meet the range test and print
// as two hex digits: a tab becomes \x09, and 0xff becomes \xff.
void escape(std::ostream &os, std::string_view s) {
    for (unsigned char c : s) {
        if (c == '\n')
            os << "\\n";
        else if (c == '\\' || c == '"')
            os << '\\' << c;
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            os << buf;
        } else
            os << c;
    }
}

// A mark at or past the end of v marks no line, which callers use when one list is shorter or has
// no single line to point at.
std::string list(const std::vector<LogLine> &v, size_t mark) {
    std::ostringstream os;
    if (v.empty()) os << "    (none)\n";
    for (size_t i = 0; i < v.size(); ++i) os << (i == mark ? "  > " : "    ") << v[i] << "\n";
    return os.str();
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const LogLine &l) {
    os << "{" << l.prio << ", \"";
    escape(os, l.tag);
    os << "\", \"";
    escape(os, l.text);
    return os << "\"}";
}

void PrintTo(const LogLine &l, std::ostream *os) { *os << l; }

void clear_logs() {
    std::lock_guard<std::mutex> lock(capture().mu);
    capture().lines.clear();
}

std::vector<LogLine> logs() {
    std::lock_guard<std::mutex> lock(capture().mu);
    return capture().lines;
}

// Works on the copy from logs() and takes no lock itself; the mutex is not recursive, so locking
// here around that call would deadlock.
std::vector<LogLine> logs_with_tag(std::string_view tag) {
    std::vector<LogLine> out;
    for (auto &l : logs())
        if (l.tag == tag) out.push_back(l);
    return out;
}

namespace {

// The captured lines (of `tag`, when given) against `expected`, line by line
// with `same`.
template <typename Same>
::testing::AssertionResult compare_logs(const std::vector<LogLine> &expected,
                                        std::optional<std::string_view> tag, const char *note,
                                        Same same) {
    std::vector<LogLine> got = tag ? logs_with_tag(*tag) : logs();
    size_t n = std::min(got.size(), expected.size());
    // Starts as the common length, so that it already names the first surplus line when one list
    // is a prefix of the other: three expected and two equal captured lines give index 2, marked
    // only in the expected list.
    size_t diff = n;
    for (size_t i = 0; i < n; ++i)
        if (!same(expected[i], got[i])) {
            diff = i;
            break;
        }
    if (diff == n && got.size() == expected.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "log lines differ at index " << diff << (tag ? " (tag filter applied)" : "") << note
           << "\n  expected:\n"
           << list(expected, diff) << "  captured:\n"
           << list(got, diff);
}

}  // namespace

::testing::AssertionResult logs_equal(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag) {
    return compare_logs(expected, tag, "",
                        [](const LogLine &want, const LogLine &got) { return want == got; });
}

// Walks both texts once without backtracking. "{n}" takes every digit it meets, so "{n} bytes"
// matches "-12 bytes", but "{n}5" cannot match "125".
bool log_text_matches(std::string_view want, std::string_view got) {
    size_t w = 0, g = 0;
    while (w < want.size()) {
        if (want.substr(w, 3) == "{n}") {
            if (g < got.size() && got[g] == '-') ++g;
            const size_t digits = g;
            while (g < got.size() && isdigit(static_cast<unsigned char>(got[g]))) ++g;
            // A lone minus sign or no digit at all is not an integer.
            if (g == digits) return false;
            w += 3;
            continue;
        }
        if (g >= got.size() || want[w] != got[g]) return false;
        ++w;
        ++g;
    }
    // Captured text left over after the pattern ends is a mismatch.
    return g == got.size();
}

::testing::AssertionResult logs_match(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag) {
    return compare_logs(expected, tag, " ({n}: any integer)",
                        [](const LogLine &want, const LogLine &got) {
                            return want.prio == got.prio && want.tag == got.tag &&
                                   log_text_matches(want.text, got.text);
                        });
}

::testing::AssertionResult logs_contain(const std::vector<LogLine> &expected) {
    std::vector<LogLine> got = logs();
    size_t j = 0;
    // Each captured line can satisfy only one expected line, so an expected line listed twice must
    // have been logged twice. Taking the earliest match leaves the most lines for the rest.
    for (size_t i = 0; i < got.size() && j < expected.size(); ++i)
        if (got[i] == expected[j]) ++j;
    if (j == expected.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected lines not found in order; first missing is index " << j
           << "\n  expected (in order):\n"
           << list(expected, j) << "  captured:\n"
           << list(got, static_cast<size_t>(-1));
}

size_t log_count(const LogLine &line) {
    size_t n = 0;
    for (auto &l : logs()) n += l == line;
    return n;
}

}  // namespace gptl::test

// Preferred by the dynamic linker to liblog's definition, since test
// executables export it.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = gptl::test::vstrf(fmt, ap);
    va_end(ap);
    static const bool echo = getenv("GPTL_TEST_LOG") != nullptr;
    if (echo) fprintf(stderr, "[log %d %s] %s\n", prio, tag ? tag : "(null)", text.c_str());
    auto &c = gptl::test::capture();
    std::lock_guard<std::mutex> lock(c.mu);
    c.lines.push_back(gptl::test::LogLine{prio, tag ? tag : "", std::move(text)});
    return 1;
}
