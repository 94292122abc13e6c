// The capture service's test controls, each against a running stream.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/capture/capture_error.h"
#include "platform/capture/capture_stream.h"
#include "platform/capture/recorder.h"
#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/desktop/config_transaction.h"
#include "platform/desktop/displays.h"
#include "tests/platform/capture/capture_test_support.h"
#include "tests/support/test_env.h"

namespace plat::cap {
namespace {

using namespace std::chrono_literals;

// Starts streams without waiting, unlike startStream, so a test can watch a completion that fails,
// comes late or stays away.
class StreamKnobsTest : public test::CaptureTest {
 protected:
  // A stream with a collector, started without waiting for the completion.
  std::shared_ptr<CaptureStream> begin(const StreamConfiguration& c, test::Collector& collector,
                                       test::Completion& started,
                                       std::shared_ptr<StreamDelegate> delegate = nullptr) {
    auto stream = std::make_shared<CaptureStream>(ContentFilter(shareable()), c, delegate);
    EXPECT_FALSE(stream->addOutput(OutputType::screen, collector.handler(), collector.queue()));
    stream->startCapture(started.handler());
    return stream;
  }
};

// Counts the samples with the given status from index from on; a from at or past the end gives 0.
size_t countStatus(const std::vector<test::SeenSample>& all, int64_t status, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < all.size(); ++i) n += all[i].status == status ? 1 : 0;
  return n;
}

TEST_F(StreamKnobsTest, StartFaults) {
  {
    // The count of 1 uses the knob up with one start, so the blocks below begin clean. It has to
    // be set before begin(), which starts the capture.
    knob::set("cap.start", "error:the start went wrong", 1);
    test::Collector collector;
    test::Completion started;
    auto stream = begin(config(), collector, started);
    ASSERT_TRUE(started.wait());
    ASSERT_TRUE(started.error());
    EXPECT_EQ(started.error()->text, "the start went wrong");
    // The knob gave a text but no code, so the error carries -3802 and the stream error domain.
    EXPECT_EQ(started.error()->description(),
              "Error Domain=" + std::string(kErrorDomain) + " Code=-3802 \"the start went wrong\"");
  }
  {
    knob::set("cap.start", "never", 1);
    test::Collector collector;
    test::Completion started;
    auto stream = begin(config(), collector, started);
    // The short wait is meant to run out, and no sample may have come in that time either.
    EXPECT_FALSE(started.wait(0.2));
    EXPECT_EQ(collector.count(), 0u);
  }
  {
    knob::set("cap.start", "late:150", 1);
    test::Collector collector;
    test::Completion started;
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = begin(config(), collector, started);
    // 100 ms is inside the 150 ms delay, so neither a completion nor a sample may be there yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(started.done());
    EXPECT_EQ(collector.count(), 0u);
    ASSERT_TRUE(started.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    EXPECT_FALSE(started.error());
    EXPECT_TRUE(collector.waitForCount(1));
  }
}

TEST_F(StreamKnobsTest, FramesFirstDeliversBeforeTheCompletionEvenWithoutOne) {
  {
    knob::set("cap.start.framesFirst", "1", 1);
    test::Collector collector;
    test::Completion started;
    std::atomic<bool> completedBeforeFirst{false};
    bool first = true;
    // Looks at the completion once, at the first sample; later samples say nothing about which
    // came first.
    collector.onSample([&](const media::SampleBufferRef&) {
      if (first) completedBeforeFirst = started.done();
      first = false;
    });
    auto stream = begin(config(), collector, started);
    ASSERT_TRUE(started.wait());
    EXPECT_FALSE(completedBeforeFirst.load());
    EXPECT_GE(collector.count(), 1u);
  }
  {
    knob::set("cap.start", "never", 1);
    // Both knobs work together: the completion is withheld, yet complete frames still arrive.
    knob::set("cap.start.framesFirst", "1", 1);
    test::Collector collector;
    test::Completion started;
    auto stream = begin(config(), collector, started);
    EXPECT_TRUE(collector.waitForComplete(1));
    EXPECT_FALSE(started.done());
  }
}

TEST_F(StreamKnobsTest, RefusedDepthsFailWithPrintedAndLocalizedTexts) {
  knob::set("cap.start.refuseDepths", "3,4");
  // 3 and 4 are on the refused list, and 5 shows that other depths still start. The knob has no
  // use count, so it stays in force for all three starts.
  for (int64_t depth : {3, 4, 5}) {
    StreamConfiguration c = config();
    c.queueDepth = depth;
    test::Collector collector;
    test::Completion started;
    auto stream = begin(c, collector, started);
    ASSERT_TRUE(started.wait());
    if (depth < 5) {
      ASSERT_TRUE(started.error()) << depth;
      // The localized text names the depth, while the code is looked for in the printed
      // description.
      EXPECT_EQ(started.error()->localized(),
                "the stream could not start with a queue depth of " + std::to_string(depth));
      EXPECT_NE(started.error()->description().find("Code=-3802"), std::string::npos);
    } else {
      EXPECT_FALSE(started.error());
    }
  }
}

TEST_F(StreamKnobsTest, FirstFrameNoneGivesIdleSamplesOnly) {
  knob::set("cap.firstFrame", "none", 1);
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(8));
  EXPECT_EQ(countStatus(collector.samples(), 0), 0u);
  // Compared with the whole number of samples, so a blank sample or one without a status would
  // fail too, not just a complete one.
  EXPECT_EQ(countStatus(collector.samples(), 1), collector.samples().size());
}

TEST_F(StreamKnobsTest, StopFaults) {
  test::Collector collector;
  auto stream = startStream(config(), collector);
  knob::set("cap.stop", "error", 1);
  test::Completion failed;
  stream->stopCapture(failed.handler());
  ASSERT_TRUE(failed.wait());
  ASSERT_TRUE(failed.error());
  // A failed stop leaves the stream running, which is why the same stream can be stopped again
  // below.
  EXPECT_EQ(stream->state(), StreamState::running);

  knob::set("cap.stop", "never", 1);
  test::Completion lost;
  stream->stopCapture(lost.handler());
  // Here the completion is withheld and the stream goes on running, so the caller learns nothing
  // about the outcome.
  EXPECT_FALSE(lost.wait(0.15));
  EXPECT_EQ(stream->state(), StreamState::running);

  knob::set("cap.stop", "delay:120", 1);
  test::Completion slow;
  const auto t0 = std::chrono::steady_clock::now();
  stream->stopCapture(slow.handler());
  ASSERT_TRUE(slow.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 110ms);
  EXPECT_FALSE(slow.error());
  EXPECT_EQ(stream->state(), StreamState::stopped);
  // The record is looked up by stream id and still lists the earlier failure after the later stop
  // has succeeded. The knob gave no text, so a default one appears.
  auto record = recorder().stream(stream->id());
  EXPECT_TRUE(record->called("stop failed: injected stop failure"));
}

TEST_F(StreamKnobsTest, UpdateRefilterAndAddOutputFaults) {
  test::Collector collector;
  auto stream = startStream(config(), collector);
  // Kept to show that a refused update changes nothing: the new interval of 1/30 s must not show
  // up in the configuration.
  const StreamConfiguration before = stream->configuration();
  StreamConfiguration c = config();
  c.minimumFrameInterval = clock::TimeValue::make(1, 30);
  knob::set("cap.update", "error", 1);
  test::Completion update;
  stream->updateConfiguration(c, update.handler());
  ASSERT_TRUE(update.wait());
  EXPECT_TRUE(update.error());
  EXPECT_EQ(stream->configuration(), before);

  knob::set("cap.refilter", "error", 1);
  test::Completion refilter;
  stream->updateContentFilter(ContentFilter(shareable()), refilter.handler());
  ASSERT_TRUE(refilter.wait());
  EXPECT_TRUE(refilter.error());

  knob::set("cap.addOutput", "fail", 1);
  // A second stream that is not started, because the fault concerns adding an output and the first
  // one already has its own.
  CaptureStream other(ContentFilter(shareable()), config());
  auto error = other.addOutput(OutputType::screen, collector.handler(), collector.queue());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrAddOutput);
}

