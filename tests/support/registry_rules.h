// The rules by which a handle names a slot of the registry and by which the
// lookup picks one, stated once for the models of the tests and the fuzz
// oracles (the soak's, fuzz/registry_model.h, the discovery fuzzer's).
// Written from the interface, apart from gpt/registry_rules.h, for one
// reason: a rule the library gets wrong must not come back as the answer its
// own tests expect. The names are the library's, so that the two read side
// by side. Needs no test framework.
#pragma once

#include <stdint.h>

#include <optional>

#include "gpt_listener.h"

namespace gptl::test::registry_rules {

struct Slot {
    uint32_t disk;
    uint32_t entry;
};

inline uint32_t ctx_id_of(Slot s) { return s.disk << 16 | s.entry; }

// The slots a disk has for a header whose NumberOfPartitionEntries is count.
inline uint32_t slot_count(uint32_t count) {
    return count > GPT_MAX_ENTRIES ? GPT_MAX_ENTRIES : count;
}

// The disks a scan that set num_disks filled: never more than the array
// holds, whatever the exported count says.
inline uint32_t scanned_disks(uint32_t num_disks) {
    return num_disks > GPT_MAX_DISKS ? GPT_MAX_DISKS : num_disks;
}

// The slot a handle can name on a scan of num_disks disks, before the slot's
// content is looked at: none for a handle with mask bits, a disk beyond the
// scan or an entry beyond its disk's slots (slots(disk) gives them).
template <typename SlotsOf>
std::optional<Slot> slot_in_scan(uint32_t ctx_id, uint32_t num_disks, SlotsOf slots) {
    if ((ctx_id & GPT_CTX_ID_INVALID_MASK) != 0) return std::nullopt;
    const Slot s{ctx_id >> 16, ctx_id & 0xff};
    if (s.disk >= scanned_disks(num_disks) || s.entry >= slots(s.disk)) return std::nullopt;
    return s;
}

// The lookup's order: the highest disk with a match, on it the lowest entry.
// lowest_match(disk) gives that disk's lowest matching entry, if any.
template <typename LowestMatch>
std::optional<Slot> lookup_order(uint32_t num_disks, LowestMatch lowest_match) {
    for (uint32_t d = scanned_disks(num_disks); d-- > 0;) {
        if (const std::optional<uint32_t> k = lowest_match(d)) return Slot{d, *k};
    }
    return std::nullopt;
}

}  // namespace gptl::test::registry_rules
