// The power-cut checker on synthetic records: the stack as it should behave
// passes, with writes in flight and torn at the cut, and each fault the check
// exists for is caught: a write without FUA, a block node without O_SYNC, an
// answer before the write, a write one sector off. Small hand-made records pin
// the model (what a FUA or a FLUSH covers, which values a sector may hold) and
// the record's own faults. Then the image check of a real cut.
#include "check.h"

#include <functional>

#include <gtest/gtest.h>

namespace gptl::test {
namespace {

using namespace powercut;

constexpr uint32_t kSs = 512;
constexpr uint64_t kDisk = 1024;

Plan small_plan(uint64_t writes = 60, uint64_t base = 0, uint64_t marker = 900) {
    Plan p;
    p.disk = "test";
    p.sector_size = kSs;
    p.seed = 7;
    p.writes = writes;
    p.base = base;
    p.marker_lba = marker;
    p.parts = {{"A", 64, 200}, {"B", 400, 300}};
    return p;
}

std::vector<uint8_t> original(uint64_t lba) {
    std::vector<uint8_t> d(kSs);
    fill_original(d.data(), kSs, "test", lba);
    return d;
}

std::vector<uint8_t> old_disk() {
    std::vector<uint8_t> d(kDisk * kSs);
    for (uint64_t s = 0; s < kDisk; ++s) fill_original(d.data() + s * kSs, kSs, "test", s);
    return d;
}

// What write w sends, its earlier writes found by a walk back through the plan.
std::vector<uint8_t> write_data(const Plan &p, const Write &w) {
    const auto last_writer = [&p, &w](uint64_t lba) {
        for (uint64_t j = w.number - p.base; j-- > 0;) {
            const Write e = plan_write(p, j);
            if (e.kind != Kind::kSame && lba >= e.lba && lba < e.lba + e.count)
                return static_cast<int64_t>(j);
        }
        return int64_t{-1};
    };
    std::vector<uint8_t> d(size_t{w.count} * p.sector_size);
    for (uint32_t k = 0; k < w.count; ++k)
        write_sector(d.data() + size_t{k} * p.sector_size, p, w, k, last_writer);
    return d;
}

// A record in the layout blklogwrites writes.
class Record {
  public:
    Record() : bytes_(kSs, 0) {}
    void write(uint64_t lba, const std::vector<uint8_t> &data, uint64_t flags = 0) {
        entry(lba, data.size() / kSs, flags);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    void write(const Plan &p, uint64_t i, uint64_t flags = 0) {
        const Write w = plan_write(p, i);
        write(w.lba, write_data(p, w), flags);
    }
    // A sector as it was before the run, written again (a stale copy).
    void old(uint64_t lba) { write(lba, original(lba)); }
    void flush() { entry(0, 0, kFlush); }
    void discard(uint64_t lba, uint64_t nr) { entry(lba, nr, kDiscard); }
    void marker(const Plan &p, uint64_t answered) {
        std::vector<uint8_t> m(kSs);
        fill_marker(m.data(), kSs, p.base, answered);
        write(p.marker_lba, m);
    }
    // The header's count as QEMU leaves it: only as of some earlier moment,
    // or no header at all (killed before its first flush).
    std::vector<uint8_t> bytes(std::optional<uint64_t> header_count) const {
        std::vector<uint8_t> b = bytes_;
        b.resize(b.size() + 4 * kSs, 0);  // the rest of a log file made large beforehand
        if (!header_count) return b;
        store_le64(b.data(), kLogMagic);
        store_le64(b.data() + 8, 1);
        store_le64(b.data() + 16, *header_count);
        store_le64(b.data() + 24, kSs);
        return b;
    }
    uint64_t entries() const { return n_; }
    size_t offset(size_t k) const { return offsets_.at(k); }  // of entry k's header

  private:
    void entry(uint64_t lba, uint64_t nr, uint64_t flags) {
        offsets_.push_back(bytes_.size());
        std::vector<uint8_t> h(kSs, 0);
        store_le64(h.data(), lba);
        store_le64(h.data() + 8, nr);
        store_le64(h.data() + 16, flags);
        bytes_.insert(bytes_.end(), h.begin(), h.end());
        ++n_;
    }
    std::vector<uint8_t> bytes_;
    std::vector<size_t> offsets_;
    uint64_t n_ = 0;
};

struct Model {
    bool cut = false;
    bool write_through = false;
    std::optional<uint64_t> image_marker = std::nullopt;
    const std::vector<uint8_t> *final_image = nullptr;
};

Report check_bytes(const Plan &p, const std::vector<uint8_t> &b, Model m) {
    std::string err;
    const std::optional<Log> log = parse_log(b.data(), b.size(), kSs, &err);
    EXPECT_TRUE(log) << err;
    if (!log) return {};
    const std::vector<uint8_t> orig = old_disk();
    CheckOptions o;
    o.cut = m.cut;
    o.write_through = m.write_through;
    o.image_marker = m.image_marker;
    if (m.final_image != nullptr) o.final_image = m.final_image->data();
    return check_log(p, *log, b.data(), orig.data(), kDisk, o);
}

// The record as QEMU leaves it at a clean exit, its header counting every
// entry; after a cut, with a header of no entries (lagging all the way).
Report check(const Plan &p, const Record &r, Model m = {}) {
    return check_bytes(p, r.bytes(m.cut ? 0 : r.entries()), m);
}

std::string details(const Report &r) {
    std::string s;
    for (const auto &d : r.details) s += "\n  " + d;
    return s;
}

// How the stack answers write i: what reaches the device, in order, around
// the client's marker.
using Stack = std::function<void(Record &, const Plan &, uint64_t i)>;

void fua_write(Record &r, const Plan &p, uint64_t i) {  // as QEMU logs WRITE(10) with FUA
    const Write w = plan_write(p, i);
    r.write(w.lba, write_data(p, w));
    r.flush();
    r.marker(p, i + 1);
}

// An O_SYNC write of the block node: the kernel may split it; a flush ends it.
void sync_write(Record &r, const Plan &p, uint64_t i) {
    const Write w = plan_write(p, i);
    const std::vector<uint8_t> d = write_data(p, w);
    const uint32_t half = w.count / 2;
    if (half > 0) {
        r.write(w.lba, {d.begin(), d.begin() + half * kSs});
        r.write(w.lba + half, {d.begin() + half * kSs, d.end()});
    } else {
        r.write(w.lba, d);
    }
    r.flush();
    r.marker(p, i + 1);
}

// No violation when reported is empty; otherwise at least one, and one whose
// text holds reported.
void expect_verdict(const Report &rep, const char *what, const char *reported) {
    if (reported[0] == '\0') {
        EXPECT_EQ(rep.violations, 0u) << what << details(rep);
        return;
    }
    EXPECT_GT(rep.violations, 0u) << what;
    bool found = false;
    for (const auto &d : rep.details) found |= d.find(reported) != std::string::npos;
    EXPECT_TRUE(found) << what << ": expected '" << reported << "' in" << details(rep);
}

TEST(PowerCutCheck, TheStackAsDesignedPassesAtEveryCrashPoint) {
    struct Case {
        const char *what;
        Stack stack;
    } cases[] = {
        {"FUA writes (flush after each)", fua_write},
        {"O_SYNC writes, split, flush after each", sync_write},
        {"whole pages of the kernel's cache, neighbours as they were",
         [img = old_disk()](Record &r, const Plan &p, uint64_t i) mutable {
             const Write w = plan_write(p, i);
             const std::vector<uint8_t> d = write_data(p, w);
             std::copy(d.begin(), d.end(), img.begin() + w.lba * kSs);
             const uint64_t first = w.lba / 8 * 8, end = (w.lba + w.count + 7) / 8 * 8;
             r.write(first, {img.begin() + first * kSs, img.begin() + end * kSs});
             r.flush();
             r.marker(p, i + 1);
         }},
        {"FUA flag on the entry",
         [](Record &r, const Plan &p, uint64_t i) {
             const Write w = plan_write(p, i);
             r.write(w.lba, write_data(p, w), kFua);
             r.marker(p, i + 1);
         }},
    };
    const Plan p = small_plan();
    // The disk at the end, made apart from the record, which must replay to it.
    std::vector<uint8_t> final_image = old_disk();
    int kinds[3] = {};
    for (uint64_t i = 0; i < p.writes; ++i) {
        const Write w = plan_write(p, i);
        ++kinds[static_cast<int>(w.kind)];
        const std::vector<uint8_t> d = write_data(p, w);
        std::copy(d.begin(), d.end(), final_image.begin() + w.lba * kSs);
    }
    fill_marker(final_image.data() + p.marker_lba * kSs, kSs, p.base, p.writes);
    ASSERT_GT(kinds[static_cast<int>(Kind::kZeros)], 0) << "the plan writes no zeros";
    ASSERT_GT(kinds[static_cast<int>(Kind::kSame)], 0) << "the plan rewrites nothing as it is";
    for (const Case &c : cases) {
        Record r;
        for (uint64_t i = 0; i < p.writes; ++i) c.stack(r, p, i);
        const Report rep = check(p, r, {.final_image = &final_image});
        EXPECT_EQ(rep.violations, 0u) << c.what << details(rep);
        EXPECT_EQ(rep.answered, p.writes) << c.what;
        EXPECT_EQ(rep.points, r.entries() + 1) << c.what;
        EXPECT_GT(rep.states, rep.points) << c.what;
    }
    // A final image the record does not account for.
    std::vector<uint8_t> other = final_image;
    std::fill_n(other.begin() + 3 * kSs, kSs, 0);
    Record r;
    for (uint64_t i = 0; i < p.writes; ++i) fua_write(r, p, i);
    expect_verdict(check(p, r, {.final_image = &other}), "a final image beyond the record",
                   "differs from the image after it in 1 sectors, first LBA 3, which holds zeros");
}

TEST(PowerCutCheck, WritesInFlightAtTheCutMayBeTornOrLost) {
    const Plan p = small_plan();
    Record r;
    for (uint64_t i = 0; i < 20; ++i) fua_write(r, p, i);
    // Write 20 reached the device but was never answered; 21 is not logged.
    const Write w = plan_write(p, 20);
    r.write(w.lba, write_data(p, w));
    const Report cut = check(p, r, {.cut = true});
    EXPECT_EQ(cut.violations, 0u) << details(cut);
    EXPECT_EQ(cut.answered, 20u);
    // The same record counts as a failure when the run claims to have ended.
    const Report full = check(p, r);
    EXPECT_EQ(full.violations, 1u) << details(full);
    EXPECT_EQ(full.answered, 20u);
}

// The block node without O_SYNC: the page cache writes everything back at
// the last close, after the last answer, and nothing flushes it.
void writeback_at_end(Record &r, const Plan &p, uint64_t i) {
    r.marker(p, i + 1);
    if (i + 1 < p.writes) return;
    for (uint64_t j = 0; j < p.writes; ++j) r.write(p, j);
}

// An answer before the write returns: the marker first, then the write and
// its flush.
void answer_first(Record &r, const Plan &p, uint64_t i) {
    r.marker(p, i + 1);
    r.write(p, i);
    r.flush();
}

// Writes 17 to 19 one sector further on than asked.
void one_sector_off(Record &r, const Plan &p, uint64_t i) {
    const Write w = plan_write(p, i);
    r.write(w.lba + (i >= 17 && i < 20 ? 1 : 0), write_data(p, w));
    r.flush();
    r.marker(p, i + 1);
}

// Each fault, as the device would record it; the lines the check must report.
TEST(PowerCutCheck, CatchesEachPlantedFault) {
    struct Case {
        const char *what;
        Stack stack;
        const char *reported;
    } cases[] = {
        {"WRITE(10) without FUA",
         [](Record &r, const Plan &p, uint64_t i) {
             const Write w = plan_write(p, i);
             r.write(w.lba, write_data(p, w));
             r.marker(p, i + 1);
             if (i + 1 == p.writes) r.flush();
         },
         "received, unflushed"},
        {"block node without O_SYNC: written back at the end, unflushed", writeback_at_end,
         "reached the disk only after its answer (marker 60), unflushed"},
        {"block node without O_SYNC: out of turn", writeback_at_end,
         "60 turns after its answer at LBA"},
        {"block node without O_SYNC: lost at the end", writeback_at_end,
         "at the record's end (120 entries)"},
        {"answer before the write returns", answer_first, "one turn after its answer"},
        {"answer before the write returns: written and flushed in the next turn", answer_first,
         "write 0 written and flushed after its answer (marker 1), before anything of write 1"},
        {"answer before the write returns: the model's part", answer_first,
         "before it reached the disk"},
        {"two requests at once",
         [](Record &r, const Plan &p, uint64_t i) {
             if (i % 2 == 1) return;
             r.write(p, i);
             if (i + 1 < p.writes) r.write(p, i + 1);
             r.flush();
             r.marker(p, i + 1);
             if (i + 1 < p.writes) r.marker(p, i + 2);
         },
         "ahead of its turn"},
        {"markers out of turn",
         [](Record &r, const Plan &p, uint64_t i) {
             fua_write(r, p, i);
             if (i == 30) r.marker(p, i + 3);
         },
         "marker 33 follows marker 31"},
        {"writes one sector off", one_sector_off,
         "neither its old content nor a write meant for it"},
        {"writes one sector off: where they went", one_sector_off, "one sector past it"},
    };
    for (const Case &c : cases) {
        const Plan p = small_plan();
        Record r;
        for (uint64_t i = 0; i < p.writes; ++i) c.stack(r, p, i);
        expect_verdict(check(p, r), c.what, c.reported);
    }
}

// A plan whose writes are each one sector of data at the first LBA of one of
// the given one-sector partitions, with the first seed from which writes 0
// and 1 land as asked: on the same sector (overlap) or on two.
Plan tiny_plan(uint64_t writes, bool overlap) {
    Plan p = small_plan(writes);
    p.parts = {{"A", 64, 1}};
    if (!overlap) p.parts.push_back({"B", 400, 1});
    const auto fits = [&p] {
        for (uint64_t i = 0; i < p.writes; ++i)
            if (plan_write(p, i).kind != Kind::kData) return false;
        return p.parts.size() == 1 || plan_write(p, 0).part != plan_write(p, 1).part;
    };
    while (!fits()) ++p.seed;
    return p;
}

// Records small enough to follow by hand, each pinning one rule of the
// model; "" where the record must pass.
TEST(PowerCutCheck, ModelRules) {
    struct Row {
        const char *what;
        Plan plan;
        std::function<void(Record &, const Plan &)> record;
        Model model;
        const char *reported;
    } rows[] = {
        {"a FUA write covers its own sectors, not an unflushed write beside it",
         tiny_plan(2, false),
         [](Record &r, const Plan &p) {
             r.write(p, 0);
             r.write(p, 1, kFua);
             r.marker(p, 2);
         },
         {},
         "with every unflushed write lost: holds its old content, but write 0 was answered "
         "(marker 2), received, unflushed"},
        {"a FLUSH settles the latest value: write 0, then its old content, flush",
         tiny_plan(1, true),
         [](Record &r, const Plan &p) {
             r.write(p, 0);
             r.old(64);
             r.flush();
             r.marker(p, 1);
         },
         {},
         "with every unflushed write lost: holds its old content, but write 0 was answered"},
        {"a discard over an answered write",
         tiny_plan(2, true),
         [](Record &r, const Plan &p) {
             r.write(p, 0, kFua);
             r.marker(p, 1);
             r.discard(64, 1);
             r.write(p, 1, kFua);
             r.marker(p, 2);
         },
         {},
         "entry 2 discards sectors"},
        {"write B over flushed write A, B in flight and lost: A stands",
         tiny_plan(2, true),
         [](Record &r, const Plan &p) {
             r.write(p, 0);
             r.flush();
             r.marker(p, 1);
             r.write(p, 1);
         },
         {.cut = true},
         ""},
        {"an older answered write where a newer answered one must stand",
         tiny_plan(2, true),
         [](Record &r, const Plan &p) {
             r.write(p, 0);
             r.flush();
             r.marker(p, 1);
             r.write(p, 1);
             r.marker(p, 2);
         },
         {},
         "with every unflushed write lost: holds write 0, but write 1 was answered"},
        {"a cut record with no marker",
         tiny_plan(2, true),
         [](Record &r, const Plan &p) { r.write(p, 0, kFua); },
         {.cut = true},
         "a cut record with no marker"},
        {"only the last write left unflushed",
         small_plan(12),
         [](Record &r, const Plan &p) {
             for (uint64_t i = 0; i + 1 < p.writes; ++i) fua_write(r, p, i);
             r.write(p, p.writes - 1);
             r.marker(p, p.writes);
         },
         {},
         "but write 11 was answered (marker 12)"},
        // Only once the marker comes is the stale copy wrong, and by then ten
        // newer values lie over it, none durable.
        {"a stale copy under ten newer writes, all unflushed",
         tiny_plan(11, true),
         [](Record &r, const Plan &p) {
             r.write(p, 0, kFua);
             r.old(64);
             for (uint64_t i = 1; i < p.writes; ++i) r.write(p, i);
             r.marker(p, 1);
         },
         {.cut = true},
         "with entry 1 kept: holds its old content, but write 0 was answered"},
    };
    for (const Row &row : rows) {
        Record r;
        row.record(r, row.plan);
        const Report rep = check(row.plan, r, row.model);
        EXPECT_EQ(rep.points, r.entries() + 1) << row.what;
        expect_verdict(rep, row.what, row.reported);
    }
}

// The record itself: after a kill its header may lag, but a walk that stops
// before the header's count has lost entries; after a clean exit the header
// counts them all and nothing lies past the last.
TEST(PowerCutCheck, RecordFaults) {
    const Plan p = small_plan(6), p20 = small_plan(20);
    Record r;
    for (uint64_t i = 0; i < p.writes; ++i) fua_write(r, p, i);
    const uint64_t n = r.entries();
    std::vector<uint8_t> hole = r.bytes(n);
    std::fill_n(hole.begin() + static_cast<ptrdiff_t>(r.offset(n - 4)), kSs,
                0);  // write 5's header
    std::vector<uint8_t> trailing = r.bytes(n);
    trailing[trailing.size() - 7] = 1;
    // QEMU killed while it wrote the last entry: its header, half its data.
    std::vector<uint8_t> torn = r.bytes(n - 1);
    torn.resize(r.offset(n - 1) + kSs + kSs / 2);
    // A longer cut record whose entry after marker 10 lost its header: the
    // walk would stop there, with 10 of its writes checked.
    Record longer;
    for (uint64_t i = 0; i < 20; ++i) fua_write(longer, p20, i);
    std::vector<uint8_t> headless = longer.bytes(0);
    std::fill_n(headless.begin() + static_cast<ptrdiff_t>(longer.offset(30)), kSs, 0);
    struct Row {
        const char *what;
        const Plan &plan;
        std::vector<uint8_t> bytes;
        Model model;
        const char *reported;
    } rows[] = {
        {"a lagging header after a kill", p, r.bytes(n - 5), {.cut = true}, ""},
        {"no header yet after a kill", p, r.bytes(std::nullopt), {.cut = true}, ""},
        {"a lagging header after a clean exit",
         p,
         r.bytes(n - 5),
         {},
         "the header counts 13 of 18 entries"},
        {"no header after a clean exit",
         p,
         r.bytes(std::nullopt),
         {},
         "no header after a clean exit"},
        {"a hole: the walk stops before the header's count",
         p,
         hole,
         {.cut = true},
         "the walk stopped after 14 entries, before the header's 18"},
        {"bytes past the last entry after a clean exit",
         p,
         trailing,
         {},
         "bytes past the last entry"},
        {"bytes past the last entry after a kill",
         p,
         trailing,
         {.cut = true},
         "bytes past the last entry"},
        {"a cut record whose entry header is lost after marker 10",
         p20,
         headless,
         {.cut = true},
         "bytes past the last entry"},
        {"a cut record ending on the image's marker",
         p,
         r.bytes(0),
         {.cut = true, .image_marker = 6},
         ""},
        {"a cut record one marker behind the image's",
         p,
         r.bytes(0),
         {.cut = true, .image_marker = 7},
         ""},
        {"a cut record two markers behind the image's",
         p,
         r.bytes(0),
         {.cut = true, .image_marker = 8},
         "the record's last marker says 6, the image's 8"},
        {"a cut record ahead of the image's marker",
         p,
         r.bytes(0),
         {.cut = true, .image_marker = 5},
         "the record's last marker says 6, the image's 5"},
        {"the last entry torn by a kill", p, torn, {.cut = true}, ""},
        {"the last entry torn after a clean exit",
         p,
         torn,
         {},
         "entry 17 runs past the record's data"},
    };
    for (const Row &row : rows) {
        const Report rep = check_bytes(row.plan, row.bytes, row.model);
        expect_verdict(rep, row.what, row.reported);
    }
}

// An SD card's queue without a volatile cache: the kernel sends no flush,
// and QEMU records each sector as a write of its own.
void per_sector_write(Record &r, const Plan &p, uint64_t i) {
    const Write w = plan_write(p, i);
    const std::vector<uint8_t> d = write_data(p, w);
    for (uint32_t k = 0; k < w.count; ++k)
        r.write(w.lba + k, {d.begin() + k * kSs, d.begin() + (k + 1) * kSs});
    r.marker(p, i + 1);
}

TEST(PowerCutCheck, DiskWithoutVolatileCache) {
    const Plan p = small_plan();
    Record good, early;
    for (uint64_t i = 0; i < p.writes; ++i) {
        per_sector_write(good, p, i);
        early.marker(p, i + 1);  // answered before the data came
        const Write w = plan_write(p, i);
        early.write(w.lba, write_data(p, w));
    }
    const Report ok = check(p, good, {.write_through = true});
    EXPECT_EQ(ok.violations, 0u) << details(ok);
    // Nothing is ever pending: one value per sector written and crash point.
    EXPECT_LT(ok.states, check(p, good).states);
    // The same record under a volatile cache: nothing was ever flushed.
    EXPECT_GT(check(p, good).violations, 0u);
    const Report bad = check(p, early, {.write_through = true});
    EXPECT_GT(bad.violations, 0u);
    ASSERT_FALSE(bad.details.empty());
    EXPECT_NE(bad.details[0].find("was answered"), std::string::npos) << details(bad);
}

TEST(PowerCutCheck, ChangesOutsideTheRequestsAreCaught) {
    const Plan p = small_plan(10);
    // Some other writer puts bytes on a sector no write asked for (the GPT's).
    struct Row {
        const char *what;
        std::vector<uint8_t> data;
        const char *reported;
    } rows[] = {
        {"a stray write of zeros", std::vector<uint8_t>(kSs, 0),
         "LBA 1 with every unflushed write lost: holds zeros, neither its old content nor a "
         "write meant for it"},
        {"another sector's original content", original(5),
         "puts the original content of test LBA 5 at LBA 1"},
    };
    for (const Row &row : rows) {
        Record r;
        for (uint64_t i = 0; i < p.writes; ++i) fua_write(r, p, i);
        r.write(1, row.data);
        r.flush();
        expect_verdict(check(p, r), row.what, row.reported);
    }
}

// A sector state is a value a sector written so far may hold at a point:
// none before the first write, two while the write waits for its flush.
TEST(PowerCutCheck, SectorStatesCountWrittenSectors) {
    const Plan p = tiny_plan(1, true);
    Record r;
    r.write(p, 0);
    r.flush();
    r.marker(p, 1);
    const Report rep = check(p, r);
    EXPECT_EQ(rep.violations, 0u) << details(rep);
    EXPECT_EQ(rep.points, 4u);
    EXPECT_EQ(rep.states, 0u + 2 + 1 + 3);
}

TEST(PowerCutCheck, RecordParsing) {
    std::string err;
    const std::vector<uint8_t> none(4 * kSs, 0);
    const std::optional<Log> empty = parse_log(none.data(), none.size(), kSs, &err);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty()) << "a disk never written has no record";
    EXPECT_FALSE(empty->has_header);

