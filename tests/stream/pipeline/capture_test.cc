// The pipeline over the capture stand-in: a private desktop display with a
// window whose content keeps changing. The bounded start and its faults,
// stop errors, restarts and the live reconfiguration operations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "agent/time_base.h"
#include "platform/capture/capture_error.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/media/block_buffer.h"
#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "platform/runtime/promise.h"
#include "stream/capture_start_attempt.h"
#include "stream/capture_start_failure.h"
#include "stream/link_msg.h"
#include "stream/stripe_flags.h"
#include "tests/platform/capture/capture_test_support.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::onQ;
using test::waitUntil;

// Builds a StreamPipeline over fake or real encoders, starts it on the test display and checks
// what it reports against what the capture recorder logged. The fixture owns link, encoders,
// pipeline and animator; start() runs on the test thread, while progress texts are collected under
// a lock because they can arrive later from elsewhere. Knobs and environment variables inject a
// fault and have to be set before the call they should affect. Stream ids are read on the
// pipeline's queue through onQ, and effects that follow a call asynchronously, such as the stop of
// a stream, are polled with waitUntil.
class CapturePipelineTest : public plat::cap::test::CaptureTest {
 protected:
  void SetUp() override {
    test::usePrivatePaths();
    plat::cap::test::CaptureTest::SetUp();
    window_ = addWindow(plat::Rect{{0, 0}, {64, 40}}, 0xFF336699u);
  }
  // The order matters: the window stops changing first, then capture is abandoned and the pipeline
  // drained before the encoders finish. Tests that have already released the pipeline pass through
  // the null checks.
  void TearDown() override {
    animator_.reset();
    if (p_) {
      EXPECT_TRUE(p_->abandonCapture());
      test::waitIdle(*p_);
    }
    if (enc_) enc_->finish();
    // The empty block is a barrier: work queued earlier has run before the pipeline is released.
    if (p_) onQ(*p_, [] {});
    p_.reset();
    // Streams are stopped on a global queue: give them a moment.
    EXPECT_TRUE(waitUntil([] { return plat::cap::recorder().liveStreams().empty(); }));
    // Checked after the streams are gone, since a frame still in flight could hold a lock.
    EXPECT_EQ(audit_.delta(), 0) << "pixel-buffer locks left outstanding";
    // Environment variables belong to the process, so a value left here would reach the following
    // tests.
    unsetenv("PELIO_TEST_CAPTURE_START");
    unsetenv("PELIO_CAPTURE_START_TIMEOUT");
    plat::cap::test::CaptureTest::TearDown();
  }
  // The default is one stripe from row 0, 80 rows high, which covers the whole 128x80 picture;
  // several stripes have to add up to the same 80 rows. Without a link argument the pipeline gets
  // a fresh link with no sender attached.
  void make(std::vector<StripeSpec> stripes = {{0, 80}}, bool fake = true, std::shared_ptr<StreamLink> link = {}) {
    link_ = link ? link : std::make_shared<StreamLink>();
    if (fake) {
      enc_ = test::fakeEncoders(128, stripes, "h264", 4e6);
    } else {
      enc_ = StripeEncoders::create("h264", 128, stripes, 4e6, 60, 600, true, false);
    }
    ASSERT_TRUE(enc_);
    p_ = StreamPipeline::create(enc_, link_, 128, 2.0, nullptr, 4096);
    // The window shows no frame code. With reading off, frames are logged with counter -1 and
    // still encoded.
    p_->setReadCode(false);
  }
  // Identical frames can be skipped as unchanged, so tests that wait for nextIndex() to grow need
  // this. Resetting animator_ ends it.
  void animate() { animator_ = std::make_unique<plat::cap::test::Animator>(window_, 2, true); }
  // The size has to match the encoders of make(), because the pipeline refuses pictures of another
  // size. It is the 64x40 window at scale 2.0: 64 * 2 = 128 and 40 * 2 = 80.
  CaptureOptions options(double minFrameInterval = 0) const {
    CaptureOptions o;
    o.width = 128;
    o.height = 80;
    o.minFrameInterval = minFrameInterval;
    return o;
  }
  // The callback holds a bare pointer to the fixture and can run after start() has thrown, as in
  // the late-completion test, so the pipeline must be finished before the fixture goes away.
  std::function<void(const std::string&)> stage() {
    return [this](const std::string& text) {
      std::lock_guard g(stagesLock_);
      stages_.push_back(text);
    };
  }
  // Returns a copy, so callers can walk the list while the callback goes on appending.
  std::vector<std::string> stages() const {
    std::lock_guard g(stagesLock_);
    return stages_;
  }
  // Compares whole texts; a stage that merely begins with the text does not count.
  bool staged(const std::string& text) const {
    for (auto& s : stages())
      if (s == text) return true;
    return false;
  }
  // start(), giving the error text or "" on success.
  std::string startText(double timeout) {
    try {
      p_->start(display(), options(), timeout, {}, stage());
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Comparing with "" instead of testing a flag prints the start error when the test fails. The
  // assertion leaves this helper, not the calling test.
  void startOrFail() { ASSERT_EQ(startText(3.0), ""); }
  // An unknown id fails the test but still yields an empty record, so the caller never reads an
  // empty optional.
  plat::cap::RecordedStream recorded(uint64_t id) const {
    auto s = plat::cap::recorder().stream(id);
    EXPECT_TRUE(s);
    return s.value_or(plat::cap::RecordedStream{});
  }
  std::string id() const { return std::to_string(display()); }

  test::LockAuditCheck audit_;
  std::shared_ptr<StreamLink> link_;
  std::shared_ptr<StripeEncoders> enc_;
  std::shared_ptr<StreamPipeline> p_;
  plat::desk::WindowNumber window_ = 0;
  std::unique_ptr<plat::cap::test::Animator> animator_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex stagesLock_;
  std::vector<std::string> stages_;
};

TEST_F(CapturePipelineTest, StartReturnsOnceTheFirstFrameWasSent) {
  make();
  animate();
  startOrFail();
  EXPECT_TRUE(link_->firstFrameDelivered().isSet());
  EXPECT_TRUE(staged("stream start requested display=" + id()));
  EXPECT_TRUE(staged("first frame delivered display=" + id()));
  ASSERT_FALSE(stages().empty());
  // rfind with position 0 matches at the very beginning or not at all, so this checks the prefix
  // and leaves the rest of the text open.
  EXPECT_EQ(stages().back().rfind("capture start ready display=" + id(), 0), 0u) << stages().back();
  const auto config = p_->configJSON();
  EXPECT_EQ(config.at("width").asInt(), 128);
  EXPECT_EQ(config.at("height").asInt(), 80);
  EXPECT_EQ(*config.at("pixelFormat").asString(), "34323076");
  EXPECT_EQ(*config.at("colorSpaceName").asString(), "sRGB");
  EXPECT_EQ(config.at("queueDepth").asInt(), 3);
  // The fallback of -1 makes a missing value fail, where a fallback of 0 would pass unnoticed.
  EXPECT_EQ(config.at("minimumFrameIntervalS").asDouble().value_or(-1), 0.0);
  EXPECT_EQ(config.at("gen").asInt(), 0);
  EXPECT_EQ(config.at("showsCursor").asBool(), false);
  EXPECT_EQ(config.at("scalesToFit").asBool(), false);
  ASSERT_TRUE(waitUntil([&] { return p_->nextIndex() >= 5; }));
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
  // Taken before the capture is abandoned, so the id is at hand for asking the recorder
  // afterwards.
  const uint64_t stream = onQ(*p_, [&] { return p_->activeStreamID(); });
  ASSERT_TRUE(p_->abandonCapture());
  EXPECT_TRUE(p_->stopping());
  EXPECT_TRUE(waitUntil([&] { return recorded(stream).called("stopCapture"); }));
}

// Phase 2 and later: the dirty rectangles of every logged frame are kept.
TEST_F(CapturePipelineTest, DirtyRectanglesAreKeptFromPhaseTwo) {
  make();
  animate();
  startOrFail();
  // Frames have been logged by now, but their rectangles are not kept before phase 2.
  EXPECT_TRUE(p_->dirty().empty());
  p_->sendPhase(2);
  ASSERT_TRUE(waitUntil([&] { return p_->dirty().size() >= 3; }));
  for (const auto& [row, text] : p_->dirty()) {
    EXPECT_GE(row, 0);
    // The keys are row numbers of the frame log, so each has to lie below the current row count.
    EXPECT_LT(row, p_->log_().count());
    // "x:y:w:h" per rectangle, ";" between them, whole numbers only.
    size_t fields = 1;
    // n rectangles have 3n colons and n - 1 semicolons; with the initial 1 that makes 4n fields.
    // "0:0:100:50;200:300:10:10" gives 6 + 1 + 1 = 8. An empty text would give 1 and fail, so a
    // kept row needs at least one rectangle.
    for (char ch : text) {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || ch == ':' || ch == ';' || ch == '-') << text;
      fields += (ch == ':' || ch == ';') ? 1 : 0;
    }
    EXPECT_EQ(fields % 4, 0u) << text;
  }
}

// The framework's completion comes only after the first sample: a frame
// sent before it already makes the start ready.
TEST_F(CapturePipelineTest, FirstFrameBeforeTheStartCompletionIsReady) {
  plat::knob::set("cap.start.framesFirst", "1");
  make();
  animate();
  startOrFail();
  EXPECT_TRUE(link_->firstFrameDelivered().isSet());
}

TEST_F(CapturePipelineTest, EncodingOffIsReadyAtTheFirstLoggedFrame) {
  make();
  // Set before the start, so that no frame is submitted. Without a submission nothing can be
  // delivered, and readiness has to come from the log instead.
  p_->setEncodeEnabled(false);
  animate();
  startOrFail();
  EXPECT_FALSE(link_->firstFrameDelivered().isSet());
  EXPECT_EQ(p_->nextIndex(), 0u);
  EXPECT_TRUE(staged("capture start ready display=" + id()));
}

TEST_F(CapturePipelineTest, DisplayNeverListedTimesOutFirstWithAShortLimit) {
  plat::knob::set("cap.content.hide", id() + ":never");
  make();
  // The 1 s limit ends before the roughly 2 s that 40 fetches take, so the attempt's own timeout
  // text wins over the error about the missing display.
  EXPECT_EQ(startText(1.0), kAttemptNoStart);
  EXPECT_TRUE(p_->stopping());
}

// 40 fetches about 50 ms apart, then the start procedure's own failure.
TEST_F(CapturePipelineTest, DisplayNeverListedFailsAfterFortyFetches) {
  plat::knob::set("cap.content.hide", id() + ":never");
  make();
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(startText(10.0), "display " + id() + " not in SCShareableContent");
  // 40 fetches have 39 gaps of about 50 ms, roughly 1950 ms; the bound leaves a little room below
  // that.
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(1900));
  EXPECT_TRUE(p_->stopping());
}

