// Life of a stream: start, stop, update, refilter, stopping by itself and
// release, and which threads the client hears on.
#include "platform/capture/capture_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/capture/capture_error.h"
#include "platform/capture/recorder.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/permission.h"
#include "tests/platform/capture/capture_test_support.h"

namespace plat::cap {
namespace {

using namespace std::chrono_literals;

// Runs real streams against the private display that the base fixture adds for each test, and
// checks what the client hears, on which queue and when it falls silent. A Collector records
// samples on its own queue, while each start, stop or update gets its own Completion to wait for,
// because a Completion stays done once it has run. Stops that the client did not ask for are
// observed through a RecordingDelegate. Tests may remove the display or revoke the capture
// permission, since TearDown grants the permission again.
class CaptureStreamTest : public test::CaptureTest {};

TEST_F(CaptureStreamTest, CompletionsRunOnTheFrameworkQueueAndNothingFollowsTheStop) {
  test::Collector collector;
  auto stream = std::make_shared<CaptureStream>(ContentFilter(shareable()), config());
  // addOutput returns an optional error, so an empty result means the output was accepted. The
  // same reading holds for the completions' error() below.
  ASSERT_FALSE(stream->addOutput(OutputType::screen, collector.handler(), collector.queue()));
  test::Completion started;
  stream->startCapture(started.handler());
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(started.error());
  EXPECT_EQ(started.label(), "capture.fw");
  EXPECT_EQ(stream->state(), StreamState::running);
  ASSERT_TRUE(collector.waitForCount(3));
  for (const auto& s : collector.samples()) {
    EXPECT_TRUE(s.onSampleQueue);
    EXPECT_EQ(s.queueLabel, "test.samples");
    EXPECT_EQ(s.streamID, stream->id());
  }

  // Only the frame interval changes, to 1/60 s, which is two refreshes of the 120 Hz display. The
  // same c is compared later with the stream's configuration and with the last one in the
  // recorder.
  test::Completion updated;
  StreamConfiguration c = config();
  c.minimumFrameInterval = clock::TimeValue::make(1, 60);
  stream->updateConfiguration(c, updated.handler());
  ASSERT_TRUE(updated.wait());
  EXPECT_FALSE(updated.error());
  EXPECT_EQ(updated.label(), "capture.fw");
  EXPECT_EQ(stream->configuration(), c);

  test::Completion refiltered;
  stream->updateContentFilter(ContentFilter(shareable()), refiltered.handler());
  ASSERT_TRUE(refiltered.wait());
  EXPECT_EQ(refiltered.label(), "capture.fw");

  // Stopped from the sample queue itself, as a client's handler may do.
  test::Completion stopped;
  // A stopCapture that blocked until the sample queue was idle would never return here, because
  // this block is itself running on that queue.
  collector.queue().async([&] { stream->stopCapture(stopped.handler()); });
  ASSERT_TRUE(stopped.wait());
  EXPECT_FALSE(stopped.error());
  EXPECT_EQ(stopped.label(), "capture.fw");
  EXPECT_EQ(stream->state(), StreamState::stopped);
  // 60 ms covers about seven refreshes at 120 Hz, long enough for a stream that still delivered to
  // raise the count.
  const size_t seen = collector.count();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(collector.count(), seen);

  auto record = recorder().stream(stream->id());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->called("startCapture"));
  EXPECT_TRUE(record->called("start completed"));
  EXPECT_TRUE(record->called("stopCapture"));
  EXPECT_TRUE(record->called("stopped"));
  // One entry for the configuration the stream started with and one for the update; the update has
  // to be the last.
  ASSERT_GE(record->configurations.size(), 2u);
  EXPECT_EQ(record->configurations.back().config, c);
  EXPECT_EQ(record->state, StreamState::stopped);
}

// The compose thread may be inside a frame when the stop comes; the sample
// it posts then must not reach the client, even when it waits behind other
// work on the sample queue until after the stop's completion has run.
TEST_F(CaptureStreamTest, NoSampleArrivesAfterTheStopCompletedAcrossManyCycles) {
  // A fast display whose whole picture changes at every refresh keeps the
  // compose thread inside a frame for much of each refresh, so many of the
  // stops find it there (about a third here in an optimised build, all of
  // them under the sanitizers).
  desk::admin::DisplaySpec spec;
  spec.name = "Busy";
  desk::Mode mode;
  mode.pointWidth = 640;
  mode.pointHeight = 360;
  mode.pixelWidth = 640;
  mode.pixelHeight = 360;
  mode.refreshHz = 240;
  spec.modes = {mode};
  const desk::DisplayId busy = desk::admin::addDisplay(spec);
  ASSERT_NE(busy, 0u);
  // The window takes the display's own bounds, so a commit of its whole surface dirties the whole
  // picture.
  const auto window = desk::admin::addWindow(4242, "capture-test", busy, desk::bounds(busy), 0, 1.0, true,
                                             0xFF0000FFu);
  ASSERT_NE(window, 0u);
  // Commits about every 1 ms against a refresh of about 4.2 ms (240 Hz), so there should be new
  // content at nearly every refresh.
  test::Animator animator(window, 1, true);
  Error error;
  // Queried after addDisplay, because the lookup below has to find the new display in it.
  auto content = currentShareableContent(false, true, &error);
  ASSERT_TRUE(content) << error.description();
  auto display = content->display(busy);
  ASSERT_TRUE(display);
  StreamConfiguration c = config(kFormat420v);
  c.width = 640;
  c.height = 360;
  test::Collector collector;
  // Shared with the stop's completion, which may outlive a failed wait.
  auto stopCompleted = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> late{0};
  // Runs on the sample queue for every delivery. The acquire load pairs with the release store in
  // the stop's completion, so a sample that runs after that completion sees the flag set and is
  // counted as late.
  collector.onSample([&](const media::SampleBufferRef&) {
    if (stopCompleted->load(std::memory_order_acquire)) late.fetch_add(1, std::memory_order_relaxed);
  });
  // Declared after the collector, the flag and the counter, so it is destroyed before them; the
  // handler it calls refers to all three.
  auto stream = std::make_shared<CaptureStream>(ContentFilter(*display), c);
  ASSERT_FALSE(stream->addOutput(OutputType::screen, collector.handler(), collector.queue()));
  constexpr int kCycles = 100;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // The previous cycle ended by draining the sample queue, so its late samples were counted
    // before the flag is cleared for this one.
    stopCompleted->store(false, std::memory_order_release);
    test::Completion started;
    stream->startCapture(started.handler());
    ASSERT_TRUE(started.wait()) << cycle;
    ASSERT_FALSE(started.error()) << cycle;
    // The collector keeps its samples across cycles, so the target is relative: one more than it
    // holds now. The stop then meets a stream that is really delivering.
    ASSERT_TRUE(collector.waitForCount(collector.count() + 1)) << cycle;
    // An unrelated block holds the sample queue until the stop has completed
    // (bounded, in case it never does), so whatever the compose thread posts
    // around the stop runs after the completion, however slow the build.
    test::Completion stopped;
    // The copy shares its state with `stopped`, so the block has something valid to wait on even
    // if the test returns early. The lambda is mutable because wait() is not const.
    collector.queue().async([stopped]() mutable { stopped.wait(); });
    // The flag must be set before done() runs. done() lets the waiting block go and so frees the
    // sample queue; in the other order a late sample could run before the flag was set and be
    // missed.
    stream->stopCapture([stopCompleted, done = stopped.handler()](std::optional<Error> error) {
      stopCompleted->store(true, std::memory_order_release);
      done(std::move(error));
    });
    ASSERT_TRUE(stopped.wait()) << cycle;
    ASSERT_FALSE(stopped.error()) << cycle;
    // The queue is serial, so once this last block has run, whatever was posted before it has run
    // too and late samples are already counted.
    test::Completion drained;
    collector.queue().async([done = drained.handler()] { done(std::nullopt); });
    ASSERT_TRUE(drained.wait()) << cycle;
  }
  EXPECT_EQ(late.load(), 0) << "samples delivered after their stop completed, in " << kCycles << " cycles";
}

