// Why a disk or image shows no GPT header at LBA 1: header-only, for every
// tool that refuses or reports one (the partition map, the simulator's
// image check).
#pragma once

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace gptl_tools {

// Whether fd holds the GPT signature at byte offset off.
inline bool gpt_signature_at(int fd, uint64_t off) {
    static constexpr char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    char sig[sizeof kSignature];
    return off <= static_cast<uint64_t>(INT64_MAX) &&
           pread(fd, sig, sizeof sig, static_cast<off_t>(off)) ==
               static_cast<ssize_t>(sizeof sig) &&
           memcmp(sig, kSignature, sizeof sig) == 0;
}

// For a disk of `bytes` bytes read through fd with no signature at LBA 1 of
// ss-byte sectors (512 or 4096), what it holds instead: a GPT for the other
// sector size, a damaged primary header whose backup at the last LBA is
// intact (the listener reads only the primary), or neither. Text that
// follows "no GPT header at LBA 1 of <ss>-byte sectors".
inline std::string no_gpt_reason(int fd, uint64_t ss, uint64_t bytes) {
    const uint64_t other = ss == 4096 ? 512 : 4096;
    char t[256];
    if (gpt_signature_at(fd, other))
        snprintf(t, sizeof t,
                 "but one at LBA 1 of %" PRIu64
                 "-byte sectors: the GPT was made for the other sector size",
                 other);
    else if (ss != 0 && bytes >= 2 * ss && gpt_signature_at(fd, bytes / ss * ss - ss))
        snprintf(t, sizeof t,
                 "but the backup header at the last LBA %" PRIu64
                 " has one: the primary header is damaged, and only the primary is read "
                 "(restore it from the backup: sgdisk -e, or gdisk's recovery menu)",
                 bytes / ss - 1);
    else
        snprintf(t, sizeof t,
                 "nor a backup header at the last LBA: no GPT, or one made for another "
                 "sector size");
    return t;
}

}  // namespace gptl_tools
