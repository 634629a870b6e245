#include "check.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace gptl::powercut {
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
    return "write " + std::to_string(base + static_cast<uint64_t>(v & ((int64_t{1} << kRoundShift) - 1)));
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

const char *replay_name(unsigned m, bool write_through) {
    if (write_through) return "as received (no volatile cache)";
    return m == 0 ? "every unflushed write lost" : m == 1 ? "every write kept" : "random subset";
}

}  // namespace

std::optional<Log> parse_log(const uint8_t *p, size_t n, uint32_t sector_size, std::string *err) {
    Log log;
    if (n >= 32 && load_le64(p) == 0 && load_le64(p + 24) == 0) {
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
    for (size_t pos = ss; pos + ss <= n;) {
        LogEntry e;
        e.sector = load_le64(p + pos);
        e.nr = load_le64(p + pos + 8);
        e.flags = load_le64(p + pos + 16);
        if (e.nr == 0 && e.flags == 0) break;
        if ((e.flags & ~(kFlush | kFua | kDiscard | kMark)) != 0 || e.nr > (n - pos - ss) / ss) {
            *err = "entry " + std::to_string(log.entries.size()) + " at byte " + std::to_string(pos) +
                   " is malformed or runs past the record";
            return std::nullopt;
        }
        e.data = pos + ss;
        pos = e.data + ((e.flags & kDiscard) != 0 ? 0 : e.nr * ss);
        log.entries.push_back(e);
    }
    return log;
}

Report check_log(const Plan &plan, const Log &log, const uint8_t *lb, const uint8_t *orig,
                 uint64_t disk_sectors, const CheckOptions &opts) {
    Report rep;
    const uint32_t ss = plan.sector_size;
    if (log.sector_size != ss) {
        violation(&rep, opts, "the record's sector size " + std::to_string(log.sector_size) +
                                  " is not the disk's " + std::to_string(ss));
        return rep;
    }
    const std::vector<const Plan *> plans{&plan};
    Classifier classify(plans, orig);

    // Where the record and the plan reach: the sectors to look at.
    std::unordered_map<uint64_t, uint32_t> dense;
    std::vector<uint64_t> lbas;
    std::vector<std::vector<uint32_t>> cover;  // plan writes of each sector, in order
    auto slot = [&](uint64_t s) {
        auto [it, fresh] = dense.emplace(s, static_cast<uint32_t>(lbas.size()));
        if (fresh) {
            lbas.push_back(s);
            cover.emplace_back();
        }
        return it->second;
    };
    uint64_t last_marker = 0;
    for (const LogEntry &e : log.entries) {
        if ((e.flags & kDiscard) != 0 || e.nr == 0) continue;
        if (e.sector >= disk_sectors || e.nr > disk_sectors - e.sector) continue;
        if (plan.marker_lba >= e.sector && plan.marker_lba < e.sector + e.nr)
            if (auto m = decode_marker(lb + e.data + (plan.marker_lba - e.sector) * ss, ss, plan.base))
                last_marker = std::max(last_marker, *m);
        for (uint64_t k = 0; k < e.nr; ++k) slot(e.sector + k);
    }
    const uint64_t reach = std::min(plan.writes, last_marker + 1);
    for (uint64_t i = 0; i < reach; ++i) {
        const Write w = plan_write(plan, i);
        for (uint32_t k = 0; k < w.count; ++k) cover[slot(w.lba + k)].push_back(static_cast<uint32_t>(i));
    }
    slot(plan.marker_lba);

    const size_t d_count = lbas.size();
    std::vector<int64_t> durable(d_count, kOld);
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> pending(d_count);
    std::vector<uint32_t> dirty;
    std::vector<size_t> answered_upto(d_count, 0);
    uint64_t answered = 0;
    // Without a volatile cache nothing is ever pending: one replay says all.
    const unsigned replays = opts.write_through ? 1 : 2 + opts.subsets;

    auto value = [&](uint32_t d, unsigned m, uint64_t point) -> int64_t {
        const auto &pd = pending[d];
        if (m == 0 || pd.empty()) return durable[d];
        if (m == 1) return pd.back().second;
        for (size_t j = pd.size(); j-- > 0;) {
            const uint64_t coin =
                splitmix(opts.seed ^ splitmix(point ^ splitmix(m)) ^ splitmix(pd[j].first * 0x10001ull + lbas[d]));
            if ((coin & 1) != 0) return pd[j].second;
        }
        return durable[d];
    };
    auto check_point = [&](uint64_t point) {
        for (uint32_t d = 0; d < d_count; ++d) {
            auto &ai = answered_upto[d];
            while (ai < cover[d].size() && cover[d][ai] < answered) ++ai;
        }
        for (unsigned m = 0; m < replays; ++m) {
            for (uint32_t d = 0; d < d_count; ++d) {
                const int64_t v = value(d, m, point);
                const uint64_t s = lbas[d];
                std::string bad;
                const bool has_answered = answered_upto[d] > 0;
                const int64_t last = has_answered ? cover[d][answered_upto[d] - 1] : kOld;
                if (v == kForeign) {
                    bad = "holds neither its old content nor a write meant for it";
                } else if (s == plan.marker_lba) {
                    if (v != kMarker && v != kOld) bad = "the marker sector holds " + value_name(v, plan.base);
                } else if (v == kMarker) {
                    bad = "holds a marker";
                } else if (has_answered && (v == kOld || v < last)) {
                    bad = "holds " + value_name(v, plan.base) + ", but " + value_name(last, plan.base) +
                          " was answered (marker " + std::to_string(answered) + ")";
                }
                if (bad.empty()) continue;
                std::string what = "after " + std::to_string(point) + " entries, " + replay_name(m, opts.write_through) +
                                   ": LBA " + std::to_string(s) + " " + bad;
                violation(&rep, opts, what);
                break;
            }
        }
        ++rep.points;
        rep.subsets += replays > 2 ? replays - 2 : 0;
    };

    check_point(0);
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const LogEntry &e = log.entries[i];
        if ((e.flags & kDiscard) != 0) {
            violation(&rep, opts, "entry " + std::to_string(i) + " discards sectors");
        } else if (e.nr > 0 && (e.sector >= disk_sectors || e.nr > disk_sectors - e.sector)) {
            violation(&rep, opts, "entry " + std::to_string(i) + " writes past the disk's end");
        } else {
            if ((e.flags & kFlush) != 0) {  // a flush before the entry's data, if any
                for (uint32_t d : dirty) {
                    if (!pending[d].empty()) durable[d] = pending[d].back().second;
                    pending[d].clear();
                }
                dirty.clear();
            }
            bool told = false;  // of the entry's first foreign sector
            for (uint64_t k = 0; k < e.nr; ++k) {
                const uint64_t s = e.sector + k;
                const uint8_t *data = lb + e.data + k * ss;
                const uint32_t d = dense.at(s);
                const int64_t v = classify(data, s);
                if (v == kForeign && !told && opts.max_details > rep.details.size()) {
                    rep.details.push_back("entry " + std::to_string(i) + " puts " +
                                          describe(data, ss, plan.base) + " at LBA " + std::to_string(s));
                    told = true;
                }
                if (v == kMarker) answered = std::max(answered, *decode_marker(data, ss, plan.base));
                if ((e.flags & kFua) != 0 || opts.write_through) {
                    durable[d] = v;
                    pending[d].clear();
                } else {
                    if (pending[d].empty()) dirty.push_back(d);
                    pending[d].emplace_back(static_cast<uint32_t>(i), v);
                }
            }
        }
        check_point(i + 1);
    }
    rep.answered = answered;
    if (opts.complete && answered != plan.writes)
        violation(&rep, opts, "the last marker says " + std::to_string(answered) + " of the plan's " +
                                  std::to_string(plan.writes) + " writes were answered");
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
            violation(&rep, opts, "round " + std::to_string(r) + ": the marker at LBA " +
                                      std::to_string(p.marker_lba) + " holds " + describe(m, ss, p.base));
        }
        rep.answered += n;
        for (uint64_t i = 0; i < std::min(p.writes, n + 1); ++i) {
            const Write w = plan_write(p, i);
            const int64_t id = static_cast<int64_t>(r) << kRoundShift | static_cast<int64_t>(i);
            for (uint32_t k = 0; k < w.count; ++k) {
                auto [it, fresh] = allowed.try_emplace(w.lba + k, std::vector<int64_t>{kOld});
                if (i < n) it->second.assign(1, id);
                else it->second.push_back(id);
            }
        }
    }
    for (uint64_t s = 0; s < disk_sectors; ++s) {
        if (is_marker[s]) continue;
        const uint8_t *p = image + s * ss;
        const auto it = allowed.find(s);
        if (it == allowed.end()) {
            if (memcmp(p, orig + s * ss, ss) != 0)
                violation(&rep, opts, "LBA " + std::to_string(s) + ", outside every write, holds " +
                                          describe(p, ss, 0));
            continue;
        }
        const int64_t v = classify(p, s);
        if (std::find(it->second.begin(), it->second.end(), v) != it->second.end()) continue;
        const int64_t want = it->second.front();
        const uint64_t base = want >= 0 ? rounds[static_cast<size_t>(want >> kRoundShift)].base : 0;
        violation(&rep, opts, "LBA " + std::to_string(s) + " holds " + describe(p, ss, 0) + "; expected " +
                                  value_name(want, base) +
                                  (it->second.size() > 1 ? " or a write in flight" : ""));
    }
    return rep;
}

}  // namespace gptl::powercut
