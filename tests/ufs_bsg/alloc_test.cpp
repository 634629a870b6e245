// Heap use of the UFS transfers, seen from the shipped libgpt_listener.so:
// malloc, calloc and realloc are interposed here and every call that comes
// from the library's own code is recorded while a case watches. Only a read
// of a partial last sector may allocate, one bounce buffer of whole sectors.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "ufs_test_util.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

// Filled without allocating: the interposers may run inside any allocation.
struct Record {
    const void *caller;
    size_t size;
};
constexpr size_t kMaxRecords = 64;
Record g_records[kMaxRecords];
std::atomic<size_t> g_count{0};
thread_local bool t_watching = false;

void note(const void *caller, size_t size) {
    if (!t_watching) return;
    const size_t i = g_count.fetch_add(1);
    if (i < kMaxRecords) g_records[i] = {caller, size};
}

}  // namespace

extern "C" void *malloc(size_t n) {
    note(__builtin_return_address(0), n);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    note(__builtin_return_address(0), n * m);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    note(__builtin_return_address(0), n);
    return __libc_realloc(p, n);
}

namespace {

using namespace gptl::test::ufs_bsg;

// The sizes the library asked for while `fn` ran on this thread.
template <class Fn>
std::vector<size_t> library_allocations(Fn fn) {
    g_count = 0;
    t_watching = true;
    fn();
    t_watching = false;
    Dl_info lib{}, at{};
    EXPECT_NE(dladdr(reinterpret_cast<const void *>(&ufs_bsg_read), &lib), 0);
    const size_t n = g_count.load();
    EXPECT_LE(n, kMaxRecords) << "more allocations than recorded";
    std::vector<size_t> sizes;
    for (size_t i = 0; i < std::min(n, kMaxRecords); ++i)
        if (dladdr(g_records[i].caller, &at) != 0 && at.dli_fbase == lib.dli_fbase)
            sizes.push_back(g_records[i].size);
    return sizes;
}

struct AllocCase {
    const char *name;
    bool read;
    size_t size;
    std::vector<size_t> allocations;
};
void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class UfsAllocTest : public UfsBsgTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(UfsAllocTest, OnlyAPartialSectorTakesABounceBuffer) {
    const AllocCase &c = GetParam();
    std::vector<uint8_t> buf(c.size + 1, 0x5a);
    int32_t ret = -100;
    const auto sizes = library_allocations([&] {
        ret = c.read ? ufs_bsg_read("sda", 3, c.size, buf.data())
                     : ufs_bsg_write("sda", 3, c.size, buf.data());
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(sizes, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(Rows, UfsAllocTest,
                         ::testing::Values(AllocCase{"ReadOneSector", true, kBs, {}},
                                           AllocCase{"ReadThreeSectors", true, 3 * kBs, {}},
                                           AllocCase{"ReadZeroBytes", true, 0, {}},
                                           AllocCase{"ReadGptHeader512", true, 512, {kBs}},
                                           AllocCase{
                                               "ReadOneSectorAndOneByte", true, kBs + 1, {2 * kBs}},
                                           AllocCase{"WriteTwoSectors", false, 2 * kBs, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
