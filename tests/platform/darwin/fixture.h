// The darwin backend pointed at the fake frameworks built with these tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "fakes/fake_os.h"
#include "platform/darwin/frameworks.h"

namespace platform::darwin {

inline FrameworkPaths FakePaths() {
  return {.IOKit = fake_IOKit_PATH,
          .CoreFoundation = fake_CoreFoundation_PATH,
          .SystemConfiguration = fake_SystemConfiguration_PATH,
          .CoreGraphics = fake_CoreGraphics_PATH};
}

// Every reference the backend obtained was given back exactly once, and nothing it
// passed in was wrong or already released.
inline void ExpectBalanced() {
  fakeos::Counts c = fakeos::Accounting();
  EXPECT_EQ(c.cfOutstanding, 0) << "CoreFoundation objects not released";
  EXPECT_EQ(c.cfOverReleases, 0);
  EXPECT_EQ(c.cfUseAfterRelease, 0);
  EXPECT_EQ(c.ioOutstanding, 0) << "I/O Kit objects not released";
  EXPECT_EQ(c.ioOverReleases, 0);
  EXPECT_EQ(c.portsOutstanding, 0) << "notification ports not destroyed";
  EXPECT_EQ(c.misuse, 0);
}

class DarwinTest : public testing::Test {
 protected:
  void SetUp() override {
    fakeos::Reset();
    auto opened = Frameworks::Open(FakePaths());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    fw_ = *opened;
    ASSERT_TRUE(fw_->Missing().empty()) << fw_->Missing().front();
  }
  void TearDown() override { fakeos::Reset(); }

  const Frameworks& fw() const { return *fw_; }

  std::shared_ptr<const Frameworks> fw_;
};

}  // namespace platform::darwin
