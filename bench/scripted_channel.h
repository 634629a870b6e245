// A scripted secure channel for the listener benchmark: the four Trovix_*
// calls defined in the benchmark binary, with nothing on the request path
// but a semaphore each way, so that the dispatch thread's time between
// handing a request over and asking for the next is the library's own.
#pragma once

#include <stdint.h>

#include <chrono>

namespace gptl::bench::channel {

// What the dispatch thread did with one request: the seconds from the
// receive that handed it over to the receive that asked for the next, the
// heap allocations of every thread in that time, and the response sent.
struct Served {
    bool ok = false;  // false: the dispatch thread did not ask again in time
    double seconds = 0;
    uint64_t allocations = 0;
    uint32_t response_len = 0;
};

// The shared buffer (0x81000 bytes, page-aligned) once registered, else null.
uint8_t *buffer();
// Waits until the dispatch thread waits in its first receive.
bool wait_first_receive();
// Hands over the request that the caller wrote at the buffer's start.
Served serve();

}  // namespace gptl::bench::channel
