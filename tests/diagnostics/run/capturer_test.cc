// The measurement capture over the capture stand-in's private display
// (128 × 80 px at two pixels per point) with a window that keeps changing:
// its rows, the display search, the queue depths, the stop notification and
// the bounded stop, the submission to a (fake) encoder with and without the
// one-in-flight permit, the one dump and a full log.

#include "diagnostics/capturer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/run_command.h"
#include "platform/capture/capture_error.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "tests/platform/capture/capture_test_support.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// Runs a real Capturer against a display whose content the test controls, and checks the rows it
// logs. The usual path is make(), then attachEncoder() if wanted, then start(), animate() so that
// complete frames keep coming, a wait on a counter, stop(), and last a walk over the log.
// attachEncoder() works on capture_, so make() has to come first, and both precede start() so that
// the first frame already finds its encoder. Faults and delays are injected through knobs, which
// TearDown() clears together with the start timeout, so that no case inherits another's.
class CapturerTest : public plat::cap::test::CaptureTest {
 protected:
  void SetUp() override {
    test::useOwnAgentDirectories("capturer_tests");
    plat::cap::test::CaptureTest::SetUp();
    window_ = addWindow(plat::Rect{{0, 0}, {64, 40}}, 0xFF336699u);
  }
  void TearDown() override {
    // The order follows the frames: first their source ends, then the capture that submits them,
    // then the encoder that takes them. Finishing the encoder earlier would leave a running
    // capture submitting to it.
    animator_.reset();
    if (capture_) capture_->stop();
    if (encoder_) encoder_->finish();
    EXPECT_TRUE(test::eventually([] { return plat::cap::recorder().liveStreams().empty(); }));
    unsetenv("PELIO_CAPTURE_START_TIMEOUT");
    plat::knob::clearAll();
    plat::cap::test::CaptureTest::TearDown();
  }

  CaptureOptions options(int64_t depth = 3) const {
    CaptureOptions o;
    o.width = 128;
    o.height = 80;
    o.minFrameInterval = 0;
    o.queueDepth = depth;
    return o;
  }
  Capturer& make(int64_t depth = 3, int64_t cap = 4096) {
    // The returned reference lasts only as long as capture_ holds this object. Another make() lets
    // go of the old capturer, so a loop has to take the new reference on each pass.
    capture_ = Capturer::create(options(depth), cap);
    return *capture_;
  }
  // A fake encoder fed by the capture, with the run command's output hook.
  void attachEncoder(bool oneInFlight) {
    // Set before create(), which is where the choice between the fake and a real encoder has to be
    // known.
    plat::knob::set("media.enc.fake", "1");
    encoder_ = Encoder::create({.codec = "h264", .width = 128, .height = 80, .fps = 120, .bitrate = 2e6});
    ASSERT_NE(encoder_, nullptr);
    encoder_->setOnOutput(runOutputHook(capture_));
    capture_->setOneInFlight(oneInFlight);
    capture_->setEncoder(encoder_);
  }
  void animate() { animator_ = std::make_unique<plat::cap::test::Animator>(window_, 2, true); }
  bool waitComplete(int64_t n, double seconds = 10) {
    // The count runs from the start of the capture, not from this call: waiting for 5 and then for
    // 10 asks for five more at most. A timeout gives false, so callers assert on the result.
    return test::eventually([&] { return capture_->completeSeen() >= n; }, seconds);
  }

  plat::desk::WindowNumber window_ = 0;
  std::unique_ptr<plat::cap::test::Animator> animator_;
  std::shared_ptr<Capturer> capture_;
  std::shared_ptr<Encoder> encoder_;
};