TEST_F(CapturePipelineTest, DisplayListedLateIsFound) {
  plat::knob::set("cap.content.hide", id() + ":5");
  make();
  animate();
  startOrFail();
}

TEST_F(CapturePipelineTest, FaultNeverStartsNothing) {
  setenv("PELIO_TEST_CAPTURE_START", "never", 1);
  make();
  animate();
  EXPECT_EQ(startText(0.5), kAttemptNoStart);
  EXPECT_TRUE(p_->stopping());
  // Holds whether the fault leaves a stream built but unstarted or builds none at all.
  for (const auto& s : plat::cap::recorder().streams()) EXPECT_FALSE(s.called("startCapture"));
}

// The late completion finds the attempt abandoned and stops its stream.
TEST_F(CapturePipelineTest, FaultLateCompletionIsIgnoredAndStops) {
  setenv("PELIO_TEST_CAPTURE_START", "late", 1);
  // Has to be set before CaptureStartSettings::seconds() is called below, which supplies the
  // limit.
  setenv("PELIO_CAPTURE_START_TIMEOUT", "0.5", 1);
  make();
  animate();
  EXPECT_EQ(startText(CaptureStartSettings::seconds()), kAttemptNoStart);
  // 0.5 s + 2 s after the stream was built.
  EXPECT_TRUE(waitUntil([&] { return staged(std::string(kStageLateStart)); }, 4.0));
  // The started stage would mean that the late completion had been accepted as a normal start.
  EXPECT_FALSE(staged(std::string(kStageStarted)));
  for (const auto& s : plat::cap::recorder().streams()) EXPECT_FALSE(s.called("startCapture"));
}

