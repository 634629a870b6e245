// Requests whose every field comes from outside: random combinations of
// command id, version, GUID, ctx_id, start_lba, num_sectors and data_offset,
// biased towards the edges. Each is answered exactly as a model of the
// messages and the disk predicts; the shared buffer is a heap block of its
// exact size (so the address sanitizer sees any access beyond it), and the
// disk is compared with the model, outside the partitions too.
#include <random>

#include "dispatch_fixture.h"

namespace {

using namespace gptl::test;
using namespace gptl::test::svc;

struct Part {
    uint32_t ctx;
    uint64_t first, len;
};

TEST_P(DispatchTest, AnyRequestGetsTheAnswerTheModelPredicts) {
    const uint32_t ss = layout_.ss, max = layout_.max_read();
    const Part parts[] = {{0, 40, 10}, {Layout::kCtxB, layout_.b_first, 1},
                          {Layout::kCtxA, layout_.a_first, layout_.a_len}};
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](std::initializer_list<uint32_t> edges) {
        if (rng() % 4 == 0) return static_cast<uint32_t>(rng());
        return *(edges.begin() + rng() % edges.size());
    };
    const Guid guids[] = {type_a(), type_b(), type_other(), type_missing(), Guid{}};

    std::vector<uint8_t> model = layout_.disk->read(0, layout_.disk->size_bytes());
    const int kRounds = 2000;
    int reads = 0, writes = 0, beyond_buffer = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t cmd = pick({GPT_CMD_INIT, GPT_CMD_READ, GPT_CMD_WRITE, GPT_CMD_READ,
                                   GPT_CMD_WRITE, GPT_CMD_PARTITION_REQ, 0, 0x405});
        std::vector<uint8_t> req(msg::kMaxReqLen);
        for (auto &b : req) b = static_cast<uint8_t>(rng());
        put(req.data(), msg::kCmd, cmd);
        uint32_t version = 0, ctx = 0, start = 0, n = 0, off = 0;
        Guid g{};
        if (cmd == GPT_CMD_INIT) {
            version = pick({0, 1, 2, 3, 0xffffffff});
            g = guids[rng() % 5];
            if (rng() % 8 == 0) g[rng() % 16] ^= 1;
            put(req.data(), msg::kLookupVersion, version);
            memcpy(req.data() + msg::kLookupGuid, g.data(), 16);
        } else {
            const uint32_t a_last = static_cast<uint32_t>(layout_.a_len - 1);
            ctx = pick({0, 1, 2, 2, 2, 3, 5, 0x001f00ff, 0x00010002, 0x00000102, 0xffffffff});
            start = pick({0, 1, 2, a_last, a_last + 1, a_last - 7, 0x7fffffff, 0xffffffff});
            if (rng() % 3 == 0) start = static_cast<uint32_t>(rng() % (layout_.a_len + 2));
            n = pick({0, 1, 8, max, max + 1, 0x80000000u, 0xffffffff});
            if (rng() % 3 == 0) n = static_cast<uint32_t>(rng() % (max + 2));
            const uint32_t bytes = static_cast<uint32_t>(uint64_t{n} * ss);
            off = pick({0, 4, 20, 21, kBuf - bytes, kBuf - bytes + 1, kBuf, 0xffffffff});
            if (rng() % 3 == 0) off = static_cast<uint32_t>(rng() % kBuf);
            put(req.data(), msg::kXferCtx, ctx);
            put(req.data(), msg::kXferStart, start);
            put(req.data(), msg::kXferCount, n);
            put(req.data(), msg::kXferDataOffset, off);
        }
        SCOPED_TRACE(::testing::Message() << std::hex << "round " << std::dec << round << std::hex
                                          << ": cmd 0x" << cmd << " version 0x" << version
                                          << " ctx 0x" << ctx << " start 0x" << start << " n 0x"
                                          << n << " off 0x" << off);

        // What a write takes from the buffer: the request bytes over the
        // buffer as it is, with num_bytes zeroed before the transfer.
        const bool rd = cmd == GPT_CMD_READ;
        const uint64_t data_off = rd ? 20 : off;
        const uint64_t end = data_off + uint64_t{n} * ss;
        const bool in_limit = end <= kBuf;
        std::vector<uint8_t> write_data;
        if (cmd == GPT_CMD_WRITE && in_limit) {
            std::vector<uint8_t> img(buf(), buf() + kBuf);
            memcpy(img.data(), req.data(), req.size());
            put(img.data(), msg::kXferRspBytes, 0);
            write_data.assign(img.begin() + off, img.begin() + static_cast<ptrdiff_t>(end));
        }

