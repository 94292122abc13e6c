#pragma once

// The private world of the motion helper tests: agent directories of the
// test's own (so Paths::shm() and the agent log are private), a display of
// 800 x 500 pt at 120 Hz on the test's private desktop, and the helper
// stand-in from the build's bundle.
//
//   class MyTest : public MotionWorld {};
//   TEST_F(MyTest, X) {
//     auto app = startHelper(addDisplay(2));
//     ASSERT_TRUE(app->waitReady());
//   }

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/motion_app.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace pelio::test {

// Long enough for a loaded machine to start a program and draw a few frames.
inline constexpr double kPatience = 20;

class MotionWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A display of 800 x 500 pt at `scale` pixels per point and 120 Hz.
  plat::desk::DisplayId addDisplay(double scale = 2);
  MotionApp::Places places() const;
  // The stand-in on the display, or a failed assertion.
  std::unique_ptr<MotionApp> startHelper(plat::desk::DisplayId display, const std::vector<std::string>& extra = {},
                                         double maxSeconds = 120);
  std::filesystem::path logPath() const { return dir_ / "motion.log"; }
  std::string helperLog() const;

  // The helper's windows on the desktop.
  static std::vector<plat::desk::WindowInfo> windowsOf(pid_t pid);

  std::filesystem::path dir_;
};

// Both codes read from the display's composed picture, as a capture reads
// them (the green byte of a BGRA picture; a cell is set at 129 or more):
// the 24-bit counter, or -1 when the check byte does not match.
struct ReadCodes {
  int64_t small = -1;
  int64_t big = -1;
};
std::optional<ReadCodes> readCodes(plat::desk::DisplayId display);

}  // namespace pelio::test