TEST_F(CapturePipelineTest, FaultNoFrameStartsButNeverDelivers) {
  setenv("PELIO_TEST_CAPTURE_START", "no-frame", 1);
  make();
  animate();
  // This error differs from kAttemptNoStart: the stream did start, as the stage below confirms,
  // and what was missing is the first frame.
  EXPECT_EQ(startText(0.5), kAttemptNoFrame);
  EXPECT_TRUE(staged(std::string(kStageStarted)));
  // The frames are held back before the log, so not even a row is written for them.
  EXPECT_EQ(p_->log_().count(), 0);
  EXPECT_TRUE(p_->stopping());
}

TEST_F(CapturePipelineTest, StartErrorOfTheFrameworkIsThrownAsReported) {
  plat::knob::set("cap.start", "error:no start for you");
  make();
  // Built with the same error factory, so the comparison covers the complete description and would
  // notice any rewording on the way to the caller.
  const std::string expected =
      plat::cap::makeError(plat::cap::kErrFailedToStart, "no start for you").description();
  EXPECT_EQ(startText(2.0), expected);
  EXPECT_TRUE(staged(std::string(kStageStartFailed) + expected));
  EXPECT_TRUE(p_->stopping());
}

TEST_F(CapturePipelineTest, AStreamThatStopsWithAnErrorLeavesTheStopError) {
  make();
  animate();
  startOrFail();
  plat::knob::set("cap.stopWithError", "now");
  std::optional<std::string> error;
  // takeStopError() hands the error out once and clears it, so the predicate has to keep the value
  // it receives; a second call after the wait would find nothing.
  ASSERT_TRUE(waitUntil([&] { return (error = p_->takeStopError()).has_value(); }));
  const std::string expected =
      plat::cap::makeError(plat::cap::kErrSystemStoppedStream, plat::cap::kTextStoppedBySystem).description();
  EXPECT_EQ(*error, expected);
  EXPECT_TRUE(test::logContains(std::string(kStoppedWithError) + expected));
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
}

