// A running service on a scripted channel over one sandboxed disk (UFS or
// eMMC), with the registry filled by gpt_init_service.
#pragma once

#include "fake_trovix.h"
#include "svc_test_util.h"
#include "ufs_emu.h"

namespace gptl::test::svc {

class DispatchTest : public gptl::test::SandboxTest, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr uint32_t kId = 7;

    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        svc_fake::reset();
        layout_ = make_layout(sandbox(), GetParam());
        ASSERT_EQ(gpt_init_service(), 0);
        ASSERT_EQ(gpt_start(kId), 0);
        started_ = true;
        ASSERT_TRUE(svc_fake::wait_idle());
        gptl::test::clear_logs();
    }
    void TearDown() override {
        if (started_) {
            svc_fake::set_unregister_ret(0);
            close_bounded();
            EXPECT_FALSE(svc_fake::timed_out()) << "a receive waited in vain";
        }
        SandboxTest::TearDown();
    }

    bool ufs() const { return GetParam(); }
    uint8_t *buf() { return svc_fake::buffer(); }
    std::vector<uint8_t> snapshot(size_t from = 0, size_t to = kBuf) {
        return std::vector<uint8_t>(buf() + from, buf() + to);
    }
    // The one response sent since the last clear of the fake's record.
    svc_fake::Sent last_sent() {
        auto s = svc_fake::sent();
        EXPECT_FALSE(s.empty());
        return s.empty() ? svc_fake::Sent{-2, {}} : s.back();
    }
    std::vector<uint8_t> disk_a() const {
        return layout_.disk->read_sectors(layout_.a_first, layout_.a_len);
    }

    Layout layout_;
    bool started_ = false;
};

inline std::string device_name(const ::testing::TestParamInfo<bool> &i) {
    return i.param ? "Ufs" : "Emmc";
}

}  // namespace gptl::test::svc