TEST_F(StreamKnobsTest, StopWithErrorAimsAtStreamsAndCounts) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  // The trigger counts frames with content; on a still display the samples after the first would
  // be idle.
  test::Animator animator(window);
  auto oldDelegate = std::make_shared<test::RecordingDelegate>();
  auto newDelegate = std::make_shared<test::RecordingDelegate>();
  test::Collector oldSamples, newSamples;
  auto older = startStream(config(), oldSamples, oldDelegate);
  auto newer = startStream(config(), newSamples, newDelegate);
  // "@latest" aims at the stream started last, so newer fails after three frames while older must
  // go on undisturbed.
  knob::set("cap.stopWithError", "afterFrames:3@latest", 1);
  ASSERT_TRUE(newDelegate->waitForStop());
  EXPECT_EQ(newDelegate->error()->code, kErrSystemStoppedStream);
  EXPECT_GE(countStatus(newSamples.samples(), 0), 3u);
  EXPECT_FALSE(oldDelegate->error());
  EXPECT_EQ(older->state(), StreamState::running);

  // Here the target is given by id, and the trigger is a time of 50 ms instead of a number of
  // frames.
  knob::set("cap.stopWithError", "after:50@" + std::to_string(older->id()), 1);
  ASSERT_TRUE(oldDelegate->waitForStop());
  EXPECT_EQ(older->state(), StreamState::failed);
  // The single use is spent, so the knob is gone.
  EXPECT_FALSE(knob::peek("cap.stopWithError"));
}