TEST_F(CapturerTest, RecordsEverySampleWithItsPhaseAndACompleteFramesDetails) {
  Capturer& c = make();
  ASSERT_EQ(c.start(display()), std::nullopt);
  EXPECT_EQ(c.queueDepthUsed(), 3);
  EXPECT_EQ(c.startError(), std::nullopt);
  EXPECT_TRUE(test::waitForLog("SCStream started on display " + std::to_string(display()) +
                                   " depth=3 fmt=420v cursor=false",
                               2));
  animate();
  ASSERT_TRUE(waitComplete(5));
  const int64_t before = c.log().n();  // every row so far has label 0
  // A sample may still get label 0 between reading the row count and this call. So the loop below
  // demands 0 only of the rows under that count, and of the later ones only that labels never
  // fall.
  c.setPhase(1);
  ASSERT_TRUE(waitComplete(10));
  animator_.reset();  // idle samples from here on
  // Rows beyond the complete ones are idle ones, so with 10 complete frames this waits for a 14th
  // row: at least four idle samples to check.
  ASSERT_TRUE(test::eventually([&] { return c.log().n() > c.completeSeen() + 3; }, 10));
  c.stop();

  const FrameLog& log = c.log();
  const int64_t n = log.n();
  ASSERT_GT(n, before);
  int complete = 0;
  for (int64_t r = 0; r < n; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const auto i = size_t(r);
    EXPECT_GT(log.arrival[i], 0u);
    if (r < before) {
      EXPECT_EQ(log.phase[i], 0);
    }
    if (r > 0) {
      EXPECT_GE(log.phase[i], log.phase[i - 1]) << "labels change only forwards";
    }
    EXPECT_GT(log.pts[i], 0u);
    EXPECT_GT(log.displayTime[i], 0u);
    EXPECT_EQ(log.counter[i], -1) << "no code on this display";
    if (log.status[i] == 0) {
      ++complete;
      EXPECT_GE(log.readDone[i], log.arrival[i]);
      EXPECT_EQ(log.submit[i], 0u) << "no encoder";
      // The dirty and extra columns are maps keyed by row that hold complete frames only, hence
      // count() here and for idle rows, where indexing would prove nothing.
      EXPECT_EQ(log.dirty.count(i), 1u);
      EXPECT_EQ(log.extra.at(i), "cr=128x80 sf=2.0 cs=1.0 pb=128x80");
    } else {
      EXPECT_EQ(log.status[i], 1) << "idle";
      EXPECT_EQ(log.readDone[i], 0u);
      EXPECT_EQ(log.dirty.count(i), 0u);
      EXPECT_EQ(log.extra.count(i), 0u);
    }
  }
  EXPECT_EQ(log.phase[size_t(n - 1)], 1);
  // Holds because the log, at 4096 rows, is far from full: each complete frame counted also has
  // its row.
  EXPECT_EQ(complete, c.completeSeen());
  EXPECT_TRUE(plat::cap::recorder().liveStreams().empty()) << "stop() dropped the stream";
  // Stopped: the log takes nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several refreshes at 120 Hz
  EXPECT_EQ(c.log().n(), n);
  c.stop();  // again: nothing more happens
}

// The display is too small for the helper's code at its own scale, but at
// 0.2 (cells 3.2 pixels apart on row 4) the whole code fits: painted into
// the window, it is read from every complete frame, unless reading is off.
TEST_F(CapturerTest, TheSmallCodeIsReadFromEveryCompleteFrameUnlessTurnedOff) {
  constexpr double kScale = 0.2;
  constexpr uint32_t kCounter = 0x0A1B2C;
  const uint32_t b0 = kCounter & 0xFF, b1 = (kCounter >> 8) & 0xFF, b2 = kCounter >> 16;
  // The top byte is a check that makes the four bytes XOR to 0xA5. Here 0xA5 ^ 0x2C ^ 0x1B ^ 0x0A
  // is 0x98, so the word is 0x980A1B2C.
  const uint32_t word = kCounter | ((0xA5 ^ b0 ^ b1 ^ b2) << 24);
  for (int i = 0; i < 32; ++i) {
    // One pixel per bit, lowest bit leftmost, white for 1. Truncated, the cells fall on x = 4, 8,
    // 11 and so on up to 104 for bit 31, inside the 128 pixels; unscaled, that last one would be
    // at 520.
    const auto x = int32_t(std::trunc(kScale * (24 + 16 * i)));
    const auto y = int32_t(std::trunc(kScale * 24));
    paint(window_, {x, y, 1, 1}, (word >> i) & 1 ? 0xFFFFFFFFu : 0xFF000000u);
  }
  for (bool readCode : {true, false}) {
    SCOPED_TRACE(readCode ? "reading" : "not reading");
    Capturer& c = make();
    // Both settings come before start(), since the loop below expects the right counter from the
    // very first complete frame.
    c.setScaleForCode(kScale);
    c.setReadCode(readCode);
    ASSERT_EQ(c.start(display()), std::nullopt);
    animate();
    ASSERT_TRUE(waitComplete(3));
    animator_.reset();
    c.stop();
    int complete = 0;
    for (int64_t r = 0; r < c.log().n(); ++r) {
      if (c.log().status[size_t(r)] != 0) continue;
      ++complete;
      EXPECT_EQ(c.log().counter[size_t(r)], readCode ? int64_t(kCounter) : -1) << "row " << r;
    }
    // Keeps the loop above from passing on a log without complete frames.
    EXPECT_GE(complete, 3);
  }
}

