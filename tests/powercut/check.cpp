#include "check.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace gptl::test::powercut {
namespace {

// What a sector holds, as the checks see it: a plan write (round << 40 |
// index), or one of these.
constexpr int64_t kOld = -1, kMarker = -2, kForeign = -3;
constexpr int kRoundShift = 40;

std::string describe(const uint8_t *p, uint32_t ss, uint64_t base) {
    if (const auto id = decode_sector(p, ss))
        return "sector " + std::to_string(id->index) + " of write " + std::to_string(id->number) +
               " (meant for LBA " + std::to_string(id->lba) + ")";
    if (const auto m = decode_marker(p, ss, base)) return "a marker of " + std::to_string(*m);
    return "bytes of no write";
}

std::string value_name(int64_t v, uint64_t base) {
    if (v == kOld) return "its old content";
    if (v == kMarker) return "a marker";
    if (v == kForeign) return "bytes of no write meant for it";
    return "write " +
           std::to_string(base + static_cast<uint64_t>(v & ((int64_t{1} << kRoundShift) - 1)));
}

// Sorts sector contents into the values above against the rounds' plans.
class Classifier {
  public:
    Classifier(const std::vector<const Plan *> &plans, const uint8_t *orig)
        : plans_(plans), orig_(orig), ss_(plans[0]->sector_size), expect_(ss_) {}

    int64_t operator()(const uint8_t *p, uint64_t lba) {
        // First: the kernel writes whole pages of its cache, neighbours included.
        if (memcmp(p, orig_ + lba * ss_, ss_) == 0) return kOld;
        if (const auto id = decode_sector(p, ss_)) {
            for (size_t r = 0; r < plans_.size(); ++r) {
                const Plan &pl = *plans_[r];
                if (id->number < pl.base || id->number - pl.base >= pl.writes) continue;
                const uint64_t i = id->number - pl.base;
                const Write w = plan_write(pl, i);
                if (id->count != w.count || id->index >= w.count || w.lba + id->index != lba ||
                    id->lba != lba)
                    return kForeign;
                fill_sector(expect_.data(), ss_, w.number, id->index, w.count, lba);
                if (memcmp(expect_.data(), p, ss_) != 0) return kForeign;
                return static_cast<int64_t>(r) << kRoundShift | static_cast<int64_t>(i);
            }
            return kForeign;
        }
        for (const Plan *pl : plans_)
            if (lba == pl->marker_lba && decode_marker(p, ss_, pl->base)) return kMarker;
        return kForeign;
    }

  private:
    const std::vector<const Plan *> &plans_;
    const uint8_t *orig_;
    uint32_t ss_;
    std::vector<uint8_t> expect_;
};

void violation(Report *rep, const CheckOptions &opts, const std::string &what) {
    ++rep->violations;
    if (rep->details.size() < opts.max_details) rep->details.push_back(what);
}

}  // namespace

std::optional<Log> parse_log(const uint8_t *p, size_t n, uint32_t sector_size, std::string *err) {
    Log log;
    const bool blank = n < 32 ? std::all_of(
                                    p, p + n, [](uint8_t b) { return b == 0; })
                              : load_le64(p) == 0 && load_le64(p + 24) == 0;
    if (blank) {
        log.sector_size = sector_size;  // no header yet: walk with the disk's sector size
    } else if (n < 32 || load_le64(p) != kLogMagic || load_le64(p + 8) != 1) {
        *err = "not a dm-log-writes record (magic or version)";
        return std::nullopt;
    } else {
        log.has_header = true;
        log.header_count = load_le64(p + 16);
        log.sector_size = static_cast<uint32_t>(load_le64(p + 24));
    }
    const size_t ss = log.sector_size;
    if (ss < 512 || ss % 512 != 0) {
        *err = "record sector size " + std::to_string(ss);
        return std::nullopt;
    }
    // Entries follow one another: a header sector, then nr sectors of data.
    size_t pos = ss;
    while (pos + ss <= n) {
        LogEntry e;
        e.sector = load_le64(p + pos);
        e.nr = load_le64(p + pos + 8);
        e.flags = load_le64(p + pos + 16);
        if (e.nr == 0 && e.flags == 0) break;
        if ((e.flags & ~(kFlush | kFua | kDiscard | kMark)) != 0) {
            *err = "entry " + std::to_string(log.entries.size()) + " at byte " +
                   std::to_string(pos) + " has unknown flags";
            return std::nullopt;
        }
        if ((e.flags & kDiscard) == 0 && e.nr > (n - pos - ss) / ss) {
            log.torn = true;  // what lies from here to n is this entry's
            break;
        }
        e.data = pos + ss;
        pos = e.data + ((e.flags & kDiscard) != 0 ? 0 : e.nr * ss);
        log.entries.push_back(e);
    }
    log.end = std::min(pos, n);
    for (size_t i = log.torn ? n : log.end; i < n; ++i)
        if (p[i] != 0) {
            log.data_after = i;
            break;
        }
    return log;
}

