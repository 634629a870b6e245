// What the soak's driver (the test process, which holds the listener) and
// its secure side (gptl_soak_peer, another process) say to each other over a
// socket pair: one Op per request, one Result back. Sector data never
// crosses this socket: the peer fills write data from a seed and reports a
// hash of what a read left in the shared buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace gptl::test::soak {

// The peer's end of the socket pair.
inline constexpr int kPeerFd = 3;
inline constexpr int kCallMs = 10000;

enum class OpKind : uint32_t {
    kCall,       // interrupts, then the request
    kReconnect,  // disconnect and connect again (same process)
    kQuit,       // disconnect and exit 0
};

struct Op {
    OpKind kind;
    uint32_t interrupts;  // trovix_secure_interrupt calls before the request
    uint32_t req_len;
    uint8_t req[28];
    uint32_t data_offset;  // write data: data_len bytes from data_seed at data_offset
    uint32_t data_len;
    uint64_t data_seed;
    uint32_t read_len;  // bytes at offset 20 to hash after the answer
};

struct Result {
    int32_t rc;          // of the call (0, -ENOMSG, ...), or of the reconnect
    int32_t rsp_offset;  // in the shared buffer, -1 when sent from elsewhere
    uint32_t rsp_len;
    uint8_t rsp[64];
    uint64_t read_hash;
};

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The write data of a seed: byte i of the run is the same on both sides.
inline void fill(uint8_t *p, size_t len, uint64_t seed) {
    for (size_t i = 0; i < len; i += 8) {
        const uint64_t w = mix(seed ^ (i >> 3));
        memcpy(p + i, &w, len - i < 8 ? len - i : 8);
    }
}

inline uint64_t hash(const uint8_t *p, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = mix(h ^ w);
    }
    for (; i < len; ++i) h = mix(h ^ p[i]);
    return h;
}

}  // namespace gptl::test::soak