TEST_F(CapturerTest, RefusedDepthsAreTriedUpToEightAndReported) {
  struct Case {
    const char* name;
    int64_t preferred;
    const char* refuse;
    std::optional<int64_t> used;    // none: the start fails
    std::vector<int64_t> refused;   // in the order tried
  };
  // The search climbs by one from the preferred depth and ends at 8; it never turns back. In the
  // last case depths 1 to 4 would be accepted, yet the start fails because it began at 5.
  const Case cases[] = {
      {"3 and 4 refused: 5", 3, "3,4", 5, {3, 4}},
      {"the preferred one taken", 2, "3", 2, {}},
      {"8 refused: one text", 8, "8", std::nullopt, {8}},
      {"all refused", 5, "5,6,7,8", std::nullopt, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::knob::set("cap.start.refuseDepths", c.refuse);
    Capturer& capture = make(c.preferred);
    std::optional<plat::Error> error = capture.start(display());
    std::string texts;
    // The expected text joins the refusals in the order tried. The same text is the start's error
    // when every depth failed, and only a note in startError() when a later depth was taken.
    for (int64_t d : c.refused) {
      if (!texts.empty()) texts += " | ";
      texts += "depth " + std::to_string(d) + ": the stream could not start with a queue depth of " + std::to_string(d);
      EXPECT_TRUE(test::waitForLog("startCapture depth " + std::to_string(d) + " failed: Error Domain=", 2));
    }
    if (c.used) {
      ASSERT_EQ(error, std::nullopt) << error->description();
      EXPECT_EQ(capture.queueDepthUsed(), *c.used);
      EXPECT_EQ(capture.startError(), c.refused.empty() ? std::nullopt : std::optional<std::string>(texts));
      capture.stop();
    } else {
      ASSERT_NE(error, std::nullopt);
      EXPECT_EQ(error->domain, "pelio");
      EXPECT_EQ(error->code, 3);
      EXPECT_EQ(error->localized(), texts);
      EXPECT_EQ(capture.queueDepthUsed(), 0);
    }
    // Each refused attempt has to give up its own stream, so none may be left even after four
    // failures in a row.
    EXPECT_TRUE(plat::cap::recorder().liveStreams().empty());
    capture_.reset();
    plat::knob::clear("cap.start.refuseDepths");
  }
}

TEST_F(CapturerTest, APreferredDepthOutsideOneToEightTriesNothing) {
  // The last value checks that the depth stays 64 bits wide: cut to 32 bits, 1 << 40 would be
  // reported as 0.
  for (int64_t depth : {int64_t{0}, int64_t{9}, int64_t{-3}, int64_t{1} << 40}) {
    SCOPED_TRACE(depth);
    // Were the content asked for, this would make the call slow.
    plat::knob::set("cap.content", "delay:3000");
    const auto start = test::SteadyClock::now();
    std::optional<plat::Error> error = make(depth).start(display());
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->domain, "pelio");
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(error->localized(), "queue depth " + std::to_string(depth) + " out of range");
    EXPECT_LT(test::secondsSince(start), 2.0);
  }
}

TEST_F(CapturerTest, TheDisplayIsLookedForFortyTimesATenthOfASecondApart) {
  // Left out of the next 15 answers: found by the 16th, about 1.5 s on.
  plat::knob::set("cap.content.hide", std::to_string(display()) + ":15");
  auto start = test::SteadyClock::now();
  ASSERT_EQ(make().start(display()), std::nullopt);
  // Fifteen misses at 0.1 s each make 1.5 s; the bound leaves a tenth for timer inaccuracy, as
  // does 3.9 for the forty sleeps below.
  EXPECT_GE(test::secondsSince(start), 1.4);
  capture_->stop();

  plat::knob::set("cap.content.hide", std::to_string(display()) + ":never");
  start = test::SteadyClock::now();
  std::optional<plat::Error> error = make().start(display());
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localized(), "display " + std::to_string(display()) + " not in SCShareableContent");
  EXPECT_GE(test::secondsSince(start), 3.9) << "forty sleeps of 0.1 s";
}