// A new start on the same pipeline after a stop: the session's way back.
TEST_F(CapturePipelineTest, StartAgainAfterAStop) {
  make();
  animate();
  startOrFail();
  ASSERT_TRUE(p_->abandonCapture());
  // Frame numbers run on across starts, so progress is measured from here and not from 0.
  const uint32_t before = p_->nextIndex();
  startOrFail();
  ASSERT_TRUE(waitUntil([&] { return p_->nextIndex() > before + 2; }));
  // Starting again leaves the generation alone, unlike restart(), which raises it by one at a
  // hand-over.
  EXPECT_EQ(p_->gen(), 0);
}

TEST_F(CapturePipelineTest, RestartHandsOverToANewStream) {
  for (const bool makeBeforeBreak : {true, false}) {
    SCOPED_TRACE(makeBeforeBreak ? "make before break" : "break before make");
    make();
    animate();
    startOrFail();
    const uint64_t old = onQ(*p_, [&] { return p_->activeStreamID(); });
    const int64_t gen = p_->gen();
    EXPECT_TRUE(p_->restart(makeBeforeBreak, makeBeforeBreak ? 500 : 0));
    EXPECT_EQ(p_->gen(), gen + 1);
    EXPECT_GT(p_->lastHandoverNs(), 0u);
    const uint64_t now = onQ(*p_, [&] { return p_->activeStreamID(); });
    EXPECT_NE(now, old);
    // The new stream has moved from pending to active, so the pending slot is empty again.
    EXPECT_EQ(onQ(*p_, [&] { return p_->pendingStreamID(); }), 0u);
    EXPECT_FALSE(p_->restarting());
    EXPECT_EQ(p_->configJSON().at("gen").asInt(), gen + 1);
    EXPECT_TRUE(waitUntil([&] { return recorded(old).called("stopCapture"); }));
    // Frames of the new stream carry the new generation in the log.
    const uint32_t index = p_->nextIndex();
    // Waits for two further submissions, so the last log row read below comes from the new stream.
    ASSERT_TRUE(waitUntil([&] { return p_->nextIndex() > index + 1; }));
    EXPECT_EQ(p_->log_().gen[p_->log_().count() - 1], gen + 1);
    EXPECT_EQ(p_->takeStopError(), std::nullopt);
    // Each round builds its own pipeline, so this one is taken down by hand before make() replaces
    // it.
    animator_.reset();
    EXPECT_TRUE(p_->abandonCapture());
    enc_->finish();
    p_.reset();
  }
}

