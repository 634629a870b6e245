// Host side of scripts/power-cut.sh: checks a device's record of writes, or
// a disk image after real cuts, against the workload's plans.
//
//   gptl_powercut_check log PLAN RECORD ORIG [--cut N | --final IMAGE] [--write-through]
//   gptl_powercut_check image ORIG IMAGE PLAN...
//   gptl_powercut_check fill IMAGE DISK SECTOR_SIZE
//
// ORIG is the disk before the run. --cut N: the boot was killed inside the
// workload, its image's marker then saying N; the record need not be whole.
// --final IMAGE: the disk after a clean exit, which the record replayed onto
// ORIG must equal. --write-through: the disk has no volatile cache. Prints
// one summary line of key=value figures (and the first violations); exit 0
// when there are none, 1 when there are, 2 on bad input. fill writes every
// sector of IMAGE with the original content naming DISK and its LBA.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "check.h"

namespace {

using namespace gptl::test::powercut;

// Where the file's data ends: a record is a large sparse file, and the
// holes past its last data need not be read to be known as zero.
size_t data_end(int fd, size_t size) {
    off_t end = 0;
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: no data past at
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return size;
        end = hole;
        at = hole;
    }
    return std::min(size, static_cast<size_t>(end));
}

// A file mapped read-only for the life of the program; *size is its length,
// or with data_only where its data ends.
const uint8_t *map_file(const char *path, size_t *size, bool data_only = false) {
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "gptl_powercut_check: cannot open %s: %s\n", path, strerror(errno));
        exit(2);
    }
    *size = static_cast<size_t>(st.st_size);
    if (data_only) *size = data_end(fd, *size);
    void *p = *size == 0 ? nullptr : mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (*size != 0 && p == MAP_FAILED) {
        fprintf(stderr, "gptl_powercut_check: cannot map %s: %s\n", path, strerror(errno));
        exit(2);
    }
    return static_cast<const uint8_t *>(p);
}

Plan plan_or_die(const char *path) {
    std::string err;
    std::optional<Plan> p = load_plan(path, &err);
    if (!p) {
        fprintf(stderr, "gptl_powercut_check: %s: %s\n", path, err.c_str());
        exit(2);
    }
    return *p;
}

int finish(const Report &r, const std::string &extra) {
    printf("answered=%llu points=%llu states=%llu violations=%llu%s\n",
           static_cast<unsigned long long>(r.answered), static_cast<unsigned long long>(r.points),
           static_cast<unsigned long long>(r.states), static_cast<unsigned long long>(r.violations),
           extra.c_str());
    for (const std::string &d : r.details) printf("  %s\n", d.c_str());
    return r.violations == 0 ? 0 : 1;
}

int usage() {
    fprintf(stderr,
            "usage: gptl_powercut_check log PLAN RECORD ORIG [--cut N | --final IMAGE] "
            "[--write-through]\n"
            "       gptl_powercut_check image ORIG IMAGE PLAN...\n"
            "       gptl_powercut_check fill IMAGE DISK SECTOR_SIZE\n");
    return 2;
}

// Every sector of the file, in place, as fill_original makes it.
int fill(const char *path, const std::string &disk, uint32_t ss) {
    const int fd = open(path, O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size % ss != 0) {
        fprintf(stderr, "gptl_powercut_check: cannot fill %s\n", path);
        if (fd >= 0) close(fd);
        return 2;
    }
    std::vector<uint8_t> buf(size_t{ss} * 256);
    const uint64_t sectors = static_cast<uint64_t>(st.st_size) / ss;
    int rc = 0;
    for (uint64_t s = 0; s < sectors && rc == 0; s += 256) {
        const uint64_t n = std::min<uint64_t>(256, sectors - s);
        for (uint64_t k = 0; k < n; ++k) fill_original(buf.data() + k * ss, ss, disk, s + k);
        const auto len = static_cast<ssize_t>(n * ss);
        if (pwrite(fd, buf.data(), static_cast<size_t>(len), static_cast<off_t>(s * ss)) != len)
            rc = 2;
    }
    if (close(fd) != 0) rc = 2;
    if (rc != 0) fprintf(stderr, "gptl_powercut_check: writing %s: %s\n", path, strerror(errno));
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "log") == 0) {
        const Plan plan = plan_or_die(argv[2]);
        CheckOptions opts;
        const char *final_path = nullptr;
        for (int i = 5; i < argc; ++i) {
            char *end = nullptr;
            if (strcmp(argv[i], "--cut") == 0 && i + 1 < argc) {
                opts.cut = true;
                opts.image_marker = strtoull(argv[++i], &end, 10);
                if (*end != '\0') return usage();
            } else if (strcmp(argv[i], "--final") == 0 && i + 1 < argc) {
                final_path = argv[++i];
            } else if (strcmp(argv[i], "--write-through") == 0) {
                opts.write_through = true;
            } else {
                return usage();
            }
        }
        if (opts.cut == (final_path != nullptr)) return usage();
        size_t log_size = 0, orig_size = 0, final_size = 0;
        const uint8_t *lb = map_file(argv[3], &log_size, true);
        const uint8_t *orig = map_file(argv[4], &orig_size);
        if (final_path != nullptr) {
            opts.final_image = map_file(final_path, &final_size);
            if (final_size != orig_size) {
                fprintf(stderr, "gptl_powercut_check: %s and %s differ in size\n", argv[4],
                        final_path);
                return 2;
            }
        }
        std::string err;
        const std::optional<Log> log = parse_log(lb, log_size, plan.sector_size, &err);
        if (!log) {
            fprintf(stderr, "gptl_powercut_check: %s: %s\n", argv[3], err.c_str());
            return 2;
        }
        const Report r = check_log(plan, *log, lb, orig, orig_size / plan.sector_size, opts);
        // The header's count beside the walk: below it, the header lags (as
        // after a kill); above it, the walk stopped short.
        const auto flushes =
            std::count_if(log->entries.begin(), log->entries.end(),
                          [](const LogEntry &e) { return (e.flags & kFlush) != 0; });
        return finish(
            r, " entries=" + std::to_string(log->entries.size()) +
                   " flushes=" + std::to_string(flushes) + " header_count=" +
                   (log->has_header ? std::to_string(log->header_count) : "none") + " past_end=" +
                   (log->data_after ? "data@" + std::to_string(*log->data_after) : "zero") +
                   " last=" + (log->torn ? "torn" : "whole"));
    }
    if (argc >= 5 && strcmp(argv[1], "image") == 0) {
        size_t orig_size = 0, image_size = 0;
        const uint8_t *orig = map_file(argv[2], &orig_size);
        const uint8_t *image = map_file(argv[3], &image_size);
        std::vector<Plan> rounds;
        for (int i = 4; i < argc; ++i) rounds.push_back(plan_or_die(argv[i]));
        if (orig_size != image_size || orig_size % rounds[0].sector_size != 0) {
            fprintf(stderr, "gptl_powercut_check: %s and %s differ in size\n", argv[2], argv[3]);
            return 2;
        }
        return finish(
            check_image(rounds, orig, image, orig_size / rounds[0].sector_size, CheckOptions{}),
            "");
    }
    if (argc == 5 && strcmp(argv[1], "fill") == 0) {
        const unsigned long ss = strtoul(argv[4], nullptr, 10);
        if (ss < 512 || ss % 512 != 0 || strlen(argv[3]) > kDiskNameLen) return usage();
        return fill(argv[2], argv[3], static_cast<uint32_t>(ss));
    }
    return usage();
}
