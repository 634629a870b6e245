// Requests whose every field comes from outside: random combinations of
// command id, version, GUID, ctx_id, start_lba, num_sectors and data_offset,
// biased towards the edges. Each is answered exactly as the shared predictor
// (dispatch_answer.h) says for this disk's partitions; the shared buffer is a
// heap block of its exact size (so the address sanitizer sees any access
// beyond it), and the disk is compared with a model of it, outside the
// partitions too.
#include <random>

#include "dispatch_answer.h"
#include "dispatch_fixture.h"

namespace {

using namespace gptl::test;
using namespace gptl::test::svc;

// Sends 2000 random requests to the service one after another and holds each answer, and the data
// a read brings, against a prediction. A round draws the fields, works out what a write would take
// from the buffer, serves the request, then calls the predictor with two lambdas that stand for
// this disk's partitions. The second lambda also leaves the partition and the range verdict behind
// for the checks after it. Buffer and disk carry over between rounds, so the model has to follow
// every accepted write.
struct Part {
    uint32_t ctx;
    uint64_t first, len;
};

TEST_P(DispatchTest, AnyRequestGetsTheAnswerTheModelPredicts) {
    const uint32_t ss = layout_.ss, max = layout_.max_read();
    const Part parts[] = {{0, 40, 10},
                          {Layout::kCtxB, layout_.b_first, 1},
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
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "round " << std::dec << round << std::hex << ": cmd 0x" << cmd
                     << " version 0x" << version << " ctx 0x" << ctx << " start 0x" << start
                     << " n 0x" << n << " off 0x" << off);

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

        const Part *part = nullptr;
        bool in_range = false;
        const auto lookup = [&](const uint8_t *guid) {
            dispatch::Found f{-22, GPT_CTX_ID_NONE, 0};
            for (const Part &p : parts) {
                const Guid &t = p.ctx == 0 ? type_other() : p.ctx == 1 ? type_b() : type_a();
                if (memcmp(guid, t.data(), t.size()) == 0)
                    f = {0, p.ctx, static_cast<uint32_t>(p.len)};
            }
            return f;
        };
        const auto move = [&](uint32_t c, uint32_t handle, uint32_t first,
                              uint32_t count) -> dispatch::Moved {
            for (const Part &p : parts)
                if (p.ctx == handle) part = &p;
            uint32_t run_end = 0;
            in_range = part != nullptr && first < part->len &&
                       !__builtin_add_overflow(first, count, &run_end) && run_end <= part->len;
            if (!in_range) return {-22, 0};
            // A zero-byte transfer: its status is the transport's.
            if (count == 0) return {std::nullopt, 0};
            return {0, c == GPT_CMD_READ ? count * ss : 0};
        };
        const dispatch::Answer want = dispatch::predict(req.data(), ss, lookup, move);
        EXPECT_EQ(s.offset, want.from_buffer ? 0 : -1);
        ASSERT_EQ(want.mismatch(s.bytes.data(), s.bytes.size()), "");

        beyond_buffer += want.outcome == dispatch::Outcome::kBeyondBuffer;
        if (want.outcome == dispatch::Outcome::kTransfer) {
            refused += !in_range;
            if (in_range && n != 0) {
                const uint64_t at = (part->first + start) * ss;
                if (rd) {
                    ++reads;
                    ASSERT_TRUE(std::equal(buf() + 20, buf() + end, model.begin() + at))
                        << "read data differs from the disk";
                } else {
                    ++writes;
                    std::copy(write_data.begin(), write_data.end(), model.begin() + at);
                }
            }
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