// Complete samples of neighbouring refreshes: none while a stream is at half
// rate. (A busy test machine may drop samples in between; those are no pairs.)
size_t completePairs(const std::vector<test::SeenSample>& all, size_t from = 0) {
  return test::neighbouringCompletePairs(all, from);
}

TEST_F(StreamKnobsTest, HalfRateAlternatesUntilTheUpdateCures) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  // The value names the cure that ends the half rate; the knob is set before the start so that the
  // stream begins with the fault.
  knob::set("cap.halfRate", "update");
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(20));
  auto sick = collector.samples();
  EXPECT_EQ(completePairs(sick), 0u);
  // Without this, a stream that delivered no complete frames at all would also show zero pairs.
  EXPECT_GE(countStatus(sick, 0), 4u);

  // Any configuration update cures "update", even one that changes nothing.
  test::Completion cured;
  stream->updateConfiguration(stream->configuration(), cured.handler());
  ASSERT_TRUE(cured.wait());
  const size_t from = collector.count();
  // Starts one sample after from, since a sample from before the cure may still have been on its
  // way when the count was read.
  EXPECT_TRUE(collector.waitFor([&](const auto& all) { return completePairs(all, from + 1) >= 3; }));
}

TEST_F(StreamKnobsTest, HalfRateCuresOfTheOtherKinds) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  // For a knob value, an action that must leave the stream at half rate and one that must bring
  // back the full rate.
  struct Case {
    const char* knob;
    std::function<void(CaptureStream&)> wrongCure, cure;
  };
  // Applies the present configuration again, with another interval if one is given, and waits for
  // the completion so that the change is in place before samples are counted.
  auto update = [](CaptureStream& s, std::optional<clock::TimeValue> interval) {
    StreamConfiguration c = s.configuration();
    if (interval) c.minimumFrameInterval = *interval;
    test::Completion done;
    s.updateConfiguration(c, done.handler());
    done.wait();
  };
  const clock::TimeValue zero = clock::TimeValue::make(0, 1);
  // An interval of 1 ns is far below the refresh period, so it limits nothing by itself; what
  // matters is that the setting differs from zero.
  const clock::TimeValue nudged = clock::TimeValue::make(1, clock::kNanosecondTimescale);
  const Case cases[] = {
      {"nudge", [&](auto& s) { update(s, std::nullopt); }, [&](auto& s) { update(s, nudged); }},
      {"mfi-toggle", [&](auto& s) { update(s, std::nullopt); },
       [&](auto& s) {
         // The toggle takes two completed updates, to 1/60 s and back to zero, which leaves the
         // configuration as it was.
         update(s, clock::TimeValue::make(1, 60));
         update(s, zero);
       }},
      {"reassert", [&](auto& s) { update(s, std::nullopt); },
       [&](auto&) {
         // The display's current mode set again through a completed configuration.
         auto begun = desk::beginConfig();
         ASSERT_TRUE(begun.cfg);
         // The mode set is the one already in use, so the act of setting it is the cure and not a
         // different mode.
         ASSERT_EQ(desk::configureMode(*begun.cfg, display(), *desk::currentMode(display())), kStatusOK);
         ASSERT_EQ(desk::completeConfig(*begun.cfg, desk::ConfigScope::appOnly), kStatusOK);
       }},
      {"refilter", [&](auto& s) { update(s, std::nullopt); },
       [&](auto& s) {
         test::Completion done;
         s.updateContentFilter(ContentFilter(shareable()), done.handler());
         done.wait();
       }},
  };
  for (const auto& tc : cases) {
    knob::set("cap.halfRate", tc.knob);
    test::Collector collector;
    auto stream = startStream(config(), collector);
    ASSERT_TRUE(collector.waitForCount(8)) << tc.knob;
    tc.wrongCure(*stream);
    // Counted after the wrong cure has completed, so the 12 samples that follow all come from the
    // stream in its supposedly unchanged state.
    size_t from = collector.count();
    ASSERT_TRUE(collector.waitForCount(from + 12)) << tc.knob;
    EXPECT_EQ(completePairs(collector.samples(), from), 0u) << tc.knob << ": cured by the wrong cure";
    tc.cure(*stream);
    from = collector.count();
    EXPECT_TRUE(collector.waitFor([&](const auto& all) { return completePairs(all, from + 1) >= 3; })) << tc.knob;
    stopStream(*stream);
    // The knob was set without a use count, so it is cleared before the next round.
    knob::clear("cap.halfRate");
  }
}