namespace {

// The sectors a record and its plan reach, numbered densely, with the plan
// writes meant for each, in order.
struct Sectors {
    std::unordered_map<uint64_t, uint32_t> index;
    std::vector<uint64_t> lba;
    std::vector<std::vector<uint32_t>> cover;

    uint32_t slot(uint64_t s) {
        auto [it, fresh] = index.emplace(s, static_cast<uint32_t>(lba.size()));
        if (fresh) {
            lba.push_back(s);
            cover.emplace_back();
        }
        return it->second;
    }
};

bool in_disk(const LogEntry &e, uint64_t disk_sectors) {
    return e.sector < disk_sectors && e.nr <= disk_sectors - e.sector;
}

// Every sector the record writes, the plan's writes up to one past the last
// marker logged (the one that may be in flight), and the marker's.
Sectors map_sectors(const Plan &plan, const Log &log, const uint8_t *lb, uint64_t disk_sectors) {
    Sectors m;
    const uint32_t ss = plan.sector_size;
    uint64_t last_marker = 0;
    for (const LogEntry &e : log.entries) {
        if ((e.flags & kDiscard) != 0 || e.nr == 0 || !in_disk(e, disk_sectors)) continue;
        if (plan.marker_lba >= e.sector && plan.marker_lba < e.sector + e.nr)
            if (auto mk =
                    decode_marker(lb + e.data + (plan.marker_lba - e.sector) * ss, ss, plan.base))
                last_marker = std::max(last_marker, *mk);
        for (uint64_t k = 0; k < e.nr; ++k) m.slot(e.sector + k);
    }
    const uint64_t reach = std::min(plan.writes, last_marker + 1);
    for (uint64_t i = 0; i < reach; ++i) {
        const Write w = plan_write(plan, i);
        for (uint32_t k = 0; k < w.count; ++k)
            m.cover[m.slot(w.lba + k)].push_back(static_cast<uint32_t>(i));
    }
    m.slot(plan.marker_lba);
    return m;
}

// The device's state at a crash point: per sector its durable value and the
// values received since, oldest first, with the entry each came in.
struct Replay {
    explicit Replay(size_t n) : durable(n, kOld), pending(n), answered_upto(n, 0) {}
    std::vector<int64_t> durable;
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> pending;
    std::vector<uint32_t> dirty;        // sectors with pending values
    std::vector<size_t> answered_upto;  // of each sector's cover, how many were answered
    uint64_t answered = 0;              // by the last marker so far
};

// A FLUSH makes everything received before it durable.
void flush(Replay &st) {
    for (uint32_t d : st.dirty) {
        if (!st.pending[d].empty()) st.durable[d] = st.pending[d].back().second;
        st.pending[d].clear();
    }
    st.dirty.clear();
}

// Entry i into the state: its flush first, then its data, durable at once
// with FUA or without a volatile cache. Reports entries the disk must never
// receive and the first sector of an entry that is no write meant for it.
void apply_entry(Replay &st, const Sectors &m, const LogEntry &e, size_t i, const uint8_t *lb,
                 const Plan &plan, Classifier &classify, uint64_t disk_sectors,
                 const CheckOptions &opts, Report *rep) {
    if ((e.flags & kDiscard) != 0) {
        violation(rep, opts, "entry " + std::to_string(i) + " discards sectors");
        return;
    }
    if (e.nr > 0 && !in_disk(e, disk_sectors)) {
        violation(rep, opts, "entry " + std::to_string(i) + " writes past the disk's end");
        return;
    }
    if ((e.flags & kFlush) != 0) flush(st);
    const uint32_t ss = plan.sector_size;
    bool told = false;
    for (uint64_t k = 0; k < e.nr; ++k) {
        const uint64_t s = e.sector + k;
        const uint8_t *data = lb + e.data + k * ss;
        const uint32_t d = m.index.at(s);
        const int64_t v = classify(data, s);
        if (v == kForeign && !told && opts.max_details > rep->details.size()) {
            rep->details.push_back("entry " + std::to_string(i) + " puts " +
                                   describe(data, ss, plan.base) + " at LBA " + std::to_string(s));
            told = true;
        }
        if (v == kMarker) st.answered = std::max(st.answered, *decode_marker(data, ss, plan.base));
        if ((e.flags & kFua) != 0 || opts.write_through) {
            st.durable[d] = v;
            st.pending[d].clear();
        } else {
            if (st.pending[d].empty()) st.dirty.push_back(d);
            st.pending[d].emplace_back(static_cast<uint32_t>(i), v);
        }
    }
}

// What is wrong with sector d holding v at this point, or "".
std::string judge(const Replay &st, const Sectors &m, const Plan &plan, uint32_t d, int64_t v) {
    const uint64_t s = m.lba[d];
    if (v == kForeign) return "holds neither its old content nor a write meant for it";
    if (s == plan.marker_lba) {
        if (v != kMarker && v != kOld) return "the marker sector holds " + value_name(v, plan.base);
        return "";
    }
    if (v == kMarker) return "holds a marker";
    if (st.answered_upto[d] == 0) return "";
    const int64_t last = m.cover[d][st.answered_upto[d] - 1];
    if (v == kOld || v < last)
        return "holds " + value_name(v, plan.base) + ", but " + value_name(last, plan.base) +
               " was answered (marker " + std::to_string(st.answered) + ")";
    return "";
}

// Every sector with every value it may hold at this crash point: its durable
// one (all its pending writes lost) and each pending one (kept, with those
// before it). One violation per point, told by its first bad sector.
void check_point(Replay &st, const Sectors &m, const Plan &plan, uint64_t point,
                 const CheckOptions &opts, Report *rep) {
    for (uint32_t d = 0; d < m.lba.size(); ++d) {
        size_t &ai = st.answered_upto[d];
        while (ai < m.cover[d].size() && m.cover[d][ai] < st.answered) ++ai;
        rep->states += 1 + st.pending[d].size();
    }
    ++rep->points;
    for (uint32_t d = 0; d < m.lba.size(); ++d) {
        const auto &pd = st.pending[d];
        for (size_t j = 0; j <= pd.size(); ++j) {
            const int64_t v = j == 0 ? st.durable[d] : pd[j - 1].second;
            const std::string bad = judge(st, m, plan, d, v);
            if (bad.empty()) continue;
            const std::string state =
                opts.write_through ? "as received (no volatile cache)"
                : j == 0           ? "with every unflushed write lost"
                                   : "with entry " + std::to_string(pd[j - 1].first) + " kept";
            violation(rep, opts,
                      "after " + std::to_string(point) + " entries, LBA " +
                          std::to_string(m.lba[d]) + " " + state + ": " + bad);
            return;
        }
    }
}

// The record as a whole. A walk that stops before the header's count means
// entries the walk cannot see; after a clean exit QEMU has written the header
// with every entry, and nothing lies past the last.
void check_record(const Log &log, const CheckOptions &opts, Report *rep) {
    const uint64_t walked = log.entries.size();
    if (log.has_header && log.header_count > walked)
        violation(rep, opts,
                  "the walk stopped after " + std::to_string(walked) +
                      " entries, before the header's " + std::to_string(log.header_count));
    if (opts.cut) return;
    if (walked > 0 && !log.has_header)
        violation(rep, opts,
                  "no header after a clean exit, " + std::to_string(walked) + " entries");
    else if (log.has_header && log.header_count < walked)
        violation(rep, opts,
                  "the header counts " + std::to_string(log.header_count) + " of " +
                      std::to_string(walked) + " entries after a clean exit");
    if (log.data_after)
        violation(rep, opts,
                  "bytes past the last entry, at byte " + std::to_string(*log.data_after) +
                      ", after a clean exit");
    if (log.torn)
        violation(
            rep, opts,
            "entry " + std::to_string(walked) + " runs past the record's data after a clean exit");
}

// How far the workload got by the record's last marker.
void check_end(const Plan &plan, const CheckOptions &opts, Report *rep) {
    if (opts.cut) {
        if (rep->answered == 0)
            violation(rep, opts, "a cut record with no marker: no write was answered by the kill");
    } else if (rep->answered != plan.writes) {
        violation(rep, opts,
                  "the last marker says " + std::to_string(rep->answered) + " of the plan's " +
                      std::to_string(plan.writes) + " writes were answered");
    }
}

}  // namespace

