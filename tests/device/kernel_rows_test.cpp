// The SG_IO rows of tests/emu/sg_io_rows.h against the kernel: what its bsg
// and qemu's SCSI target answer is what the emulator must answer too.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "device_env.h"
#include "sg_io_rows.h"

namespace gptl::test::device {
namespace {

TEST(KernelSgIo, RowsAnswerAsTheEmulatorDoes) {
    ASSERT_EQ(manifest().max_sectors * 512, sg_io_rows::kQueueLimit);
    const int rw_lun = manifest().disks.at(0).lun;
    const int ro_lun = manifest().readonly_lun;
    for (const auto &r : sg_io_rows::table()) {
        const bool ro = r.target == sg_io_rows::Target::kReadOnly;
        const int lun = ro ? ro_lun : rw_lun;
        const std::string disk = disk_of(lun);
        const std::string node = "/dev/" + bsg_entry(disk);
        const gptl::UniqueFd fd(open(node.c_str(), O_RDWR));
        ASSERT_TRUE(fd.ok()) << node;
        std::vector<uint8_t> data(sg_io_rows::kBlock, static_cast<uint8_t>(0x5A));
        const sg_io_rows::Outcome got = sg_io_rows::run(
            r, fd.get(), manifest().disks.at(static_cast<size_t>(lun)).sectors, data);
        EXPECT_EQ(got, r.want) << r.what;
        printf("  %-34s %s\n", r.what, testing::PrintToString(got).c_str());
        if (r.opcode == 0x2A && got.result == 0 && got.device_status == 0)
            record_run(lun, uint64_t{16} * sg_io_rows::kBlock, data);
    }
}

}  // namespace
}  // namespace gptl::test::device

namespace gptl::test::device {
namespace {

// The same rows through Linux's UFS driver, on QEMU's UFS LUs: where its
// answers differ from virtio-scsi's (the emulator's model), the row says
// how. Rows for the read-only LUN are left out: ufs16k has none, and on
// ufs UfsFaults checks its answer through the daemon.
TEST(KernelSgIoUfs, RowsAnswerAsTheUfsHostDoes) {
    namespace rows = sg_io_rows;
    // The UFS host's limit is 1024 KiB: the virtio rows' 128 blocks pass.
    const std::map<std::string, rows::Outcome> differs = {
        {"read past the end",
         [] {
             rows::Outcome o = rows::check(0x5, 0x21);
             o.din_resid = rows::kBlock;  // the whole length as residual
             return o;
         }()},
        // A data length that disagrees with the CDB's: accepted as it is,
        // with no residual either way.
        {"buffer smaller than the transfer", rows::good(true)},
        {"buffer larger than the transfer", rows::good(true)},
        {"write buffer larger than the transfer", rows::good(false)},
        {"read over the queue limit", rows::good(true)},
        {"write over the queue limit", rows::good(false)},
    };
    const int lun = manifest().disks.at(0).lun;
    const std::string node = "/dev/" + bsg_entry(disk_of(lun));
    const gptl::UniqueFd fd(open(node.c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok()) << node;
    for (const auto &r : rows::table()) {
        if (r.target == rows::Target::kReadOnly) continue;
        const auto d = differs.find(r.what);
        const rows::Outcome want = d == differs.end() ? r.want : d->second;
        std::vector<uint8_t> data(rows::kBlock, static_cast<uint8_t>(0x5A));
        const rows::Outcome got =
            rows::run(r, fd.get(), manifest().disks.at(static_cast<size_t>(lun)).sectors, data);
        EXPECT_EQ(got, want) << r.what;
        printf("  %-34s %s\n", r.what, testing::PrintToString(got).c_str());
        if (r.opcode == 0x2A && got.result == 0 && got.device_status == 0)
            record_run(lun, uint64_t{16} * rows::kBlock, data);
    }
}

}  // namespace
}  // namespace gptl::test::device