TEST_F(StreamKnobsTest, HalfRateRestartCureSparesTheNewStreamAfterItsHandover) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  knob::set("cap.halfRate", "restart:100");
  test::Collector oldSamples;
  auto older = startStream(config(), oldSamples);
  ASSERT_TRUE(oldSamples.waitForCount(12));
  test::Collector newSamples;
  // Taken before the new stream starts, so the time of the start is part of the measured handover.
  const uint64_t t0 = clock::now();
  // The older stream is left running: starting a second one is the restart that this cure looks
  // for.
  auto newer = startStream(config(), newSamples);
  ASSERT_TRUE(newSamples.waitFor([](const auto& all) { return completePairs(all) >= 3; }));
  uint64_t firstComplete = 0;
  for (const auto& s : newSamples.samples()) {
    if (s.status == 0) {
      firstComplete = s.displayTime;
      break;
    }
  }
  // The handover is set to 100 ms, and the limit of 95 ms leaves some tolerance. Complete frames
  // of the new stream must not be shown before it is over.
  EXPECT_GE(clock::ticksToNs(firstComplete) - clock::ticksToNs(t0), 95'000'000u);
  // The old stream is still at half rate.
  EXPECT_EQ(completePairs(oldSamples.samples()), 0u);
}

TEST_F(StreamKnobsTest, RateStallAndLag) {
  test::Collector collector;
  knob::set("cap.rate", "fps:30");
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(6));
  auto all = collector.samples();
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i].displayTime - all[i - 1].displayTime, clock::nsToTicks(33'333'333 - 500'000));

  // Set while the stream is running, so the knob has to take effect without a restart.
  knob::set("cap.rate", "stall");
  std::this_thread::sleep_for(20ms);
  // Read after a 20 ms pause so that samples already on their way are in. The count must then
  // stand still for 80 ms, where 30 frames per second would have brought two or more.
  const size_t stalled = collector.count();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(collector.count(), stalled);
  knob::clear("cap.rate");

  knob::set("cap.lagMs", "20");
  // Skips one sample that may have been sent before the lag took effect.
  const size_t from = collector.count() + 1;
  ASSERT_TRUE(collector.waitForCount(from + 4));
  auto lagged = collector.samples();
  for (size_t i = from; i < lagged.size(); ++i) {
    // Arrival is compared with the sample's own display time, so the lag delays the delivery and
    // leaves the time stamp as it was. 19 ms leaves 1 ms of tolerance.
    EXPECT_GE(clock::ticksToNs(lagged[i].arrivalTicks) - clock::ticksToNs(lagged[i].displayTime), 19'000'000u);
  }
}

TEST_F(StreamKnobsTest, ScriptedSamplesReplaceComposition) {
  // Longer than a knob value may be: the script comes from a file.
  const auto dir = pelio::test::makeTempDir("script");
  std::ofstream(dir / "script.json") << R"([
      {"status": 0, "dirtyRects": [[1, 2, 3, 4]]},
      {"status": 1},
      {"status": "zero", "image": "wrongSize"},
      {"status": null, "attachments": "dict"},
      {"attachments": "absent"},
      {"status": 0, "output": "audio"},
      {"status": 0, "image": "wrongFormat", "dirtyRects": "notArray"}])";
  knob::set("cap.script", "@" + (dir / "script.json").string(), 1);
  test::Collector collector;
  StreamConfiguration c = config();
  c.queueDepth = 8;  // room for a slow test machine: no scripted sample may be dropped
  auto stream = startStream(c, collector);
  ASSERT_TRUE(collector.waitForCount(7));
  std::this_thread::sleep_for(50ms);
  auto s = collector.samples();
  ASSERT_EQ(s.size(), 7u);  // the script ends, nothing follows
  EXPECT_EQ(s[0].status, 0);
  ASSERT_EQ(s[0].dirty.size(), 1u);
  EXPECT_EQ(s[0].dirty[0], (desk::RectPx{1, 2, 3, 4}));
  EXPECT_EQ(s[0].imageWidth, 128u);
  EXPECT_EQ(s[1].status, 1);
  EXPECT_EQ(s[1].image, nullptr);
  EXPECT_FALSE(s[2].status);  // a string is no integer
  // The wrong size is 64 wide, half of the 128 that was configured.
  EXPECT_EQ(s[2].imageWidth, 64u);
  EXPECT_FALSE(s[3].status);
  // Attachments given as a dict still carry a display time, although the null status is missing.
  EXPECT_NE(s[3].displayTime, 0u);
  EXPECT_FALSE(s[4].status);
  // Without attachments there is no place for a display time, and the collector shows 0.
  EXPECT_EQ(s[4].displayTime, 0u);
  EXPECT_EQ(s[5].type, OutputType::audio);
  // The stream was set up for BGRA, so a 420v picture is the wrong format here.
  EXPECT_EQ(s[6].imageFormat, kFormat420v);
  // Dirty rectangles that are not an array are reported as none instead of being read as a list.
  EXPECT_FALSE(s[6].hasDirty);
}

}  // namespace
}  // namespace plat::cap
