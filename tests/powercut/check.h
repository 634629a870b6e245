// The power-cut checker: the device's record of writes (QEMU's blklogwrites
// log, in the dm-log-writes layout) replayed to every crash point under a
// volatile write cache, and a disk image after a real cut, each judged
// against the workload's plan (tests/powercut/workload.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "workload.h"

namespace gptl::test::powercut {

// Entry flags of the record.
constexpr uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8;
constexpr uint64_t kLogMagic = 0x6a736677736872ull;

struct LogEntry {
    uint64_t sector = 0, nr = 0, flags = 0;
    size_t data = 0;  // offset of the entry's data in the log
};

struct Log {
    uint32_t sector_size = 0;
    bool has_header = false;        // QEMU writes the first sector at flushes and at exit
    uint64_t header_count = 0;      // what it claims
    std::vector<LogEntry> entries;  // what walking the record finds
    size_t end = 0;                 // byte offset where the walk stopped
    // The first byte past the walk's end that is not zero: entries beyond a
    // hole in the record, which the walk cannot reach.
    std::optional<size_t> data_after;
    // The last entry's header came, not all of its data: the entry was being
    // written when QEMU was killed.
    bool torn = false;
    LogEntry torn_entry;  // its header, when torn
};

// Walks the entries from the first one to the first empty header, or to
// the end of the bytes (a last entry cut short there is torn), not trusting
// the header's count, which lags after a kill, then looks for bytes past
// that point. A record whose first sector was never
// written is walked in sector_size units. Null and *err on a record that is
// not one.
std::optional<Log> parse_log(const uint8_t *p, size_t n, uint32_t sector_size, std::string *err);

struct CheckOptions {
    // The boot was killed inside the workload. Otherwise it ran to its end
    // and QEMU exited cleanly: the workload must be complete and the record
    // whole (its header counting every entry, nothing past the last).
    bool cut = false;
    // The disk has no volatile cache (the guest's kernel says "write through"):
    // a write is durable once received.
    bool write_through = false;
    // After a cut: the answered count the image's marker held at the kill.
    // The record's last marker must be that or one below (QEMU writes the
    // image and the record of a write side by side).
    std::optional<uint64_t> image_marker;
    // After a clean exit: the disk as QEMU left it, which the record
    // replayed onto orig must equal byte for byte.
    const uint8_t *final_image = nullptr;
    size_t max_details = 12;  // in all, and at most 3 of each kind
};

struct Report {
    uint64_t answered = 0;  // writes answered, by the last marker
    uint64_t points = 0;    // crash points checked
    // (crash point, sector written so far, value it may hold) checked
    uint64_t states = 0;
    uint64_t violations = 0;  // crash points with a bad sector, and faults of the record
    std::vector<std::string> details;
    std::vector<std::pair<std::string, size_t>> kinds;  // details told, per kind
};

// At every entry boundary of the record, every value each sector may hold
// there (its durable one, and each newer one not yet durable, the sector on
// its own): every write answered before the last marker logged so far holds
// (or a later write of it does), no sector outside the plan's writes and its
// marker differs from orig, and every sector holds its old content or a plan
// write meant for it. The record must be strictly serial: between marker m
// and m+1 only write m's sectors change. Also the record itself: a walk that
// stops before the header's count or short of the record's data (a torn last
// entry aside), a last marker away from the image's after a cut, and, after
// a clean exit, a header that lags, anything past the last entry, and a
// replay that differs from the final image. log_bytes backs log's data; orig
// holds disk_sectors sectors.
Report check_log(const Plan &plan, const Log &log, const uint8_t *log_bytes, const uint8_t *orig,
                 uint64_t disk_sectors, const CheckOptions &opts);

// A disk after real cuts: rounds ran in order on it, each until its cut or
// its end, and each one's marker on the disk says how many of its writes had
// been answered. Every sector must hold the last answered write for it, or
// the write that was in flight after it, or, where no answered write touched
// it, its old content.
Report check_image(const std::vector<Plan> &rounds, const uint8_t *orig, const uint8_t *image,
                   uint64_t disk_sectors, const CheckOptions &opts);

}  // namespace gptl::test::powercut
