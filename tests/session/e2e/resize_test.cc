// The sender's resize requests during a session: one whose mode takes
// rebuilds the stream at the new size, one whose mode never takes is undone
// while the stream goes on at the old size.
#include <gtest/gtest.h>

#include <thread>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

using ResizeTest = SessionE2ETest;

// Whether the display offers, or is in, a mode of that pixel size.
bool offers(uint32_t id, uint32_t w, uint32_t h) {
  auto modes = plat::desk::allModes(id, false);
  if (!modes) return false;
  for (const auto& m : *modes)
    if (m.pixelWidth == w && m.pixelHeight == h) return true;
  return false;
}

bool isCurrent(uint32_t id, uint32_t w, uint32_t h) {
  auto m = plat::desk::currentMode(id);
  return m && m->pixelWidth == w && m->pixelHeight == h;
}

TEST_F(ResizeTest, AModeThatTakesRebuildsTheStreamAtTheNewSize) {
  startSender({.cues = {cueAt("resize=800,500,1,60", 2.5)}});
  startDrawer();
  runSession(smallDisplay(640, 400, 60));
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  ASSERT_TRUE(waitStreaming("800x500", 1, 20)) << "the resize did not rebuild the stream";
  // Frames at the new size for a moment before the end (the drawer moves
  // its window at 30 Hz, so a second carries dozens of them).
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(1.0)));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{800, 500})) << jsonString(r);
  EXPECT_EQ(intsAt(r, "mode", "points"), (std::vector<int64_t>{800, 500}));
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 0);
  EXPECT_TRUE(has(r, "makeMain"));
  EXPECT_TRUE(has(r, "encoders"));
  EXPECT_FALSE(has(r, "error"));

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(textOf(summary, "closedBy"), "peer");
  EXPECT_EQ(intOf(summary, "configs"), 2) << "one configuration per pass";
  const plat::Value* last = summary.find("lastConfig");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(intOf(*last, "width"), 800);
  EXPECT_EQ(intOf(*last, "height"), 500);
  EXPECT_EQ(intOf(*last, "resize_max_hz"), 240);
  auto resizes = requestsOf(summary, "resize=800,500,1,60");
  ASSERT_EQ(resizes.size(), 1u);
  ASSERT_NE(resizes[0].find("configAfterRequest"), nullptr) << jsonString(resizes[0]);
  EXPECT_EQ(resizes[0].find("configAfterRequest")->asBool(), true) << "no configuration after the request";
  // Decoded at both sizes: every frame decoded, and more complete frames
  // arrived than the rebuilt pipeline (the one the result reports) sent.
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  EXPECT_EQ(intOf(summary, "headerErrors"), 0);
  const int64_t rebuiltFrames = intOf(*r.find("pipeline"), "framesSubmitted");
  EXPECT_GT(rebuiltFrames, 0) << "no frame at 800x500";
  EXPECT_GT(intOf(summary, "frames"), rebuiltFrames) << "no frame at 640x400";
  EXPECT_EQ(sender_->exitStatus(), 0) << sender_->stdErr();
  expectAgentAnswers();
}

TEST_F(ResizeTest, AModeThatNeverTakesIsUndoneAndTheStreamGoesOn) {
  const double cue = 3.0;
  startSender({.cues = {cueAt("resize=800,500,1,60", cue)}});
  startDrawer();
  const auto begun = SteadyClock::now();
  runSession(smallDisplay(640, 400, 60));
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  // The request's settle is the next display configuration the session
  // completes: that one never takes its mode.
  plat::knob::set("desk.mode.takeAfterMs", "never", 1);
  ASSERT_LT(secondsSince(begun), wait(cue)) << "the session started streaming after the request was sent";
  const auto displays = pelioDisplays();
  ASSERT_EQ(displays.size(), 1u);
  const uint32_t id = displays.front();
  // The display is resized (it offers 800 x 500, which does not take), and
  // after the settle's 5 s it is put back and settled at 640 x 400 again.
  ASSERT_TRUE(eventually([&] { return offers(id, 800, 500); }, wait(cue) + wait(5)))
      << "the request never resized the display";
  EXPECT_FALSE(isCurrent(id, 800, 500));
  const auto resized = SteadyClock::now();
  ASSERT_TRUE(eventually([&] { return !offers(id, 800, 500) && isCurrent(id, 640, 400); }, 5 + wait(5)))
      << "the display was not put back to its mode";
  EXPECT_GT(secondsSince(resized), 4.0) << "the settle gave up before its 5 s";
  // The stream goes on at the old size for a while.
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(2.0)));
  const double streamedAfter = secondsSince(begun);
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{640, 400})) << jsonString(r);
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 0);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "configs"), 1) << "no new configuration for a mode that never took";
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  // The stream went on: bytes arrived in the seconds after the fallback
  // (the sender counts from its accept, a little after the test's start).
  const plat::Value* rates = summary.find("bitrateMbpsBySecond");
  ASSERT_TRUE(rates && rates->asArray()) << jsonString(summary);
  const auto& perSecond = *rates->asArray();
  const size_t fallbackDone = size_t(streamedAfter - wait(2.0));
  ASSERT_GT(perSecond.size(), fallbackDone) << jsonString(summary);
  double after = 0;
  for (size_t i = fallbackDone; i < perSecond.size(); ++i) after += perSecond[i].asNumber().value_or(0);
  EXPECT_GT(after, 0) << "nothing streamed after the fallback: " << jsonString(*rates);
  expectAgentAnswers();
}

// The rebuilt encoders cannot be made once: the display goes back to the
// configuration it had before the request and the pass runs once more there.
TEST_F(ResizeTest, EncodersThatFailAfterAResizeAreRetriedAtTheFormerConfiguration) {
  const double cue = 3.0;
  startSender({.cues = {cueAt("resize=800,500,1,60", cue)}});
  startDrawer();
  runSession(smallDisplay(640, 400, 60));
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  // The next compression session the agent creates is the rebuild's.
  plat::knob::set("media.enc.create", "-12902", 1);
  ASSERT_TRUE(waitStreaming("640x400", 2, wait(cue) + 20)) << "no retry at the former size: " << agent_.agentLog();
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(1.0)));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{640, 400})) << jsonString(r);
  EXPECT_FALSE(has(r, "error")) << jsonString(r);
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 0);
  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "configs"), 2) << "the failed pass sends none, the retried one does";
  const plat::Value* last = summary.find("lastConfig");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(intOf(*last, "width"), 640);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  expectAgentAnswers();
}

// A capture start that fails after a resize and again in its retry ends the
// session with the second failure.
TEST_F(ResizeTest, ACaptureStartThatFailsTwiceAfterAResizeEndsTheSession) {
  const double cue = 3.0;
  startSender({.cues = {cueAt("resize=800,500,1,60", cue)}});
  startDrawer();
  runSession(smallDisplay(640, 400, 60));
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  plat::knob::set("cap.start.refuseDepths", "3", 2);
  const plat::Value r = result("s1", wait(cue) + 40);
  ASSERT_TRUE(r.isDict()) << agent_.agentLog();
  expectTornDown(r, textOf(r, "end"));
  EXPECT_EQ(textOf(r, "end").rfind("capture start: ", 0), 0u) << jsonString(r);
  EXPECT_EQ(textOf(r, "error"), textOf(r, "end"));
  EXPECT_EQ(textOf(r, "failure"), "capture_start");
  EXPECT_FALSE(has(r, "captureRestarts")) << jsonString(r);
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{640, 400})) << jsonString(r);
  expectAgentAnswers();
}

}  // namespace
}  // namespace pelio::test
