#include "bench_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/bsg.h>
#include <sched.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "gpt_listener.h"
#include "ufs_emu.h"

// ---- Counting allocator ----
// glibc's own entry points; every allocation function of the process comes
// here, so the count covers libc's internal users (opendir, stdio) too.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
// Frees are not subtracted, so this total only grows. Relaxed order is enough, since the counter
// publishes no other data.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_lines{0};
std::atomic<int> g_log_mode{0};

inline void count() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    count();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
// Goes straight to glibc's memalign; passing through the memalign above would count one request
// twice.
void *aligned_alloc(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
    count();
    void *p = __libc_memalign(a, n);
    // The error is the return value, as POSIX has it for this function, and out is left untouched.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

// The library's log lines (-Wl,--wrap=__android_log_print).
int __wrap___android_log_print(int, const char *, const char *fmt, ...) {
    // One thread logs at a time in these benchmarks; a plain load and store
    // keeps a locked add off the path being measured.
    g_lines.store(g_lines.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Dropping returns before the variable arguments are read, so a dropped line costs the counter
    // update and this test.
    if (g_log_mode.load(std::memory_order_relaxed) == 0) return 1;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Nothing reads the formatted text, so this keeps the compiler from treating the formatting as
    // dead work.
    benchmark::DoNotOptimize(line);
    return n;
}
}

namespace gptl::bench {

uint64_t allocations() { return g_allocs.load(std::memory_order_relaxed); }
void set_log_mode(LogMode mode) { g_log_mode.store(mode == LogMode::kDrop ? 0 : 1); }
uint64_t log_lines() { return g_lines.load(std::memory_order_relaxed); }

// sem_timedwait takes an absolute CLOCK_REALTIME time, so the deadline is computed once and
// retries after EINTR do not lengthen the total wait.
bool timed_wait(sem_t *sem) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kWaitSeconds;
    for (;;) {
        if (sem_timedwait(sem, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

double Samples::median() const {
    if (v_.empty()) return 0;
    std::vector<double> c = v_;
    // For an even count this is the upper of the two middle values: with 4 samples, index 2, the
    // third smallest. nth_element puts just that position right, which is cheaper than a full
    // sort.
    auto mid = c.begin() + static_cast<ptrdiff_t>(c.size() / 2);
    std::nth_element(c.begin(), mid, c.end());
    return *mid;
}

void rotate(uint64_t iteration, const std::vector<std::function<void()>> &steps) {
    // Iteration i runs the steps in the (i mod n!)-th permutation, decoded
    // from the factorial number system: every order, and so every
    // predecessor of every step, comes up equally often.
    size_t order[8];
    // Bounded by the size of order; a ninth step would not be run.
    const size_t n = std::min<size_t>(steps.size(), 8);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    uint64_t code = iteration;
    // With 3 steps and iteration 4: k=0 picks 0 + 4 % 3 = 1 and leaves code 1, giving 1,0,2; k=1
    // picks 1 + 1 % 2 = 2, giving 1,2,0; the last position has no choice left.
    for (size_t k = 0; k < n; ++k) {
        const size_t left = n - k;
        const size_t pick = k + static_cast<size_t>(code % left);
        code /= left;
        std::swap(order[k], order[pick]);
    }
    for (size_t k = 0; k < n; ++k) steps[order[k]]();
}

// ok and iteration_s are references because the steps change them during the loop; copies would
// hide a failure and report a stale time. A failing iteration breaks out before i is incremented,
// so it is not in the returned count.
uint64_t run_rotated(benchmark::State &state, const World &w,
                     const std::vector<std::function<void()>> &steps, const bool &ok,
                     const double &iteration_s) {
    uint64_t i = 0;
    for (auto _ : state) {
        rotate(i, steps);
        if (!ok) break;
        state.SetIterationTime(iteration_s);
        // Runs between iterations' manual times, so trimming does not enter the reported figures.
        if (++i % 1024 == 0) trim_emulator_records(w);
    }
    return i;
}

void request_sizes(benchmark::internal::Benchmark *b) {
    for (int sectors : {1, 8, 32, 128}) b->Arg(sectors);
    // Manual time makes the library use what run_rotated passes to SetIterationTime instead of the
    // wall time of all steps together.
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

const char kPartitionType[] = "4D5A8C4C-1F8E-4B67-9C5C-6E0D2B7A1F01";

World make_world(Media m, uint64_t disk_bytes) {
    World w;
    w.media = m;
    gptl::test::reset_registry();
    ufs_emu::reset();
    w.sandbox = std::make_unique<gptl::test::Sandbox>();
    const bool ufs = m == Media::kUfs;
    w.disk = ufs ? &w.sandbox->add_ufs_disk("sda", disk_bytes)
                 : &w.sandbox->add_emmc_disk("mmcblk0", disk_bytes);
    ufs ? w.sandbox->boot_ufs() : w.sandbox->boot_emmc();
    w.sector_size = w.disk->sector_size();
    gptl::test::GptBuilder b(w.sector_size, w.disk->sectors());
    // The partition starts 1 MiB into the disk: LBA 2048 with 512-byte sectors, 256 with 4096-byte
    // ones. The 64 sectors kept free at the end leave room for the backup GPT.
    w.part_first_lba = (1u << 20) / w.sector_size;
    b.add(kPartitionType, w.part_first_lba, w.disk->sectors() - 64, "bench");
    w.disk->write_gpt(b);
    w.block_node = "/dev/block/" + w.disk->name();
    if (ufs) {
        w.bsg_dir = "/sys/block/" + w.disk->name() + "/device/bsg";
        w.bsg_node = w.sandbox->emulated_nodes().front();
    }
    return w;
}

bool make_world_or_skip(benchmark::State &state, Media m, World *w) {
    try {
        *w = make_world(m);
        return true;
    } catch (const std::exception &e) {
        state.SkipWithError((std::string("no sandboxed disk: ") + e.what()).c_str());
        return false;
    }
}

void trim_emulator_records(const World &w) {
    if (w.media != Media::kUfs) return;
    // The reset is followed by registering the node again on the same disk descriptor, so that
    // later commands still find it.
    ufs_emu::reset();
    if (!ufs_emu::add_node(w.bsg_node.c_str(), w.disk->fd(), w.sector_size))
        throw std::runtime_error("ufs_emu::add_node " + w.bsg_node);
}

namespace {

bool block_floor(const World &w, bool write, void *buf, size_t bytes) {
    int fd = open(w.block_node.c_str(), write ? O_RDWR | O_SYNC : O_RDONLY);
    if (fd < 0) return false;
    bool ok = lseek(fd, static_cast<off_t>(w.part_first_lba * w.sector_size), SEEK_SET) >= 0;
    ok = ok &&
         (write ? ::write(fd, buf, bytes) : ::read(fd, buf, bytes)) == static_cast<ssize_t>(bytes);
    close(fd);
    return ok;
}

void set_node(char node[128], const char *name) {
    // 5 bytes of "/dev/", at most 122 of the name and the terminator fill the 128-byte node
    // exactly; longer names are cut.
    const size_t len = strnlen(name, 122);
    memcpy(node, "/dev/", 5);
    memcpy(node + 5, name, len);
    node[5 + len] = '\0';
}

// The first entry of the bsg folder without a leading dot, as "/dev/<name>",
// listed with the directory calls the library makes.
bool find_bsg_node_readdir(const char *dir, char node[128]) {
    DIR *d = opendir(dir);
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent *ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        set_node(node, ent->d_name);
        found = true;
        break;
    }
    closedir(d);
    return found;
}

// The same with getdents64 on a plain descriptor: what the listing costs
// without libc's DIR (its fstat and heap allocation).
bool find_bsg_node_getdents(const char *dir, char node[128]) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    // The buffer is read as dirent64 records, which hold 64-bit fields and need this alignment.
    alignas(8) char ents[1024];
    bool found = false;
    // found is tested first, so a hit costs no further system call; 0 (end of folder) or an error
    // ends the loop too.
    for (ssize_t n; !found && (n = getdents64(dfd, ents, sizeof ents)) > 0;) {
        for (ssize_t off = 0; off < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(ents + off);
            if (d->d_name[0] != '.') {
                set_node(node, d->d_name);
                found = true;
                break;
            }
            // Records vary in length with the name, so the next one is found through d_reclen.
            off += d->d_reclen;
        }
    }
    close(dfd);
    return found;
}

bool ufs_floor(const World &w, bool write, void *buf, uint32_t sectors, Listing listing) {
    char node[128];
    const bool listed = listing == Listing::kReaddir
                            ? find_bsg_node_readdir(w.bsg_dir.c_str(), node)
                            : find_bsg_node_getdents(w.bsg_dir.c_str(), node);
    if (!listed) return false;
    int fd = open(node, O_RDWR | O_SYNC);
    if (fd < 0) return false;
    const uint32_t lba = static_cast<uint32_t>(w.part_first_lba);
    // The command's block count is 16 bits wide, so sectors must not exceed 65535.
    const auto cdb = ufs_emu::rw10(write ? 0x2A : 0x28, lba, static_cast<uint16_t>(sectors));
    uint8_t sense[96];
    sg_io_v4 h{};
    h.guard = 'Q';
    h.protocol = BSG_PROTOCOL_SCSI;
    h.subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD;
    h.request_len = sizeof cdb;
    h.request = reinterpret_cast<uintptr_t>(cdb.data());
    h.max_response_len = sizeof sense;
    h.response = reinterpret_cast<uintptr_t>(sense);
    const uint32_t len = sectors * w.sector_size;
    if (write) {
        h.dout_xfer_len = len;
        h.dout_xferp = reinterpret_cast<uintptr_t>(buf);
    } else {
        h.din_xfer_len = len;
        h.din_xferp = reinterpret_cast<uintptr_t>(buf);
    }
    // ioctl can succeed although the command itself failed, which shows in info; both must be
    // zero.
    const bool ok = ioctl(fd, SG_IO, &h) == 0 && h.info == 0;
    close(fd);
    return ok;
}

}  // namespace

// On eMMC the listing choice has no effect.
bool floor_transfer(const World &w, bool write, void *buf, uint32_t sectors, Listing listing) {
    return w.media == Media::kUfs ? ufs_floor(w, write, buf, sectors, listing)
                                  : block_floor(w, write, buf, size_t{sectors} * w.sector_size);
}

KeptOpen::KeptOpen(const World &w, bool write)
    : write_(write),
      sector_size_(w.sector_size),
      offset_(static_cast<off_t>(w.part_first_lba * w.sector_size)) {
    // A failed open leaves fd_ negative, which ok() reports and the destructor skips.
    fd_ = open(w.block_node.c_str(), write ? O_RDWR | O_SYNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
}

KeptOpen::~KeptOpen() {
    if (fd_ >= 0) close(fd_);
}

bool KeptOpen::transfer(void *buf, uint32_t sectors) {
    const size_t bytes = size_t{sectors} * sector_size_;
    // The explicit offset leaves the file position alone, so repeated calls hit the same sectors
    // without a seek.
    return (write_ ? pwrite(fd_, buf, bytes, offset_) : pread(fd_, buf, bytes, offset_)) ==
           static_cast<ssize_t>(bytes);
}

AlignedBuf::AlignedBuf(size_t bytes)
    : data(static_cast<uint8_t *>(aligned_alloc(4096, (bytes + 4095) / 4096 * 4096))) {
    if (data == nullptr) throw std::bad_alloc();
    memset(data, 0, (bytes + 4095) / 4096 * 4096);
}

AlignedBuf::~AlignedBuf() { free(data); }

namespace {
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}
}  // namespace

int run_main(int argc, char **argv, const std::function<void()> &before_exit, bool pin) {
    if (!gptl::test::enter_private_namespace()) {
        fprintf(stderr, "%s: needs a private mount namespace\n", argv[0]);
        return 1;
    }
    // Every benchmark but the lookup needs loop devices; a run without them
    // would measure nothing, so it says why and stops.
    if (const std::string why = gptl::test::block_device_unavailable_reason(); !why.empty()) {
        printf("skipped: %s\n", why.c_str());
        gptl::test::leave_private_namespace();
        return 0;
    }
    // Done before any benchmark runs, because a new thread inherits the mask of the thread that
    // creates it.
    if (pin) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) perror("sched_setaffinity");
    }
    benchmark::AddCustomContext("load_average_at_start", load_average());
    benchmark::AddCustomContext("pinned_to_one_cpu", pin ? "yes" : "no");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must precede leaving the namespace: the callback may tear down a daemon and sandbox that
    // live in it.
    if (before_exit) before_exit();
    fprintf(stderr, "load average at end: %s\n", load_average().c_str());
    gptl::test::leave_private_namespace();
    return 0;
}

}  // namespace gptl::bench