// A second start while running and a second stop after a finished one both answer through their
// completion with a state error. Neither spoils the stream: the same object then starts again.
TEST_F(CaptureStreamTest, AStoppedStreamStartsAgainAndDoubleCallsAreRefused) {
  test::Collector collector;
  auto stream = startStream(config(), collector);
  test::Completion again;
  stream->startCapture(again.handler());
  ASSERT_TRUE(again.wait());
  ASSERT_TRUE(again.error());
  EXPECT_EQ(again.error()->code, kErrAttemptToStartStreamState);
  stopStream(*stream);
  test::Completion secondStop;
  stream->stopCapture(secondStop.handler());
  ASSERT_TRUE(secondStop.wait());
  ASSERT_TRUE(secondStop.error());
  EXPECT_EQ(secondStop.error()->code, kErrAttemptToStopStreamState);

  // Samples from the first run are still in the collector, so waiting for a plain count of 2 could
  // pass without the restart delivering anything.
  const size_t before = collector.count();
  test::Completion restarted;
  stream->startCapture(restarted.handler());
  ASSERT_TRUE(restarted.wait());
  EXPECT_FALSE(restarted.error());
  EXPECT_TRUE(collector.waitForCount(before + 2));
}

TEST_F(CaptureStreamTest, StartRefusesWhatCannotBeCaptured) {
  // Each case changes one field of an otherwise valid configuration or display, so the expected
  // code points to that field.
  struct Case {
    const char* name;
    std::function<void(StreamConfiguration&, ShareableDisplay&)> change;
    int64_t code;
  };
  const Case cases[] = {
      {"unsupported format", [](auto& c, auto&) { c.pixelFormat = media::kPixelFormat444v; }, kErrInvalidParameter},
      {"depth 0", [](auto& c, auto&) { c.queueDepth = 0; }, kErrInvalidParameter},
      {"unknown display", [](auto&, auto& d) { d.displayID = 987654; }, kErrNoDisplay},
  };
  for (const auto& tc : cases) {
    StreamConfiguration c = config();
    ShareableDisplay d = shareable();
    // Edits this round's own copies before the stream is built from them, so no case affects the
    // next.
    tc.change(c, d);
    CaptureStream stream(ContentFilter(d), c);
    test::Completion started;
    stream.startCapture(started.handler());
    ASSERT_TRUE(started.wait()) << tc.name;
    ASSERT_TRUE(started.error()) << tc.name;
    EXPECT_EQ(started.error()->code, tc.code) << tc.name;
    EXPECT_NE(stream.state(), StreamState::running) << tc.name;
  }
  // Fetched while capture is still permitted, so the refusal checked below is the one from
  // startCapture.
  const ShareableDisplay d = shareable();
  desk::setCapturePermitted(false);
  CaptureStream stream{ContentFilter(d), config()};
  test::Completion started;
  stream.startCapture(started.handler());
  ASSERT_TRUE(started.wait());
  ASSERT_TRUE(started.error());
  EXPECT_EQ(started.error()->code, kErrUserDeclined);
  EXPECT_EQ(started.error()->text, kTextNotPermitted);
}

