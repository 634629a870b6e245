#include "check.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace gptl::test::powercut {
namespace {

// What a sector holds, as the checks see it: a plan write of data (round <<
// 40 | index), or one of these. kZero and kOriginal stand for zeros and the
// disk's original content where orig holds something else.
constexpr int64_t kOld = -1, kMarker = -2, kForeign = -3, kZero = -4, kOriginal = -5;
constexpr int kRoundShift = 40;

bool all_zero(const uint8_t *p, uint32_t ss) {
    return std::all_of(p, p + ss, [](uint8_t b) { return b == 0; });
}

// What a sector holds; at, where it was found, to say how far a write's
// sector is from where it was meant to go.
std::string describe(const uint8_t *p, uint32_t ss, uint64_t base,
                     std::optional<uint64_t> at = std::nullopt) {
    if (const auto id = decode_sector(p, ss)) {
        std::string off;
        if (at && *at == id->lba + 1)
            off = ", one sector past it";
        else if (at && *at != id->lba)
            off = ", elsewhere";
        return "sector " + std::to_string(id->index) + " of write " + std::to_string(id->number) +
               " (meant for LBA " + std::to_string(id->lba) + off + ")";
    }
    if (const auto m = decode_marker(p, ss, base)) return "a marker of " + std::to_string(*m);
    if (const auto o = decode_original(p, ss))
        return "the original content of " + o->disk + " LBA " + std::to_string(o->lba);
    if (all_zero(p, ss)) return "zeros";
    return "bytes of no write";
}

std::string value_name(int64_t v, uint64_t base) {
    if (v == kOld) return "its old content";
    if (v == kMarker) return "a marker";
    if (v == kForeign) return "bytes of no write meant for it";
    if (v == kZero) return "zeros";
    if (v == kOriginal) return "the disk's original content";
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
        if (all_zero(p, ss_)) return kZero;
        if (const auto o = decode_original(p, ss_))
            return o->disk == plans_[0]->disk && o->lba == lba ? kOriginal : kForeign;
        if (const auto id = decode_sector(p, ss_)) {
            for (size_t r = 0; r < plans_.size(); ++r) {
                const Plan &pl = *plans_[r];
                if (id->number < pl.base || id->number - pl.base >= pl.writes) continue;
                const uint64_t i = id->number - pl.base;
                const Write w = plan_write(pl, i);
                if (w.kind != Kind::kData || id->count != w.count || id->index >= w.count ||
                    w.lba + id->index != lba || id->lba != lba)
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

    // The value write i of round r leaves on lba; last is what the round's
    // earlier writes left there (nullopt: none did).
    int64_t canon(size_t r, uint64_t i, const Write &w, uint64_t lba, std::optional<int64_t> last) {
        if (w.kind == Kind::kData)
            return static_cast<int64_t>(r) << kRoundShift | static_cast<int64_t>(i);
        if (w.kind == Kind::kZeros) {
            std::fill(expect_.begin(), expect_.end(), 0);
        } else {
            if (last) return *last;
            fill_original(expect_.data(), ss_, plans_[r]->disk, lba);
        }
        return (*this)(expect_.data(), lba);
    }

  private:
    const std::vector<const Plan *> &plans_;
    const uint8_t *orig_;
    uint32_t ss_;
    std::vector<uint8_t> expect_;
};

// Tells what went wrong unless this kind was told three times or the report
// is full.
void tell(Report *rep, const CheckOptions &opts, const std::string &kind, const std::string &what) {
    auto it = std::find_if(rep->kinds.begin(), rep->kinds.end(),
                           [&kind](const auto &k) { return k.first == kind; });
    if (it == rep->kinds.end()) it = rep->kinds.insert(it, {kind, 0});
    if (it->second >= 3 || rep->details.size() >= opts.max_details) return;
    ++it->second;
    rep->details.push_back(what);
}

void violation(Report *rep, const CheckOptions &opts, const std::string &kind,
               const std::string &what) {
    ++rep->violations;
    tell(rep, opts, kind, what);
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
            log.torn_entry = e;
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
// writes meant for each, in order, and the value each leaves there.
struct Sectors {
    std::unordered_map<uint64_t, uint32_t> index;
    std::vector<uint64_t> lba;
    std::vector<std::vector<uint32_t>> cover;
    std::vector<std::vector<int64_t>> value;  // beside cover
    // Per sector, the cover positions whose value is no write's own data.
    std::vector<std::vector<uint32_t>> other;

    uint32_t slot(uint64_t s) {
        auto [it, fresh] = index.emplace(s, static_cast<uint32_t>(lba.size()));
        if (fresh) {
            lba.push_back(s);
            cover.emplace_back();
            value.emplace_back();
            other.emplace_back();
        }
        return it->second;
    }

    // Whether sector d may hold v when its writes from cover position from on
    // may stand (and its old content too, with old_ok).
    bool allows(uint32_t d, size_t from, int64_t v, bool old_ok) const {
        if (old_ok && v == kOld) return true;
        const auto &c = cover[d];
        // A data value names its write, which the classifier has matched to
        // this sector: it stands if it is one of the writes from here on (a
        // write past the one in flight is the serial check's).
        if (v >= 0 && (old_ok || c[from] <= v)) return true;
        for (uint32_t k : other[d])
            if (k >= from && value[d][k] == v) return true;
        return false;
    }
};

bool in_disk(const LogEntry &e, uint64_t disk_sectors) {
    return e.sector < disk_sectors && e.nr <= disk_sectors - e.sector;
}

bool is_write(const LogEntry &e, uint64_t disk_sectors) {
    return (e.flags & kDiscard) == 0 && e.nr > 0 && in_disk(e, disk_sectors);
}

// Every sector the record writes, the plan's writes up to one past the last
// marker logged (the one that may be in flight), and the marker's.
Sectors map_sectors(const Plan &plan, const Log &log, const uint8_t *lb, uint64_t disk_sectors,
                    Classifier &classify) {
    Sectors m;
    const uint32_t ss = plan.sector_size;
    uint64_t last_marker = 0;
    for (const LogEntry &e : log.entries) {
        if (!is_write(e, disk_sectors)) continue;
        if (plan.marker_lba >= e.sector && plan.marker_lba < e.sector + e.nr)
            if (auto mk =
                    decode_marker(lb + e.data + (plan.marker_lba - e.sector) * ss, ss, plan.base))
                last_marker = std::max(last_marker, *mk);
        for (uint64_t k = 0; k < e.nr; ++k) m.slot(e.sector + k);
    }
    const uint64_t reach = std::min(plan.writes, last_marker + 1);
    for (uint64_t i = 0; i < reach; ++i) {
        const Write w = plan_write(plan, i);
        for (uint32_t k = 0; k < w.count; ++k) {
            const uint32_t d = m.slot(w.lba + k);
            std::optional<int64_t> last;
            if (!m.value[d].empty()) last = m.value[d].back();
            const int64_t v = classify.canon(0, i, w, w.lba + k, last);
            if (w.kind != Kind::kData)
                m.other[d].push_back(static_cast<uint32_t>(m.cover[d].size()));
            m.cover[d].push_back(static_cast<uint32_t>(i));
            m.value[d].push_back(v);
        }
    }
    m.slot(plan.marker_lba);
    return m;
}

// The device's state at a crash point: per sector its durable value and the
// values received since, oldest first, with the entry each came in.
struct Replay {
    explicit Replay(size_t n)
        : durable(n, kOld),
          pending(n),
          answered_upto(n, 0),
          received(n, 0),
          late(n, false),
          written(n, false) {}
    std::vector<int64_t> durable;
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> pending;
    std::vector<uint32_t> dirty;        // sectors with pending values
    std::vector<size_t> answered_upto;  // of each sector's cover, how many were answered
    std::vector<size_t> received;       // of each sector's cover, how many have come
    // The sector's last answered write had not come when it was answered.
    std::vector<bool> late;
    std::vector<bool> written;  // the sector has been written
    uint64_t answered = 0;      // by the last marker so far
    // In this turn (since the last marker): an entry of the write's own has
    // come; the first entry that wrote the write before it, before that.
    bool own = false;
    std::optional<size_t> previous;
    // The value the disk last received for sector d.
    int64_t latest(uint32_t d) const {
        return pending[d].empty() ? durable[d] : pending[d].back().second;
    }
};

// A FLUSH makes everything received before it durable: the latest value.
void flush(Replay &st) {
    for (uint32_t d : st.dirty) {
        if (!st.pending[d].empty()) st.durable[d] = st.pending[d].back().second;
        st.pending[d].clear();
    }
    st.dirty.clear();
}

// Strict order: between marker c and c+1 the disk receives write c and
// nothing else; a sector outside write c may only be written as it is (a
// neighbour in the kernel's page). Names the first sector out of turn.
std::string out_of_turn(const Replay &st, const Sectors &m, const Plan &plan, uint32_t d,
                        int64_t v) {
    const uint64_t c = st.answered;
    const auto &cv = m.cover[d];
    const auto it = std::lower_bound(cv.begin(), cv.end(), static_cast<uint32_t>(c));
    if (c < plan.writes && it != cv.end() && *it == c) {
        if (m.value[d][static_cast<size_t>(it - cv.begin())] == v) return "";
    } else if (v == st.latest(d)) {
        return "";
    }
    if (v < 0 || v == static_cast<int64_t>(c)) return value_name(v, plan.base);
    const uint64_t j = static_cast<uint64_t>(v);
    if (j > c) return "write " + std::to_string(plan.base + j) + " ahead of its turn";
    return "write " + std::to_string(plan.base + j) +
           (c - j == 1 ? ", one turn after its answer"
                       : ", " + std::to_string(c - j) + " turns after its answer");
}

// Entry i into the state: its flush first, then its data, durable at once
// with FUA or without a volatile cache. Reports entries the disk must never
// receive, the first sector of an entry that is no write meant for it, and
// the first written out of turn.
void apply_entry(Replay &st, const Sectors &m, const LogEntry &e, size_t i, const uint8_t *lb,
                 const Plan &plan, Classifier &classify, uint64_t disk_sectors,
                 const CheckOptions &opts, Report *rep) {
    if ((e.flags & kDiscard) != 0) {
        violation(rep, opts, "record", "entry " + std::to_string(i) + " discards sectors");
        return;
    }
    if (e.nr > 0 && !in_disk(e, disk_sectors)) {
        violation(rep, opts, "record",
                  "entry " + std::to_string(i) + " writes past the disk's end");
        return;
    }
    const uint64_t c = st.answered;
    if ((e.flags & kFlush) != 0) {
        flush(st);
        // The write before this turn's, sent and flushed in this turn
        // before anything of this turn's own: its answer came before it.
        if (st.previous && !st.own && c < plan.writes)
            violation(rep, opts, "early",
                      "entries " + std::to_string(*st.previous) + " to " + std::to_string(i) +
                          ": write " + std::to_string(plan.base + c - 1) +
                          " written and flushed after its answer (marker " + std::to_string(c) +
                          "), before anything of write " + std::to_string(plan.base + c));
        st.previous.reset();
    }
    const uint32_t ss = plan.sector_size;
    bool told = false, serial_told = false;
    const auto within = [&plan](uint64_t j, uint64_t s) {
        if (j >= plan.writes) return false;
        const Write w = plan_write(plan, j);
        return s >= w.lba && s < w.lba + w.count;
    };
    for (uint64_t k = 0; k < e.nr; ++k) {
        const uint64_t s = e.sector + k;
        const uint8_t *data = lb + e.data + k * ss;
        const uint32_t d = m.index.at(s);
        const int64_t v = classify(data, s);
        if (v == kForeign && !told) {
            // The crash point after it counts the violation.
            tell(rep, opts, "foreign",
                 "entry " + std::to_string(i) + " puts " + describe(data, ss, plan.base, s) +
                     " at LBA " + std::to_string(s));
            told = true;
        }
        if (s != plan.marker_lba) {
            if (within(c, s))
                st.own = true;
            else if (!st.own && c > 0 && !st.previous && within(c - 1, s) && v != st.latest(d))
                st.previous = i;
        }
        if (v == kMarker) {
            const uint64_t mk = *decode_marker(data, ss, plan.base);
            st.own = false;
            st.previous.reset();
            if (mk != st.answered + 1)
                violation(rep, opts, "serial",
                          "entry " + std::to_string(i) + ": marker " + std::to_string(mk) +
                              " follows marker " + std::to_string(st.answered));
            st.answered = std::max(st.answered, mk);
        } else if (s != plan.marker_lba && !serial_told) {
            const std::string bad = out_of_turn(st, m, plan, d, v);
            if (!bad.empty()) {
                const std::string turn =
                    st.answered < plan.writes
                        ? "in write " + std::to_string(plan.base + st.answered) + "'s turn"
                        : "after the last answer";
                violation(rep, opts, "serial",
                          "entry " + std::to_string(i) + " puts " + bad + " at LBA " +
                              std::to_string(s) + " " + turn + " (marker " +
                              std::to_string(st.answered) + ")");
                serial_told = true;
            }
        }
        // Which of the sector's writes have come, for telling a write lost
        // before it reached the disk from one lost in its cache.
        size_t &got = st.received[d];
        for (size_t j = got; j < m.cover[d].size(); ++j)
            if (m.value[d][j] == v) {
                got = j + 1;
                break;
            }
        st.written[d] = true;
        if ((e.flags & kFua) != 0 || opts.write_through) {
            st.durable[d] = v;
            if (!st.pending[d].empty()) st.pending[d].clear();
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
    const size_t ai = st.answered_upto[d];
    if (m.allows(d, ai == 0 ? 0 : ai - 1, v, ai == 0)) return "";
    if (ai == 0)
        return "holds " + value_name(v, plan.base) +
               ", neither its old content nor a write meant for it";
    // How the answered write was lost: never sent before its answer (sent
    // later, or not yet), or sent and left in the cache.
    const std::string last = value_name(m.cover[d][ai - 1], plan.base);
    const std::string marker = " (marker " + std::to_string(st.answered) + ")";
    const std::string held = "holds " + value_name(v, plan.base) + ", but ";
    if (st.received[d] < ai)
        return held + last + " was answered" + marker + " before it reached the disk";
    if (st.late[d])
        return held + last + " reached the disk only after its answer" + marker + ", unflushed";
    const int64_t want = m.value[d][ai - 1];
    for (const auto &pv : st.pending[d])
        if (pv.second == want)
            return held + last + " was answered" + marker + ", received, unflushed";
    return held + last + " was answered" + marker + ", then written over by an older value";
}

// Every sector with every value it may hold at this crash point: its durable
// one (all its pending writes lost) and each pending one (kept, with those
// before it). One violation per point, told by its first bad sector.
void check_point(Replay &st, const Sectors &m, const Plan &plan, uint64_t point, bool end,
                 const CheckOptions &opts, Report *rep) {
    for (uint32_t d = 0; d < m.lba.size(); ++d) {
        size_t &ai = st.answered_upto[d];
        while (ai < m.cover[d].size() && m.cover[d][ai] < st.answered) {
            st.late[d] = st.received[d] <= ai;
            ++ai;
        }
        if (st.written[d]) rep->states += 1 + st.pending[d].size();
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
            violation(rep, opts, end ? "end point" : "point",
                      (end ? "at the record's end (" + std::to_string(point) + " entries), LBA "
                           : "after " + std::to_string(point) + " entries, LBA ") +
                          std::to_string(m.lba[d]) + " " + state + ": " + bad);
            return;
        }
    }
}

// The record as a whole. A walk that stops before the header's count, or
// short of the record's data, means entries it cannot see (only the last
// one may be torn, by a kill); after a clean exit QEMU has written the
// header with every entry, and nothing lies past the last.
void check_record(const Log &log, uint64_t disk_sectors, const CheckOptions &opts, Report *rep) {
    const uint64_t walked = log.entries.size();
    if (log.has_header && log.header_count > walked)
        violation(rep, opts, "record",
                  "the walk stopped after " + std::to_string(walked) +
                      " entries, before the header's " + std::to_string(log.header_count));
    if (log.data_after)
        violation(rep, opts, "record",
                  "bytes past the last entry, at byte " + std::to_string(*log.data_after) +
                      " (the walk stopped at byte " + std::to_string(log.end) + " after " +
                      std::to_string(walked) + " entries)");
    if (log.torn && !in_disk(log.torn_entry, disk_sectors))
        violation(
            rep, opts, "record",
            "entry " + std::to_string(walked) + ", torn at the tail, writes past the disk's end");
    if (opts.cut) return;
    if (walked > 0 && !log.has_header)
        violation(rep, opts, "record",
                  "no header after a clean exit, " + std::to_string(walked) + " entries");
    else if (log.has_header && log.header_count < walked)
        violation(rep, opts, "record",
                  "the header counts " + std::to_string(log.header_count) + " of " +
                      std::to_string(walked) + " entries after a clean exit");
    if (log.torn)
        violation(
            rep, opts, "record",
            "entry " + std::to_string(walked) + " runs past the record's data after a clean exit");
}

// How far the workload got by the record's last marker.
void check_end(const Plan &plan, const CheckOptions &opts, Report *rep) {
    if (opts.cut) {
        if (rep->answered == 0)
            violation(rep, opts, "end",
                      "a cut record with no marker: no write was answered by the kill");
        if (opts.image_marker && rep->answered != *opts.image_marker &&
            rep->answered + 1 != *opts.image_marker)
            violation(rep, opts, "end",
                      "the record's last marker says " + std::to_string(rep->answered) +
                          ", the image's " + std::to_string(*opts.image_marker) +
                          ": the record lost its tail or holds what the disk never got");
    } else if (rep->answered != plan.writes) {
        violation(rep, opts, "end",
                  "the last marker says " + std::to_string(rep->answered) + " of the plan's " +
                      std::to_string(plan.writes) + " writes were answered");
    }
}

// After a clean exit the record holds every write that reached the disk:
// replayed onto orig it gives the final image.
void check_replay(const Log &log, const uint8_t *lb, const uint8_t *orig, uint64_t disk_sectors,
                  uint32_t ss, const CheckOptions &opts, Report *rep) {
    std::vector<uint8_t> disk(orig, orig + disk_sectors * ss);
    for (const LogEntry &e : log.entries)
        if (is_write(e, disk_sectors)) memcpy(disk.data() + e.sector * ss, lb + e.data, e.nr * ss);
    uint64_t differ = 0, first = 0;
    for (uint64_t s = disk_sectors; s-- > 0;)
        if (memcmp(disk.data() + s * ss, opts.final_image + s * ss, ss) != 0) {
            ++differ;
            first = s;
        }
    if (differ > 0)
        violation(rep, opts, "replay",
                  "the record replayed onto the disk before the boot differs from the image "
                  "after it in " +
                      std::to_string(differ) + " sectors, first LBA " + std::to_string(first) +
                      ", which holds " + describe(opts.final_image + first * ss, ss, 0));
}

}  // namespace

Report check_log(const Plan &plan, const Log &log, const uint8_t *lb, const uint8_t *orig,
                 uint64_t disk_sectors, const CheckOptions &opts) {
    Report rep;
    if (log.sector_size != plan.sector_size) {
        violation(&rep, opts, "record",
                  "the record's sector size " + std::to_string(log.sector_size) +
                      " is not the disk's " + std::to_string(plan.sector_size));
        return rep;
    }
    check_record(log, disk_sectors, opts, &rep);
    const std::vector<const Plan *> plans{&plan};
    Classifier classify(plans, orig);
    const Sectors m = map_sectors(plan, log, lb, disk_sectors, classify);
    Replay st(m.lba.size());
    const size_t n = log.entries.size();
    check_point(st, m, plan, 0, n == 0, opts, &rep);
    for (size_t i = 0; i < n; ++i) {
        apply_entry(st, m, log.entries[i], i, lb, plan, classify, disk_sectors, opts, &rep);
        check_point(st, m, plan, i + 1, i + 1 == n, opts, &rep);
    }
    rep.answered = st.answered;
    check_end(plan, opts, &rep);
    if (!opts.cut && opts.final_image != nullptr)
        check_replay(log, lb, orig, disk_sectors, plan.sector_size, opts, &rep);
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

    // What each sector may hold, round after round: what the last answered
    // write for it left, or old content where none came, and what any write
    // in flight since leaves.
    std::unordered_map<uint64_t, std::vector<int64_t>> allowed;
    std::vector<bool> is_marker(disk_sectors, false);
    for (size_t r = 0; r < rounds.size(); ++r) {
        const Plan &p = rounds[r];
        if (p.sector_size != ss || p.marker_lba >= disk_sectors || p.disk != rounds[0].disk) {
            violation(&rep, opts, "plan",
                      "round " + std::to_string(r) + ": plan does not fit the disk");
            return rep;
        }
        is_marker[p.marker_lba] = true;
        const uint8_t *m = image + p.marker_lba * ss;
        uint64_t n = 0;
        if (const auto got = decode_marker(m, ss, p.base)) {
            n = *got;
        } else if (memcmp(m, orig + p.marker_lba * ss, ss) != 0) {
            violation(&rep, opts, "marker",
                      "round " + std::to_string(r) + ": the marker at LBA " +
                          std::to_string(p.marker_lba) + " holds " + describe(m, ss, p.base));
        }
        rep.answered += n;
        std::unordered_map<uint64_t, int64_t> left;  // by this round's writes so far
        for (uint64_t i = 0; i < std::min(p.writes, n + 1); ++i) {
            const Write w = plan_write(p, i);
            for (uint32_t k = 0; k < w.count; ++k) {
                const uint64_t s = w.lba + k;
                const auto l = left.find(s);
                const int64_t v = classify.canon(
                    r, i, w, s, l == left.end() ? std::nullopt : std::optional<int64_t>(l->second));
                left[s] = v;
                auto [it, fresh] = allowed.try_emplace(s, std::vector<int64_t>{kOld});
                if (i < n)
                    it->second.assign(1, v);
                else
                    it->second.push_back(v);
            }
        }
    }
    for (uint64_t s = 0; s < disk_sectors; ++s) {
        if (is_marker[s]) continue;
        const uint8_t *p = image + s * ss;
        const auto it = allowed.find(s);
        if (it == allowed.end()) {
            if (memcmp(p, orig + s * ss, ss) != 0)
                violation(&rep, opts, "sector",
                          "LBA " + std::to_string(s) + ", outside every write, holds " +
                              describe(p, ss, 0));
            continue;
        }
        const int64_t v = classify(p, s);
        if (std::find(it->second.begin(), it->second.end(), v) != it->second.end()) continue;
        const int64_t want = it->second.front();
        const uint64_t base = want >= 0 ? rounds[static_cast<size_t>(want >> kRoundShift)].base : 0;
        violation(&rep, opts, "sector",
                  "LBA " + std::to_string(s) + " holds " + describe(p, ss, 0) + "; expected " +
                      value_name(want, base) +
                      (it->second.size() > 1 ? " or a write in flight" : ""));
    }
    return rep;
}

}  // namespace gptl::test::powercut
