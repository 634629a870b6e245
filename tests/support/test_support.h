// Shared test infrastructure, one header a concern: sandbox.h (the private
// mount namespace, the per-case sandbox and its disks), log_capture.h,
// gpt_builder.h, fd_watch.h (descriptor leaks, opens of a path) and
// helpers.h. A test includes this header for all of them.
//
// A test executable: gptl_add_gtest(<target> SOURCES <files>...) in CMake
// (tests/support/CMakeLists.txt), then
//
//   class UfsTest : public gptl::test::SandboxTest {};
//   TEST_F(UfsTest, ReadsThroughBsg) {
//       sandbox().boot_ufs();                              // bootdevice -> ...ufshc
//       gptl::test::Disk &sda = sandbox().add_ufs_disk("sda", 8 << 20);
//       gptl::test::GptBuilder table(4096, sda.sectors());
//       table.add("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 6, 9, "esp");
//       sda.write_gpt(table);
//       gptl::test::FdLeakGuard fds;
//       ASSERT_EQ(gpt_init(nullptr), 0);
//       EXPECT_TRUE(gptl::test::logs_contain({gptl::test::gpt_debug("GPT initialization
//       done\n")}));
//   }
//
// A derived fixture that overrides SetUp calls SandboxTest::SetUp() first
// and returns if IsSkipped().
#pragma once

#include "fd_watch.h"
#include "gpt_builder.h"
#include "helpers.h"
#include "log_capture.h"
#include "sandbox.h"