// A stream that stops by itself has no completion to answer, so the error goes to the delegate, on
// the same framework queue as completions, and the state becomes failed instead of stopped.
TEST_F(CaptureStreamTest, DisplayRemovalStopsTheStreamWithAnError) {
  test::Collector collector;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto stream = startStream(config(), collector, delegate);
  ASSERT_TRUE(collector.waitForCount(2));
  ASSERT_TRUE(desk::admin::removeDisplay(display()));
  ASSERT_TRUE(delegate->waitForStop());
  EXPECT_EQ(delegate->error()->code, kErrNoDisplay);
  EXPECT_EQ(delegate->error()->text, kTextDisplayRemoved);
  EXPECT_EQ(delegate->label(), "capture.fw");
  EXPECT_EQ(delegate->streamID(), stream->id());
  EXPECT_EQ(stream->state(), StreamState::failed);
  const size_t seen = collector.count();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(collector.count(), seen);
  // The delegate went before anything else: nothing is delivered after it.
  test::Completion stop;
  // A failed stream has nothing left to stop, so this is refused with the same code as a second
  // stop.
  stream->stopCapture(stop.handler());
  ASSERT_TRUE(stop.wait());
  EXPECT_EQ(stop.error()->code, kErrAttemptToStopStreamState);
}

TEST_F(CaptureStreamTest, RevokedPermissionStopsTheStreamWithAnError) {
  test::Collector collector;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto stream = startStream(config(), collector, delegate);
  // One sample proves that capture was under way, which separates this case from a start refused
  // for lack of permission.
  ASSERT_TRUE(collector.waitForCount(1));
  desk::setCapturePermitted(false);
  ASSERT_TRUE(delegate->waitForStop());
  desk::setCapturePermitted(true);
  EXPECT_EQ(delegate->error()->code, kErrUserDeclined);
}

