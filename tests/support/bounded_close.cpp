// Apart from the other helpers: only executables that link the library pull
// this object in.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "gpt_listener.h"
#include "helpers.h"

namespace gptl::test {

int32_t close_bounded() {
    auto f = std::async(std::launch::async, [] { return gpt_close(); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        fprintf(stderr, "gpt_close did not return: the dispatch thread was not joined\n");
        abort();
    }
    return f.get();
}

}  // namespace gptl::test