TEST_F(CapturerTest, TheServicesFailuresAndSilencesEndTheStart) {
  // Far below the 5 s hang, so that case ends by the timeout and not by a late answer.
  setenv("PELIO_CAPTURE_START_TIMEOUT", "0.3", 1);
  struct Case {
    const char* knob;
    const char* value;
    std::string domain;
    int64_t code;
  };
  // An error the service reports keeps its own domain and code, while silence becomes code 4. A
  // start that never answers is not taken for a refused depth: that would go on to the next depth
  // and end in code 3.
  const Case cases[] = {
      {"cap.content", "error:-3801:not allowed", std::string(plat::cap::kErrorDomain), -3801},
      {"cap.content", "hang:5000", "pelio", 4},
      {"cap.addOutput", "fail", std::string(plat::cap::kErrorDomain), plat::cap::kErrAddOutput},
      {"cap.start", "never", "pelio", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.knob) + "=" + c.value);
    plat::knob::set(c.knob, c.value);
    std::optional<plat::Error> error = make().start(display());
    // Cleared before the assertions, because two neighbouring cases use the same knob and a
    // leftover value would decide the next start.
    plat::knob::clear(c.knob);
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->domain, c.domain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_TRUE(test::eventually([] { return plat::cap::recorder().liveStreams().empty(); }))
        << "a start that never answered leaves no stream";
  }
}