Report check_log(const Plan &plan, const Log &log, const uint8_t *lb, const uint8_t *orig,
                 uint64_t disk_sectors, const CheckOptions &opts) {
    Report rep;
    if (log.sector_size != plan.sector_size) {
        violation(&rep, opts,
                  "the record's sector size " + std::to_string(log.sector_size) +
                      " is not the disk's " + std::to_string(plan.sector_size));
        return rep;
    }
    check_record(log, opts, &rep);
    const std::vector<const Plan *> plans{&plan};
    Classifier classify(plans, orig);
    const Sectors m = map_sectors(plan, log, lb, disk_sectors);
    Replay st(m.lba.size());
    check_point(st, m, plan, 0, opts, &rep);
    for (size_t i = 0; i < log.entries.size(); ++i) {
        apply_entry(st, m, log.entries[i], i, lb, plan, classify, disk_sectors, opts, &rep);
        check_point(st, m, plan, i + 1, opts, &rep);
    }
    rep.answered = st.answered;
    check_end(plan, opts, &rep);
    return rep;
}

Report check_image(const std::vector<Plan> &rounds, const uint8_t *orig, const uint8_t *image,
                   uint64_t disk_sectors, const CheckOptions &opts) {
    Report rep;
    if (rounds.empty()) return rep;
    const uint32_t ss = rounds[0].sector_size;
    std::vector<const Plan *> plans;
    for (const Plan &p : rounds) plans.push_back(&p);
    Classifier classify(plans, orig);

    // What each sector may hold, round after round: the last answered write
    // for it, or old content where none came, and any write in flight since.
    std::unordered_map<uint64_t, std::vector<int64_t>> allowed;
    std::vector<bool> is_marker(disk_sectors, false);
    for (size_t r = 0; r < rounds.size(); ++r) {
        const Plan &p = rounds[r];
        if (p.sector_size != ss || p.marker_lba >= disk_sectors) {
            violation(&rep, opts, "round " + std::to_string(r) + ": plan does not fit the disk");
            return rep;
        }
        is_marker[p.marker_lba] = true;
        const uint8_t *m = image + p.marker_lba * ss;
        uint64_t n = 0;
        if (const auto got = decode_marker(m, ss, p.base)) {
            n = *got;
        } else if (memcmp(m, orig + p.marker_lba * ss, ss) != 0) {
            violation(&rep, opts,
                      "round " + std::to_string(r) + ": the marker at LBA " +
                          std::to_string(p.marker_lba) + " holds " + describe(m, ss, p.base));
        }
        rep.answered += n;
        for (uint64_t i = 0; i < std::min(p.writes, n + 1); ++i) {
            const Write w = plan_write(p, i);
            const int64_t id = static_cast<int64_t>(r) << kRoundShift | static_cast<int64_t>(i);
            for (uint32_t k = 0; k < w.count; ++k) {
                auto [it, fresh] = allowed.try_emplace(w.lba + k, std::vector<int64_t>{kOld});
                if (i < n)
                    it->second.assign(1, id);
                else
                    it->second.push_back(id);
            }
        }
    }
    for (uint64_t s = 0; s < disk_sectors; ++s) {
        if (is_marker[s]) continue;
        const uint8_t *p = image + s * ss;
        const auto it = allowed.find(s);
        if (it == allowed.end()) {
            if (memcmp(p, orig + s * ss, ss) != 0)
                violation(&rep, opts,
                          "LBA " + std::to_string(s) + ", outside every write, holds " +
                              describe(p, ss, 0));
            continue;
        }
        const int64_t v = classify(p, s);
        if (std::find(it->second.begin(), it->second.end(), v) != it->second.end()) continue;
        const int64_t want = it->second.front();
        const uint64_t base = want >= 0 ? rounds[static_cast<size_t>(want >> kRoundShift)].base : 0;
        violation(&rep, opts,
                  "LBA " + std::to_string(s) + " holds " + describe(p, ss, 0) + "; expected " +
                      value_name(want, base) +
                      (it->second.size() > 1 ? " or a write in flight" : ""));
    }
    return rep;
}

}  // namespace gptl::test::powercut
