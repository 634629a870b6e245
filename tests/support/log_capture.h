// Android log capture: the support library defines __android_log_print and
// test executables export it, so that the library (static, or a dlopen'ed
// libgpt_listener.so) logs here instead of liblog. Set GPTL_TEST_LOG=1 to
// echo lines to stderr. Thread-safe.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>

namespace gptl::test {

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
    bool operator==(const LogLine &o) const = default;
};
// Prints a line as {prio, "tag", "text"} with \n and non-printables escaped.
std::ostream &operator<<(std::ostream &os, const LogLine &l);
void PrintTo(const LogLine &l, std::ostream *os);

// Forgets every captured line.
void clear_logs();
// All lines captured since the last clear, oldest first.
std::vector<LogLine> logs();
// The captured lines with this tag, oldest first.
std::vector<LogLine> logs_with_tag(std::string_view tag);
// Success iff the captured lines (only those with `tag`, when given) are
// exactly `expected`, in order; the failure message lists both sequences and
// marks the first difference.
::testing::AssertionResult logs_equal(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag = std::nullopt);
// Success iff the captured lines (only those with `tag`, when given) match
// `expected` in order: priority and tag equal, and the text equal except that
// "{n}" in an expected text stands for one decimal integer, optionally
// negative (an errno the test cannot know, e.g. after a short transfer).
::testing::AssertionResult logs_match(const std::vector<LogLine> &expected,
                                      std::optional<std::string_view> tag = std::nullopt);
// The text comparison of logs_match.
bool log_text_matches(std::string_view want, std::string_view got);
// Success iff `expected` occurs in the captured lines as a subsequence
// (in order, other lines allowed between).
::testing::AssertionResult logs_contain(const std::vector<LogLine> &expected);
// Number of captured lines equal to `line`.
size_t log_count(const LogLine &line);

// Lines of the library's "gpt" tag (transfer, discovery, lookup, partition
// access).
inline LogLine gpt_debug(std::string text) { return {ANDROID_LOG_DEBUG, "gpt", std::move(text)}; }
inline LogLine gpt_error(std::string text) { return {ANDROID_LOG_ERROR, "gpt", std::move(text)}; }

}  // namespace gptl::test