        gptl::test::clear_logs();
        const size_t sent_before = svc_fake::sent().size();
        ASSERT_TRUE(svc_fake::serve(req));
        const auto all = svc_fake::sent();
        ASSERT_EQ(all.size(), sent_before + 1) << "exactly one answer";
        const svc_fake::Sent &s = all.back();

        if (cmd == GPT_CMD_INIT) {
            uint32_t status = static_cast<uint32_t>(-22), found_ctx = GPT_CTX_ID_NONE, len = 0;
            for (const Part &p : parts) {
                const Guid &t = p.ctx == 0 ? type_other() : p.ctx == 1 ? type_b() : type_a();
                if (g == t) {
                    status = 0;
                    found_ctx = p.ctx;
                    len = static_cast<uint32_t>(p.len);
                }
            }
            std::vector<uint8_t> want;
            if (version == 0)
                want = words({GPT_CMD_INIT, 1, static_cast<uint32_t>(-5), 0, kBuf, GPT_CTX_ID_NONE});
            else if (version == 1)
                want = words({GPT_CMD_INIT, 1, status, len, kBuf, found_ctx});
            else
                want = words({GPT_CMD_INIT, 2, status, len, kBuf, found_ctx, ss, 0, 0, 0, 0});
            EXPECT_EQ(s.offset, -1);
            ASSERT_EQ(s.bytes, want);
        } else if (cmd == GPT_CMD_READ || cmd == GPT_CMD_WRITE) {
            const Part *part = nullptr;
            for (const Part &p : parts)
                if (p.ctx == ctx) part = &p;
            uint32_t run_end = 0;
            const bool in_range = part != nullptr && start < part->len &&
                                  !__builtin_add_overflow(start, n, &run_end) &&
                                  run_end <= part->len;
            EXPECT_EQ(s.offset, 0);
            ASSERT_EQ(s.bytes.size(), msg::kXferRspLen);
            EXPECT_EQ(word(s.bytes.data(), msg::kCmd), cmd);
            EXPECT_EQ(word(s.bytes.data(), msg::kXferRspCtx), ctx);
            EXPECT_EQ(word(s.bytes.data(), msg::kXferRspDataOffset), 20u);
            const int32_t status = static_cast<int32_t>(word(s.bytes.data(), msg::kXferRspStatus));
            const uint32_t num_bytes = word(s.bytes.data(), msg::kXferRspBytes);
            beyond_buffer += !in_limit;
            refused += in_limit && !in_range;
            if (!in_limit || !in_range) {
                ASSERT_EQ(status, -22);
                ASSERT_EQ(num_bytes, 0u);
            } else if (n == 0) {
                EXPECT_EQ(num_bytes, 0u) << "a zero-byte transfer; its status is the transport's";
            } else {
                ASSERT_EQ(status, 0);
                const uint64_t at = (part->first + start) * ss;
                if (rd) {
                    ++reads;
                    ASSERT_EQ(num_bytes, n * ss);
                    ASSERT_TRUE(std::equal(buf() + 20, buf() + end, model.begin() + at))
                        << "read data differs from the disk";
                } else {
                    ++writes;
                    ASSERT_EQ(num_bytes, 0u);
                    std::copy(write_data.begin(), write_data.end(), model.begin() + at);
                }
            }
        } else if (cmd == GPT_CMD_PARTITION_REQ) {
            ASSERT_EQ(s.bytes, words({GPT_CMD_PARTITION_REQ, 0xffffffff, 0, 16}));
        } else {
            ASSERT_EQ(s.bytes, words({cmd, word(req.data(), msg::kXferCtx), static_cast<uint32_t>(-7), 0, 20}));
        }
    }
    // The mix reached every outcome.
    EXPECT_GT(reads, 0);
    EXPECT_GT(writes, 0);
    EXPECT_GT(beyond_buffer, 0);
    EXPECT_GT(refused, 0);
    layout_.disk->flush();
    EXPECT_TRUE(layout_.disk->read(0, layout_.disk->size_bytes()) == model)
        << "the disk differs from the model";
}

}  // namespace