TEST_F(CapturePipelineTest, TwoRestartsAtOnceMakeOne) {
  make();
  animate();
  startOrFail();
  const size_t streams = plat::cap::recorder().streams().size();
  // Holds both threads until they exist, so that the two calls overlap instead of running one
  // after the other.
  plat::rt::Latch go;
  auto one = std::async(std::launch::async, [&] {
    go.wait(2.0);
    return p_->restart(true, 0);
  });
  auto two = std::async(std::launch::async, [&] {
    go.wait(2.0);
    return p_->restart(true, 0);
  });
  go.countDown();
  // The one that found the other under way says it did nothing.
  EXPECT_NE(one.get(), two.get());
  EXPECT_EQ(p_->gen(), 1);
  // The count was taken after the first start, so the one extra stream is that of the restart that
  // went ahead.
  EXPECT_EQ(plat::cap::recorder().streams().size(), streams + 1);
}

TEST_F(CapturePipelineTest, AbandonDuringARestartCancelsItWithoutAStopError) {
  make();
  animate();
  startOrFail();
  plat::knob::set("cap.firstFrame", "none");  // the new stream never hands over
  // restart() blocks until the hand-over, which never comes here, so it runs on its own thread and
  // its exception is passed back as text.
  auto restart = std::async(std::launch::async, [&]() -> std::string {
    try {
      p_->restart(true, 0);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  // Abandoning before the new stream is pending would test a restart that has not begun.
  ASSERT_TRUE(waitUntil([&] { return onQ(*p_, [&] { return p_->pendingStreamID() != 0; }); }));
  ASSERT_TRUE(p_->abandonCapture());
  // The bounded wait comes first because get() alone would hang the test if the cancellation did
  // not work.
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(restart.get(), kAttemptCancelled);
  EXPECT_EQ(p_->stopError(), std::nullopt);
  EXPECT_FALSE(p_->restarting());
  // No hand-over took place, so the generation has not moved.
  EXPECT_EQ(p_->gen(), 0);
}

TEST_F(CapturePipelineTest, RestartWhoseStreamNeverDeliversRecordsTheFailure) {
  // restart() takes no time limit as an argument; this variable shortens its wait for the first
  // frame. The first start passes its own 3 s.
  setenv("PELIO_CAPTURE_START_TIMEOUT", "0.5", 1);
  make();
  animate();
  startOrFail();
  // Set after the first start, which needs a first frame itself.
  plat::knob::set("cap.firstFrame", "none");
  try {
    p_->restart(true, 0);
    ADD_FAILURE() << "restart without a hand-over succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), kAttemptNoFrame);
  }
  // The failure is both thrown to the caller and recorded with a prefix, so an owner that only
  // polls for stop errors learns of it too.
  EXPECT_EQ(p_->takeStopError(), std::string(kRecoveryFailed) + std::string(kAttemptNoFrame));
  EXPECT_FALSE(p_->restarting());
  // The stream left pending is stopped by the next restart before it installs its own.
  const uint64_t leftOver = onQ(*p_, [&] { return p_->pendingStreamID(); });
  ASSERT_NE(leftOver, 0u);
  // Without this the next restart would also wait in vain for a first frame.
  plat::knob::clear("cap.firstFrame");
  p_->restart(true, 0);
  EXPECT_EQ(p_->gen(), 1);
  EXPECT_TRUE(waitUntil([&] { return recorded(leftOver).called("stopCapture"); }));
}

TEST_F(CapturePipelineTest, RestartOfAPipelineNeverStartedDoesNothing) {
  make();
  p_->restart(true, 0);
  p_->restart(false, 100);
  p_->reapplyConfig(true);
  p_->toggleFrameInterval();
  p_->reapplyFilter();
  EXPECT_EQ(p_->gen(), 0);
  // The calls neither throw nor create a stream when there is none to act on.
  EXPECT_TRUE(plat::cap::recorder().streams().empty());
}

TEST_F(CapturePipelineTest, NudgesAccumulateInTheConfiguration) {
  make();
  animate();
  p_->start(display(), options(1.0 / 60), 3.0, {}, stage());
  const uint64_t stream = onQ(*p_, [&] { return p_->activeStreamID(); });
  const auto start = recorded(stream).configurations.back().config.minimumFrameInterval;
  for (int i = 0; i < 3; ++i) p_->reapplyConfig(true);
  p_->reapplyConfig(false);
  const auto configs = recorded(stream).configurations;
  // The configuration at the start, three nudges and one plain reapply make five.
  ASSERT_GE(configs.size(), 5u);
  const auto last = configs.back().config.minimumFrameInterval;
  EXPECT_EQ(last.timescale, start.timescale);
  // Each call with true adds 1 to the interval's value at an unchanged timescale, so v becomes v +
  // 3. The final call with false adds nothing but keeps the earlier nudges.
  EXPECT_EQ(last.value, start.value + 3);
  EXPECT_DOUBLE_EQ(p_->configJSON().at("minimumFrameIntervalS").asDouble().value(), last.seconds());
  p_->reapplyFilter();
  EXPECT_TRUE(recorded(stream).called("updateContentFilter"));
}

TEST_F(CapturePipelineTest, ToggleRunsAtOneSixtiethForAMomentThenReturns) {
  make();
  animate();
  // 1/30 differs from the 1/60 of the toggle, so the two configurations can be told apart.
  p_->start(display(), options(1.0 / 30), 3.0, {}, stage());
  const uint64_t stream = onQ(*p_, [&] { return p_->activeStreamID(); });
  const auto before = recorded(stream).configurations.back().config.minimumFrameInterval;
  p_->toggleFrameInterval();
  const auto configs = recorded(stream).configurations;
  ASSERT_GE(configs.size(), 3u);
  // The last two entries are the switch to 1/60 and the return; the one at the start comes before
  // them.
  const auto& fast = configs[configs.size() - 2];
  const auto& back = configs[configs.size() - 1];
  EXPECT_EQ(fast.config.minimumFrameInterval, plat::clock::TimeValue::make(1, 60));
  EXPECT_EQ(back.config.minimumFrameInterval, before);
  // The recorder stamps configurations in clock ticks, so both are converted to nanoseconds. At
  // least 90 ms must lie between the switch and the return.
  EXPECT_GE(hostNs(back.ticks) - hostNs(fast.ticks), 90'000'000u);
  EXPECT_DOUBLE_EQ(p_->configJSON().at("minimumFrameIntervalS").asDouble().value(), before.seconds());
}

TEST_F(CapturePipelineTest, RefusedUpdateIsThrownAndChangesNothingElse) {
  make();
  animate();
  startOrFail();
  plat::knob::set("cap.update", "error");
  EXPECT_THROW(p_->reapplyConfig(false), PlatformFailure);
  // A refused update goes to the caller alone and is not taken for a stream that stopped.
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
}

// A stream at half rate: the guard restarts it, and the fresh stream runs
// at the full rate.
TEST_F(CapturePipelineTest, HalfRateGuardRestartsTheStream) {
  make();
  p_->setGuardEnabled(true);
  // The guard is told to expect 120 frames a second, a period of about 8.33 ms.
  p_->configureHalfRate([](HalfRateGuard& g) { g.periodNs = 1e9 / 120; });
  animate();
  startOrFail();
  plat::knob::set("cap.halfRate", "restart");
  ASSERT_TRUE(waitUntil([&] { return p_->gen() >= 1; }, 5.0));
  const auto events = p_->guardEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("fired").asBool(), true);
  // The event carries the generation of the slow stream, not that of its replacement.
  EXPECT_EQ(events[0].at("gen").asInt(), 0);
  EXPECT_TRUE(events[0].count("atNs"));
  EXPECT_EQ(p_->halfRate().fires, int64_t(events.size()));
  EXPECT_TRUE(test::logContains("stream: half-rate guard restarts the stream {"));
  EXPECT_EQ(p_->counters().at("halfRateGuard").find("fires")->asInt(), p_->halfRate().fires);
}

// The NAL units of an Annex B stream (4-byte start codes, as the link sends).
std::vector<plat::Bytes> nalUnits(const plat::Bytes& annexB) {
  // Returns the units without their start codes. 00 00 00 01 67 AA 00 00 00 01 68 gives {67 AA}
  // and {68}: the first unit spans bytes 4 to 6, the second begins at 10 and runs to the end.
  // Bytes before the first start code are dropped, input without one gives an empty list, and two
  // adjacent codes give an empty unit. A 3-byte start code does not split.
  std::vector<plat::Bytes> units;
  size_t i = 0;
  auto startAt = [&](size_t k) {
    // The length test comes first, so the four reads stay inside the buffer.
    return k + 4 <= annexB.size() && annexB[k] == 0 && annexB[k + 1] == 0 && annexB[k + 2] == 0 && annexB[k + 3] == 1;
  };
  while (i < annexB.size() && !startAt(i)) ++i;
  while (i < annexB.size()) {
    size_t begin = i + 4, end = begin;
    while (end < annexB.size() && !startAt(end)) ++end;
    units.emplace_back(annexB.begin() + begin, annexB.begin() + end);
    i = end;
  }
  return units;
}

// Real x264 on two stripes: every stripe message the sender receives
// decodes into a picture of its stripe's size.
TEST_F(CapturePipelineTest, EveryStripeMessageOfARealEncoderDecodes) {
  test::TestSender sender;
  auto link = sender.connect();
  ASSERT_TRUE(link);
  make({{0, 40}, {40, 40}}, false, link);
  animate();
  startOrFail();
  // Enough messages for both stripes to reach the minimum of three checked below.
  ASSERT_TRUE(sender.waitForCount(LinkMsg::au, 12, 5.0));
  animator_.reset();
  ASSERT_TRUE(p_->abandonCapture());
  // Drained first, so the messages are read when no frame is still being encoded.
  ASSERT_TRUE(test::waitIdle(*p_));

  std::map<uint8_t, std::vector<plat::Bytes>> byStripe;
  // The first body byte is the stripe number; within a stripe the messages keep their order of
  // arrival, which the sequence check and the decoder both rely on.
  for (const auto& m : sender.messagesOf(LinkMsg::au)) byStripe[m.body[0]].push_back(m.body);
  ASSERT_EQ(byStripe.size(), 2u);
  for (auto& [stripe, messages] : byStripe) {
    SCOPED_TRACE(int(stripe));
    ASSERT_GE(messages.size(), 3u);
    // Each stripe is a video stream of its own, so session, format and sequence count start afresh
    // for each one.
    plat::media::DecompressionSessionRef session;
    plat::media::FormatDescriptionRef format;
    uint32_t seq = 0;
    for (const auto& body : messages) {
      auto header = StripeHeader::parse(body);
      ASSERT_TRUE(header);
      // Numbers begin at 0 in each stripe and leave no gap.
      EXPECT_EQ(header->seq, seq++);
      const auto units = nalUnits(plat::Bytes(body.begin() + StripeHeader::kSize, body.end()));
      std::vector<plat::Bytes> sets;
      plat::Bytes sample;
      for (const auto& u : units) {
        ASSERT_FALSE(u.empty());
        // The low five bits of the first byte are the H.264 unit type: 0x67 & 0x1F = 7 is a
        // sequence parameter set, and 8 is a picture parameter set.
        const int type = u[0] & 0x1F;
        if (type == 7 || type == 8) {
          // Parameter sets go into the format description and stay out of the sample.
          sets.push_back(u);
          continue;
        }
        const uint32_t n = uint32_t(u.size());
        // The decoder takes units with a length in front instead of a start code: four bytes,
        // highest first, so 300 becomes 00 00 01 2C. The width has to agree with the 4 given to
        // fromH264ParameterSets.
        sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        sample.insert(sample.end(), u.begin(), u.end());
      }
      // Opened once from the first message; later ones depend on earlier pictures and so must go
      // through the same session.
      if (!session) {
        ASSERT_TRUE(header->flags & kFlagKey) << "the first message of a stripe is a key frame";
        ASSERT_EQ(sets.size(), 2u);
        auto made = plat::media::FormatDescription::fromH264ParameterSets(sets, 4);
        ASSERT_TRUE(made);
        format = made.format;
        EXPECT_EQ(format->dimensions().width, 128);
        EXPECT_EQ(format->dimensions().height, 40);
        auto opened = plat::media::DecompressionSession::create(format);
        ASSERT_TRUE(opened);
        session = opened.session;
      }
      auto block = plat::media::BlockBuffer::fromBytes(std::move(sample));
      ASSERT_TRUE(block);
      auto s = plat::media::SampleBuffer::createReadyWithDataBuffer(block.buffer, format, {});
      ASSERT_TRUE(s);
      // Set by the handler, since a good status alone does not prove that a picture came out. The
      // check after decode() expects the handler to have run by the time the call returns.
      bool pictured = false;
      const auto status = session->decode(*s.sample, 0, [&](plat::Status st, plat::media::PixelBufferRef image) {
        EXPECT_EQ(st, plat::kStatusOK);
        if (image) {
          pictured = true;
          EXPECT_EQ(image->width(), 128u);
          EXPECT_EQ(image->height(), 40u);
        }
      });
      EXPECT_EQ(status, plat::kStatusOK);
      EXPECT_TRUE(pictured) << "message " << header->seq;
    }
  }
}

}  // namespace
}  // namespace pelio
