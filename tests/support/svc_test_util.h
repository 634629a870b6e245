// Helpers of the service tests: message words, requests, the expected log
// lines of the dispatch loop, and one disk layout with two partition types.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpt_listener.h"
#include "messages.h"
#include "test_support.h"

namespace gptl::test::svc {

using gptl::test::Guid;
using gptl::test::LogLine;

inline constexpr uint32_t kBuf = GPT_LISTENER_BUF_SIZE;
inline constexpr char kTag[] = "ZentraGPT";

using gptl::test::close_bounded;
using gptl::test::pattern_sectors;
using gptl::test::strf;

inline LogLine line(int prio, std::string text) { return {prio, kTag, std::move(text)}; }

// The message layouts: tests/support/messages.h.
namespace msg = gptl::test::msg;
using msg::lookup_req;
using msg::put;
using msg::transfer_req;
using msg::word;
using msg::words;

// The loop's lines around one request: before it is taken, and after it.
inline std::vector<LogLine> request_head(uint32_t cmd) {
    return {line(ANDROID_LOG_DEBUG, "got the req here! ret=0"),
            line(ANDROID_LOG_DEBUG, strf("Received command id = %d", cmd))};
}
inline std::vector<LogLine> known_tail(bool send_ok = true) {
    return {send_ok ? line(ANDROID_LOG_DEBUG, "Trovix send response complete")
                    : line(ANDROID_LOG_ERROR, "Trovix send response failed!"),
            line(ANDROID_LOG_DEBUG, "ioctl_continue_command finished! and return 0 "),
            line(ANDROID_LOG_DEBUG, "before calling ioctl to read the next gpt_cmd")};
}
inline std::vector<LogLine> cat(std::initializer_list<std::vector<LogLine>> parts) {
    std::vector<LogLine> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Success iff `got` is exactly an interleaving of `a` and `b` (two threads'
// lines, each in its own order).
inline ::testing::AssertionResult interleaves(const std::vector<LogLine> &got,
                                              const std::vector<LogLine> &a,
                                              const std::vector<LogLine> &b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
    ok[0][0] = 1;
    if (got.size() == n + m) {
        for (size_t i = 0; i <= n; ++i)
            for (size_t j = 0; j <= m; ++j) {
                if (i == 0 && j == 0) continue;
                const LogLine &g = got[i + j - 1];
                ok[i][j] = (i > 0 && ok[i - 1][j] && a[i - 1] == g) ||
                           (j > 0 && ok[i][j - 1] && b[j - 1] == g);
            }
    }
    if (ok[n][m]) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure()
             << "log is not an interleaving of the two threads' lines\n";
    r << "  captured:\n";
    for (auto &l : got) r << "    " << l << "\n";
    r << "  host thread:\n";
    for (auto &l : a) r << "    " << l << "\n";
    r << "  dispatch thread:\n";
    for (auto &l : b) r << "    " << l << "\n";
    return r;
}

inline bool wait_for_log(const LogLine &l, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (gptl::test::log_count(l) == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One disk: entry 0 another type, entry 1 type B (one sector), entry 2 type A,
// long enough for more sectors than the shared buffer holds, entry 3 type A
// again with an all-zero unique GUID (never found). Partition A's sectors
// hold a pattern, every other sector 0xcc.
struct Layout {
    gptl::test::Disk *disk = nullptr;
    uint32_t ss = 0;
    uint64_t a_first = 0, a_len = 0, b_first = 0;
    static constexpr uint32_t kCtxA = 2, kCtxB = 1;
    // Most sectors of a read that fit behind the 20-byte response.
    uint32_t max_read() const { return (kBuf - 20) / ss; }
};

inline Guid type_a() { return gptl::test::guid("8A4B2C5E-61D7-4F1C-9E33-2B0C7D8E9F10"); }
inline Guid type_b() { return gptl::test::guid("0D1E2F30-4152-4637-8899-AABBCCDDEEFF"); }
inline Guid type_other() { return gptl::test::guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"); }
inline Guid type_missing() { return gptl::test::guid("11111111-2222-3333-4444-555555555555"); }

// Builds the tree and the disk for a UFS (4096-byte) or eMMC (512-byte)
// boot device.
inline Layout make_layout(gptl::test::Sandbox &sb, bool ufs) {
    Layout l;
    l.ss = ufs ? 4096 : 512;
    const uint64_t size = 8u << 20;
    if (ufs) {
        sb.boot_ufs();
        l.disk = &sb.add_ufs_disk("sda", size);
    } else {
        sb.boot_emmc();
        l.disk = &sb.add_emmc_disk("mmcblk0", size);
    }
    l.a_first = 64;
    l.a_len = l.max_read() + 64;
    l.b_first = l.a_first + l.a_len + 8;
    gptl::test::GptBuilder b(l.ss, size / l.ss);
    b.add(gptl::test::guid_text(type_other().data()), 40, 49);
    b.add(gptl::test::guid_text(type_b().data()), l.b_first, l.b_first);
    b.add(gptl::test::guid_text(type_a().data()), l.a_first, l.a_first + l.a_len - 1);
    gptl::test::GptEntry ghost;
    ghost.type_guid = type_a();
    ghost.first_lba = l.b_first + 16;
    ghost.last_lba = l.b_first + 31;
    b.add(ghost, true);
    l.disk->write_gpt(b);
    l.disk->write_sectors(l.a_first, pattern_sectors(l.a_first, l.a_len, l.ss));
    return l;
}

}  // namespace gptl::test::svc