TEST_F(CaptureStreamTest, AGoneDelegateIsNotCalled) {
  test::Collector collector;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto stream = startStream(config(), collector, delegate);
  // The test gives up its own reference; the stream must still reach the failed state with no
  // delegate to tell.
  delegate.reset();
  ASSERT_TRUE(desk::admin::removeDisplay(display()));
  // With no delegate to signal the stop, the state is polled: up to 100 rounds of 10 ms, about one
  // second.
  for (int i = 0; i < 100 && stream->state() != StreamState::failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stream->state(), StreamState::failed);
}

TEST_F(CaptureStreamTest, ReleasingARunningStreamStopsItSilently) {
  test::Collector collector;
  // A slow client: the destructor must wait for the handler it is in.
  collector.onSample([](const media::SampleBufferRef&) { std::this_thread::sleep_for(5ms); });
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto stream = startStream(config(), collector, delegate);
  // Saved now, because the recorder is asked about the stream after it has been released.
  const uint64_t id = stream->id();
  ASSERT_TRUE(collector.waitForCount(3));
  stream.reset();
  // The collector records a sample only after the 5 ms callback returns, so a handler that was
  // already running may still add one after this count is read.
  const size_t seen = collector.count();
  std::this_thread::sleep_for(80ms);
  EXPECT_LE(collector.count(), seen + 1);  // at most the handler that was running
  const size_t settled = collector.count();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(collector.count(), settled);
  // Releasing is the client's own act, so the delegate must not hear of it as an error.
  EXPECT_FALSE(delegate->error());
  auto record = recorder().stream(id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->called("released while running"));
  EXPECT_TRUE(record->released);
}

TEST_F(CaptureStreamTest, ReleasingFromInsideItsOwnHandlerDoesNotDeadlock) {
  test::Collector collector;
  std::shared_ptr<CaptureStream> stream;
  std::mutex mutex;
  collector.onSample([&](const media::SampleBufferRef&) {
    // Declared before the lock so that it is destroyed after it. The stream is then released with
    // the mutex free, still inside the stream's own handler.
    std::shared_ptr<CaptureStream> last;
    std::lock_guard lock(mutex);
    last = std::move(stream);
  });
  {
    // Held until the assignment is done. A sample that arrives while startStream is still waiting
    // blocks in the handler, and so finds the stream set instead of null.
    std::lock_guard lock(mutex);
    stream = startStream(config(), collector);
  }
  // A sample is recorded only after the callback has returned, so seeing one means the release
  // inside it returned as well. A deadlock there would show up as a timeout here.
  ASSERT_TRUE(collector.waitFor([](const auto& s) { return !s.empty(); }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(stream);
}

TEST_F(CaptureStreamTest, AddOutputAcceptsHandlersAndRefusesEmptyOnes) {
  CaptureStream stream(ContentFilter(shareable()), config());
  test::Collector collector;
  EXPECT_FALSE(stream.addOutput(OutputType::screen, collector.handler(), collector.queue()));
  auto error = stream.addOutput(OutputType::screen, nullptr, collector.queue());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrAddOutput);
  // The handler is valid this time, so the refusal must come from the default-constructed queue.
  EXPECT_TRUE(stream.addOutput(OutputType::screen, collector.handler(), rt::Queue()));
}

}  // namespace
}  // namespace plat::cap
