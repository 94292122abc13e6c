/*
 * Gives each motion test its own directories and desktop, launches the helper on a display there,
 * and decodes the counters it draws. SetUp has to come first, since the log path lies in the
 * directory it makes and knobs must be set after the desktop opens. Decoding works on a freshly
 * composed picture of the display, so it needs nothing from the helper's shared memory.
 */
#include "tests/diagnostics/motion/motion_test_support.h"

#include <cmath>

#include "agent/paths.h"
#include "platform/core/knob.h"
#include "platform/desktop/compose.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_admin.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void MotionWorld::SetUp() {
  useOwnAgentDirectories("motion_tests");
  dir_ = makeTempDir("results");
  // Knobs set from here on go to the desktop's shared store, where the
  // helper reads them.
  ASSERT_FALSE(plat::desk::openDesktop());
}

// Keeps one test's faults from carrying over into the next.
void MotionWorld::TearDown() { plat::knob::clearAll(); }

plat::desk::DisplayId MotionWorld::addDisplay(double scale) {
  plat::desk::admin::DisplaySpec spec;
  spec.name = "Motion test";
  auto px = [&](uint32_t pt) { return static_cast<uint32_t>(pt * scale); };
  plat::desk::Mode mode{800, 500, px(800), px(500), 120};
  spec.modes = {mode};
  spec.currentIndex = 0;
  return plat::desk::admin::addDisplay(spec);
}

MotionApp::Places MotionWorld::places() const { return {Paths::shm(), MotionApp::helperIn(PELIO_APP_DIR)}; }

std::unique_ptr<MotionApp> MotionWorld::startHelper(plat::desk::DisplayId display,
                                                    const std::vector<std::string>& extra, double maxSeconds) {
  auto made = MotionApp::create(display, logPath(), false, maxSeconds, extra, places());
  // The failure recorded here doesn't stop the test, so callers must check for null before using
  // the app.
  if (auto* error = std::get_if<plat::Error>(&made)) {
    ADD_FAILURE() << "motion app: " << error->description();
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<MotionApp>>(made));
}

std::string MotionWorld::helperLog() const { return readFile(logPath()); }

std::vector<plat::desk::WindowInfo> MotionWorld::windowsOf(pid_t pid) {
  std::vector<plat::desk::WindowInfo> out;
  for (auto& w : plat::desk::windows(false))
    if (w.ownerPID == pid) out.push_back(w);
  return out;
}

namespace {

int64_t readCode(const std::vector<uint8_t>& px, size_t bpr, uint32_t w, uint32_t h, double s, double rowPt,
                 double colPt, double stepPt) {
  auto y = static_cast<int64_t>(std::trunc(rowPt * s));
  uint32_t v = 0;
  for (int i = 0; i < 32; ++i) {
    // Bit 0 is the leftmost cell. At scale 2, bit 3 of the small code is sampled at x = 2 * (24 +
    // 16 * 3) = 144, y = 48.
    auto x = static_cast<int64_t>(std::trunc(s * (colPt + stepPt * i)));
    if (x >= w || y >= h) return -1;
    if (px[static_cast<size_t>(y) * bpr + static_cast<size_t>(x) * 4 + 1] >= 129) v |= uint32_t{1} << i;
  }
  // The top byte must be the other three XORed with 0xA5: counter 1000 (0x0003E8) is valid as
  // 0x4E0003E8. An all-dark picture gives 0 and fails, so it can't pass for counter 0.
  if (((v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & 0xFF) != 0xA5) return -1;
  return v & 0xFFFFFF;
}

}  // namespace

std::optional<ReadCodes> readCodes(plat::desk::DisplayId display) {
  auto mode = plat::desk::currentMode(display);
  if (!mode) return std::nullopt;
  const uint32_t w = mode->pixelWidth, h = mode->pixelHeight;
  const size_t bpr = size_t{w} * 4;
  std::vector<uint8_t> px(bpr * h);
  if (!plat::desk::composeDisplay(display, {px.data(), bpr, w, h}, false)) return std::nullopt;
  const double s = static_cast<double>(mode->pixelWidth) / mode->pointWidth;
  return ReadCodes{readCode(px, bpr, w, h, s, 24, 24, 16), readCode(px, bpr, w, h, s, 52, 28, 24)};
}

}  // namespace pelio::test