    Record r;
    r.write(5, std::vector<uint8_t>(2 * kSs, 1));
    r.flush();
    // A lagging count, and none at all: the walk finds both entries.
    for (const std::optional<uint64_t> count :
         {std::optional<uint64_t>(1), std::optional<uint64_t>()}) {
        const std::vector<uint8_t> b = r.bytes(count);
        const std::optional<Log> log = parse_log(b.data(), b.size(), kSs, &err);
        ASSERT_TRUE(log) << err;
        EXPECT_EQ(log->has_header, count.has_value());
        ASSERT_EQ(log->entries.size(), 2u);
        EXPECT_EQ(log->entries[0].sector, 5u);
        EXPECT_EQ(log->entries[0].nr, 2u);
        EXPECT_EQ(log->entries[1].flags, kFlush);
    }
    std::vector<uint8_t> b = r.bytes(1);
    b.resize(kSs + kSs + kSs);  // the first entry's data cut short
    const std::optional<Log> torn = parse_log(b.data(), b.size(), kSs, &err);
    ASSERT_TRUE(torn) << err;
    EXPECT_TRUE(torn->torn);
    EXPECT_TRUE(torn->entries.empty());
    EXPECT_FALSE(torn->data_after) << "the torn entry's bytes are its own";
    b = r.bytes(1);
    b[kSs + 16] = 0x40;  // a flag no record has
    EXPECT_FALSE(parse_log(b.data(), b.size(), kSs, &err));
    b = r.bytes(1);
    b[0] ^= 1;
    EXPECT_FALSE(parse_log(b.data(), b.size(), kSs, &err));
}

// A disk after two cut rounds: round 0 answered 12 writes and was cut in
// write 12; round 1 answered 7 and was cut in write 7.
class ImageCheck : public ::testing::Test {
  public:
    void SetUp() override {
        rounds_ = {small_plan(1000, 0, 900), small_plan(1000, 100000, 901)};
        orig_ = old_disk();
        image_ = orig_;
        apply(0, 12, 3);
        apply(1, 7, 1);
    }
    // The round's first n writes whole and torn sectors of write n, then its marker.
    void apply(size_t r, uint64_t n, uint32_t torn) {
        const Plan &p = rounds_[r];
        for (uint64_t i = 0; i <= n; ++i) {
            const Write w = plan_write(p, i);
            const std::vector<uint8_t> d = write_data(p, w);
            const size_t keep = i < n ? w.count : std::min(torn, w.count);
            std::copy(d.begin(), d.begin() + keep * kSs, image_.begin() + w.lba * kSs);
        }
        fill_marker(image_.data() + p.marker_lba * kSs, kSs, p.base, n);
    }
    Report run() {
        return check_image(rounds_, orig_.data(), image_.data(), kDisk, CheckOptions{});
    }
    std::vector<Plan> rounds_;
    std::vector<uint8_t> orig_, image_;
};

TEST_F(ImageCheck, AnsweredWritesPresentAndTornInFlightWritePass) {
    const Report rep = run();
    EXPECT_EQ(rep.violations, 0u) << details(rep);
    EXPECT_EQ(rep.answered, 19u);
}

TEST_F(ImageCheck, LostAnsweredWriteOrForeignChangeIsCaught) {
    struct Case {
        const char *what;
        std::function<void(ImageCheck &)> spoil;
        const char *reported;
    } cases[] = {
        {"the last answered write of round 1 lost",
         [](ImageCheck &t) {
             const Write w = plan_write(t.rounds_[1], 6);
             ASSERT_EQ(w.kind, Kind::kData);
             std::fill_n(t.image_.begin() + w.lba * kSs, kSs, 0xcc);
         },
         "expected write 100006"},
        {"a sector outside every write changed", [](ImageCheck &t) { t.image_[3 * kSs + 7] ^= 1; },
         "outside every write"},
        {"a stray write of zeros outside every write",
         [](ImageCheck &t) { std::fill_n(t.image_.begin() + 3 * kSs, kSs, 0); },
         "LBA 3, outside every write, holds zeros"},
        {"a write of round 1 past the one in flight",
         [](ImageCheck &t) {
             const Write w = plan_write(t.rounds_[1], 8);
             ASSERT_EQ(w.kind, Kind::kData);
             const std::vector<uint8_t> d = write_data(t.rounds_[1], w);
             std::copy(d.begin(), d.end(), t.image_.begin() + w.lba * kSs);
         },
         "holds sector 0 of write 100008"},
        {"garbage on round 1's marker",
         [](ImageCheck &t) { std::fill_n(t.image_.begin() + 901 * kSs, kSs, 0x5a); },
         "round 1: the marker at LBA 901 holds bytes of no write"},
        {"a marker saying more than the disk holds",
         [](ImageCheck &t) {
             fill_marker(t.image_.data() + 901 * kSs, kSs, t.rounds_[1].base, 30);
         },
         "expected write 1000"},
    };
    for (const Case &c : cases) {
        SetUp();
        c.spoil(*this);
        expect_verdict(run(), c.what, c.reported);
    }
}

}  // namespace
}  // namespace gptl::test
