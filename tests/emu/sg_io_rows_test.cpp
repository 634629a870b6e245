// The emulator answers the SG_IO rows of sg_io_rows.h as the kernel did in
// the device tier: a write-protected LUN, the queue's transfer limit, the
// residuals, the length mismatches.
#include "sg_io_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class SgIoRowsTest : public gptl::test::SandboxTest {};

TEST_F(SgIoRowsTest, EmulatorAnswersAsTheKernel) {
    using namespace gptl::test::sg_io_rows;
    sandbox().boot_ufs();
    gptl::test::Disk &rw = sandbox().add_ufs_disk("sda", 8u << 20);
    gptl::test::Disk &ro = sandbox().add_ufs_disk("sdb", 8u << 20);
    ASSERT_TRUE(ufs_emu::set_limits("/dev/0:0:0:0", {false, kQueueLimit}));
    ASSERT_TRUE(ufs_emu::set_limits("/dev/0:0:0:1", {true, kQueueLimit}));
    const gptl::UniqueFd rw_fd(open("/dev/0:0:0:0", O_RDWR));
    const gptl::UniqueFd ro_fd(open("/dev/0:0:0:1", O_RDWR));
    ASSERT_TRUE(rw_fd.ok());
    ASSERT_TRUE(ro_fd.ok());
    const std::vector<uint8_t> ro_before = ro.read_sectors(16, 1);
    for (const Row &r : table()) {
        const bool on_ro = r.target == Target::kReadOnly;
        std::vector<uint8_t> data(kBlock, 0x5A);
        const Outcome got =
            run(r, (on_ro ? ro_fd : rw_fd).get(), (on_ro ? ro : rw).sectors(), data);
        EXPECT_EQ(got, r.want) << r.what;
        if (r.opcode == 0x28 && r.lba == Lba::kEarly && got.completed_good() && r.blocks > 0) {
            EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + kBlock),
                      (on_ro ? ro : rw).read_sectors(16, 1))
                << r.what;
        }
    }
    // The writes that completed put their first block down; the refused ones nothing.
    EXPECT_EQ(rw.read_sectors(16, 1), std::vector<uint8_t>(kBlock, 0x5A));
    EXPECT_EQ(ro.read_sectors(16, 1), ro_before);
}

}  // namespace