TEST_F(CapturerTest, AStreamStoppedByTheSystemKeepsItsErrorAndRecordsNoMore) {
  Capturer& c = make();
  plat::knob::set("cap.stopWithError", "afterFrames:5");
  ASSERT_EQ(c.start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(test::eventually([&] { return c.stopError().has_value(); }, 10));
  EXPECT_NE(c.stopError()->find("Code=" + std::to_string(plat::cap::kErrSystemStoppedStream)), std::string::npos)
      << *c.stopError();
  EXPECT_TRUE(test::waitForLog("SCStream stopped with error: Error Domain=", 2));
  const int64_t n = c.log().n();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several refreshes at 120 Hz
  EXPECT_EQ(c.log().n(), n);
  c.stop();
  // Stopping a stream that has already ended must not wipe the reason it ended.
  EXPECT_TRUE(c.stopError().has_value());
}

TEST_F(CapturerTest, AStopThatNeverAnswersStillEndsTheRecording) {
  setenv("PELIO_CAPTURE_START_TIMEOUT", "0.3", 1);
  Capturer& c = make();
  ASSERT_EQ(c.start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(waitComplete(3));
  // Set only now, so that the start is answered normally and just the stop meets silence.
  plat::knob::set("cap.stop", "never");
  const auto start = test::SteadyClock::now();
  c.stop();
  EXPECT_LT(test::secondsSince(start), 3.0);
  EXPECT_TRUE(test::waitForLog("SCStream stop did not answer", 2));
  const int64_t n = c.log().n();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several refreshes at 120 Hz
  // The animator is still running and the stream never confirmed its stop, so the capturer itself
  // has to turn away whatever still arrives.
  EXPECT_EQ(c.log().n(), n);
}

TEST_F(CapturerTest, EveryCompleteFrameGoesToTheEncoderAndItsOutputIntoItsRow) {
  make();
  attachEncoder(false);
  ASSERT_EQ(capture_->start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(waitComplete(10));
  capture_->stop();
  // Finishing after the stop brings out what the encoder still holds. Without it the last
  // submitted rows could have no output yet and fail the checks below.
  encoder_->finish();
  const FrameLog& log = capture_->log();
  int submitted = 0;
  for (int64_t r = 0; r < log.n(); ++r) {
    const auto i = size_t(r);
    if (log.status[i] != 0) continue;
    SCOPED_TRACE("row " + std::to_string(r));
    ++submitted;
    EXPECT_GE(log.submit[i], log.arrival[i]);
    EXPECT_GE(log.encOut[i], log.submit[i]);
    EXPECT_GT(log.encBytes[i], 0);
    // Only the first submitted frame is a key frame.
    EXPECT_EQ(log.key[i], submitted == 1);
    EXPECT_EQ(log.encStatus[i], 0);
  }
  EXPECT_EQ(submitted, capture_->completeSeen());
  EXPECT_EQ(capture_->skippedInFlight(), 0);
}

TEST_F(CapturerTest, OneInFlightSkipsFramesWhileTheEncoderHoldsOne) {
  make();
  attachEncoder(true);
  // At 120 Hz a refresh takes about 8.3 ms, so roughly seven pass during one output and most
  // frames find the permit taken.
  plat::knob::set("media.enc.latencyMs", "60");  // several refreshes per output
  ASSERT_EQ(capture_->start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(test::eventually([&] { return capture_->skippedInFlight() >= 5; }, 10));
  capture_->stop();
  encoder_->finish();
  const FrameLog& log = capture_->log();
  int submitted = 0, skipped = 0;
  uint64_t lastOut = 0;
  for (int64_t r = 0; r < log.n(); ++r) {
    const auto i = size_t(r);
    if (log.status[i] != 0) continue;
    SCOPED_TRACE("row " + std::to_string(r));
    // Skipping concerns the encoder alone: a skipped frame is still read and described, and only
    // its submit and output columns stay 0.
    EXPECT_GT(log.readDone[i], 0u);
    EXPECT_EQ(log.extra.count(i), 1u);
    if (log.submit[i] == 0) {
      ++skipped;
      EXPECT_EQ(log.encOut[i], 0u);
      continue;
    }
    ++submitted;
    // The permit returns with the output, so each submit time is at or after the previous output
    // time. Zero as the first value lets the first submission through.
    EXPECT_GE(log.submit[i], lastOut) << "submitted only once the previous frame came out";
    lastOut = log.encOut[i];
  }
  EXPECT_EQ(skipped, capture_->skippedInFlight());
  EXPECT_GT(submitted, 0);
}

TEST_F(CapturerTest, AnEncodeRefusedAtOnceGivesThePermitBack) {
  make();
  attachEncoder(true);
  plat::knob::set("media.enc.submit", "-12902", 1);  // the first submission only
  ASSERT_EQ(capture_->start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(waitComplete(5));
  capture_->stop();
  encoder_->finish();
  const FrameLog& log = capture_->log();
  std::vector<size_t> complete;
  for (int64_t r = 0; r < log.n(); ++r)
    if (log.status[size_t(r)] == 0) complete.push_back(size_t(r));
  ASSERT_GE(complete.size(), 2u);
  EXPECT_EQ(log.encStatus[complete[0]], -12902);
  // The refused frame never produces an output that could return the permit. Were it not given
  // back at the refusal, each later frame would be skipped and have a submit time of 0.
  EXPECT_GT(log.submit[complete[1]], 0u) << "the next frame was submitted";
  EXPECT_GT(log.encOut[complete[1]], 0u);
}

TEST_F(CapturerTest, OnlyTheChosenCompleteFrameIsDumped) {
  const fs::path file = test::makeTempDir("dump") / "frame-420v.pgm";
  Capturer& c = make();
  c.setDump(file, 3);
  ASSERT_EQ(c.start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(waitComplete(3));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(file); }, 5));
  const std::string pgm = test::readFile(file);
  const std::string header = "P5 128 80 255\n";
  EXPECT_EQ(pgm.substr(0, header.size()), header);
  // One byte per pixel, the luma plane only: 14 bytes of header and 10240 of picture make 10254.
  EXPECT_EQ(pgm.size(), header.size() + 128 * 80);
  // Removing the file makes a second dump visible: if one of the frames up to the eighth wrote it
  // again, it would be back.
  fs::remove(file);
  ASSERT_TRUE(waitComplete(8));
  c.stop();
  EXPECT_FALSE(fs::exists(file)) << "one dump only";
}

TEST_F(CapturerTest, AFullLogIgnoresEveryFurtherSample) {
  make(3, 5);
  attachEncoder(false);
  ASSERT_EQ(capture_->start(display()), std::nullopt);
  animate();
  ASSERT_TRUE(test::eventually([&] { return capture_->log().n() == 5; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several refreshes at 120 Hz
  capture_->stop();
  encoder_->finish();
  EXPECT_EQ(capture_->log().n(), 5);
  // A sample that finds the log full is not counted as complete either.
  EXPECT_LE(capture_->completeSeen(), 5);
  const plat::Dict report = encoder_->report();
  EXPECT_EQ(report.at("failed"), plat::Value(0));
  // Rows are numbered from 0, so five of them end at 4, and a line opening with 5 would be a
  // sixth.
  EXPECT_EQ(capture_->log().csv().find("\n5,"), std::string::npos);
}

}  // namespace
}  // namespace pelio
