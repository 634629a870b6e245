// Partition access and lookup against a crafted registry: the input gives
// the disks, header counts and entries, the sector size, a handle and a run,
// and a lookup target. Every answer is checked against the model's.
#include <stdlib.h>
#include <sys/stat.h>

#include "registry_model.h"

namespace fuzz = gptl::test::fuzz;

namespace {

// A run near the last sector of the entry the handle names, or any two words.
void pick_run(fuzz::Reader &r, const fuzz::Model &m, uint32_t ctx_id, uint32_t *start,
              uint32_t *count) {
    const uint8_t sel = r.u8();
    *start = r.u32();
    *count = r.u32();
    if ((sel & 1) == 0) return;
    const fuzz::Entry *e = nullptr;
    for (int i = 0; i < m.num_entries; ++i)
        if (((uint32_t{m.entries[i].disk} << 16) | m.entries[i].slot) == (ctx_id & 0x1f00ff))
            e = &m.entries[i];
    if (e == nullptr) return;
    // Within 128 sectors either side of the last one, so that both ends of
    // the partition (start = last + 1 among them) are near.
    const uint32_t last = static_cast<uint32_t>(e->end - e->first);
    *start = last + static_cast<uint32_t>(static_cast<int8_t>(*start & 0xff));
    *count = (*count & 0x1ff);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init_names();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const bool ufs = (r.u8() & 1) != 0;
    fuzz::Model m;
    fuzz::read_model(r, &m, ufs ? 4096 : 512, ufs ? GPT_DEV_UFS : GPT_DEV_EMMC);
    const uint32_t ctx_id = fuzz::pick_ctx(r, m);
    uint32_t start, count;
    pick_run(r, m, ctx_id, &start, &count);
    uint8_t target[16];
    const uint8_t tsel = r.u8();
    if (tsel & 4) {
        r.bytes(target, sizeof target);
    } else {
        memcpy(target, fuzz::kTypes[tsel & 3], sizeof target);
    }
    const uint32_t preset = r.u32();

    fuzz::apply(m);
    auto &logs = fuzz::log_counts();

    const bool in_range = fuzz::range_ok(m, ctx_id, start, count);
    FUZZ_CHECK((parti_access_sanity_check(ctx_id, start, count) == 0) == in_range);
    FUZZ_CHECK(parti_access_sanity_check(ctx_id, start, count) == (in_range ? 0 : -1));

    // One byte: nothing may be transferred, since every open fails.
    uint8_t *buf = static_cast<uint8_t *>(malloc(1));
    const int32_t want = fuzz::transfer_status(m, ctx_id, start, count);
    for (int write = 0; write < 2; ++write) {
        uint32_t out = 0xdeadbeef;
        logs = {};
        const int32_t got = write ? gpt_write(ctx_id, start, count, buf, &out)
                                  : gpt_read(ctx_id, start, count, buf, &out);
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(out == 0);
        // Storage is reached exactly when the checks pass.
        FUZZ_CHECK(logs.open_failures == (want == 2 ? 1u : 0u));
    }
    free(buf);

    gpt_part_info info;
    info.sector_size = ~preset;
    info.ctx_id = preset;
    info.num_sectors = preset;
    memcpy(info.guid, target, sizeof target);
    const fuzz::LookupAnswer ans = fuzz::lookup(m, target);
    FUZZ_CHECK(gpt_init(&info) == ans.status);
    FUZZ_CHECK(info.sector_size == m.sector_size);
    FUZZ_CHECK(info.ctx_id == ans.ctx_id);
    // A failed lookup leaves num_sectors as the caller had it.
    FUZZ_CHECK(info.num_sectors == (ans.status == 0 ? ans.num_sectors : preset));
    FUZZ_CHECK(memcmp(info.guid, target, sizeof target) == 0);

    fuzz::clear_registry(m);
    return 0;
}
