// The SG_IO rows of tests/emu/sg_io_rows.h against the kernel: what its bsg
// and qemu's SCSI target answer is what the emulator must answer too.
#include <fcntl.h>
#include <unistd.h>

#include "device_env.h"
#include "sg_io_rows.h"

namespace gptl::device {
namespace {

TEST(KernelSgIo, RowsAnswerAsTheEmulatorDoes) {
    ASSERT_EQ(manifest().max_sectors * 512, ufs_emu::rows::kQueueLimit);
    const int rw_lun = manifest().disks.at(0).lun;
    const int ro_lun = manifest().readonly_lun;
    for (const auto &r : ufs_emu::rows::table()) {
        const bool ro = r.target == ufs_emu::rows::Target::kReadOnly;
        const int lun = ro ? ro_lun : rw_lun;
        const std::string disk = disk_of(lun);
        const std::string node = "/dev/" + bsg_entry(disk);
        const gptl::UniqueFd fd(open(node.c_str(), O_RDWR));
        ASSERT_TRUE(fd.ok()) << node;
        std::vector<uint8_t> data(ufs_emu::rows::kBlock, static_cast<uint8_t>(0x5A));
        const ufs_emu::rows::Outcome got = ufs_emu::rows::run(r, fd.get(), manifest().disks.at(static_cast<size_t>(lun)).sectors, data);
        EXPECT_EQ(got, r.want) << r.what;
        printf("  %-34s %s\n", r.what, testing::PrintToString(got).c_str());
        if (r.opcode == 0x2A && got.result == 0 && got.device_status == 0)
            record_run(lun, uint64_t{16} * ufs_emu::rows::kBlock, data);
    }
}

}  // namespace
}  // namespace gptl::device
