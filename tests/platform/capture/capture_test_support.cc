/*
 * Builds the fixture display and turns the stream's asynchronous callbacks into values that a test
 * can wait for. SetUp adds the display, startStream captures it into a Collector, and the
 * collector's handler reduces each sample to a SeenSample on the sample queue. Collector,
 * RecordingDelegate and Completion share one pattern: the callback stores its data under a mutex
 * and signals a condition variable on which the test waits with a timeout. A Collector must
 * outlive the deliveries to it, since its handler holds a bare pointer; a Completion's handler
 * shares ownership of its state instead.
 */
#include "tests/platform/capture/capture_test_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/capture/frame_info.h"
#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/permission.h"

namespace plat::cap::test {

namespace {
// An absolute time point, so wake-ups that do not satisfy the predicate cannot lengthen the wait.
// Going through microseconds keeps fractions: 0.25 becomes 250,000 µs.
std::chrono::steady_clock::time_point deadline(double seconds) {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
}
}  // namespace

// Counts pairs whose display times are at most one and a half periods apart. At 120 Hz a period is
// about 8.3 ms and the limit 12.5 ms, so neighbours count and a pair with one refresh missing,
// 16.7 ms apart, does not.
size_t neighbouringCompletePairs(const std::vector<SeenSample>& all, size_t from) {
  const uint64_t period = clock::nsToTicks(1'000'000'000 / 120);
  size_t n = 0;
  // `from` is the index of a pair's later sample: with 5, the first pair is samples 4 and 5.
  // Starting at 1 or above keeps i - 1 in range.
  for (size_t i = std::max<size_t>(from, 1); i < all.size(); ++i) {
    // A sample without a status also fails this test, because an empty optional is not equal to 0.
    if (all[i].status != 0 || all[i - 1].status != 0) continue;
    if (all[i].displayTime - all[i - 1].displayTime <= period + period / 2) ++n;
  }
  return n;
}

SampleHandler Collector::handler() {
  return [this](uint64_t streamID, const media::SampleBufferRef& sample, OutputType type) {
    SeenSample s;
    // Taken before the parsing and the onSample callback, so a slow callback does not shift the
    // arrival time of its own sample.
    s.arrivalTicks = clock::now();
    s.type = type;
    s.streamID = streamID;
    s.onSampleQueue = queue_.isCurrent();
    s.queueLabel = rt::currentQueueLabel();
    s.pts = sample->presentationTime();
    // A sample without attachments is still recorded, with its status empty, so it counts as a
    // sample but not as a complete one.
    if (const auto* list = sample->sampleAttachments(); list && !list->empty()) {
      const Dict& info = (*list)[0];
      auto find = [&](std::string_view key) -> const Value* {
        auto it = info.find(key);
        return it == info.end() ? nullptr : &it->second;
      };
      if (const Value* v = find(kFrameStatus)) s.status = v->asInt();
      if (const Value* v = find(kFrameDisplayTime); v && v->asInt()) s.displayTime = uint64_t(*v->asInt());
      if (const Value* v = find(kFrameDirtyRects); v && v->asArray()) {
        // Tells an empty list of dirty rects from a missing one: both leave `dirty` empty, but
        // only the list sets this flag.
        s.hasDirty = true;
        for (const Value& r : *v->asArray()) {
          if (auto rect = rectFromDict(r))
            s.dirty.push_back({int32_t(rect->origin.x), int32_t(rect->origin.y), int32_t(rect->size.width),
                               int32_t(rect->size.height)});
        }
      }
      if (const Value* v = find(kFrameContentRect)) s.contentRect = rectFromDict(*v);
      if (const Value* v = find(kFrameScaleFactor)) s.scaleFactor = v->asDouble();
      if (const Value* v = find(kFrameContentScale)) s.contentScale = v->asDouble();
    }
    if (const auto& image = sample->imageBuffer()) {
      s.image = image.get();
      s.imageWidth = image->width();
      s.imageHeight = image->height();
      s.imageFormat = image->pixelFormat();
    }
    std::function<void(const media::SampleBufferRef&)> fn;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called without it, so the callback may use the collector's own
      // methods, which take this non-recursive mutex.
      fn = onSample_;
    }
    if (fn) fn(sample);
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(s));
    if (keep_ && sample->imageBuffer()) kept_.push_back(sample);
    // Notified under the lock: a waiter may destroy the collector once it sees the sample.
    changed_.notify_all();
  };
}

void Collector::onSample(std::function<void(const media::SampleBufferRef&)> fn) {
  std::lock_guard lock(mutex_);
  onSample_ = std::move(fn);
}

void Collector::keepImages(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

void Collector::dropKeptImages() {
  // Declared before the lock, so the samples are released after the mutex is unlocked and the
  // sample queue is not held up meanwhile.
  std::vector<media::SampleBufferRef> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(kept_);
}

std::vector<SeenSample> Collector::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

size_t Collector::count() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

// The predicate runs with the mutex held, so it must not call count() or samples(). It is checked
// before the first wait, so a condition that already holds returns at once.
bool Collector::waitFor(const std::function<bool(const std::vector<SeenSample>&)>& pred, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline(seconds), [&] { return pred(samples_); });
}

bool Collector::waitForCount(size_t n, double seconds) {
  return waitFor([n](const auto& s) { return s.size() >= n; }, seconds);
}

bool Collector::waitForComplete(size_t n, double seconds) {
  return waitFor(
      [n](const auto& all) {
        size_t c = 0;
        for (const auto& s : all) c += s.status == 0 ? 1 : 0;
        return c >= n;
      },
      seconds);
}

void RecordingDelegate::didStopWithError(uint64_t streamID, const Error& error) {
  // Error, stream ID and label are set under one lock, so a waiter that sees the error also sees
  // the other two.
  std::lock_guard lock(mutex_);
  error_ = error;
  streamID_ = streamID;
  label_ = rt::currentQueueLabel();
  changed_.notify_all();
}

std::optional<Error> RecordingDelegate::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

uint64_t RecordingDelegate::streamID() const {
  std::lock_guard lock(mutex_);
  return streamID_;
}

std::string RecordingDelegate::label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

bool RecordingDelegate::waitForStop(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline(seconds), [&] { return error_.has_value(); });
}

CompletionHandler Completion::handler() {
  return [state = state_](std::optional<Error> error) {
    std::lock_guard lock(state->mutex);
    // Success arrives as an empty error, so a separate flag is needed to tell it from a completion
    // that has not run yet.
    state->done = true;
    state->error = std::move(error);
    state->label = rt::currentQueueLabel();
    state->changed.notify_all();
  };
}

// Nothing resets `done`, so a second wait returns at once. Use a new Completion for each call.
bool Completion::wait(double seconds) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline(seconds), [&] { return state_->done; });
}

bool Completion::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

std::optional<Error> Completion::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

std::string Completion::label() const {
  std::lock_guard lock(state_->mutex);
  return state_->label;
}

void CaptureTest::SetUp() {
  // A fatal failure in SetUp makes the test framework skip the test body, so tests may rely on a
  // valid display_.
  ASSERT_FALSE(desk::openDesktop().has_value());
  knob::clearAll();
  desk::admin::DisplaySpec spec;
  spec.name = "Capture test";
  desk::Mode mode;
  mode.pointWidth = 64;
  mode.pointHeight = 40;
  mode.pixelWidth = 128;
  mode.pixelHeight = 80;
  mode.refreshHz = 120;
  spec.modes = {mode};
  spec.wallpaperBGRA = 0xFF808080u;
  display_ = desk::admin::addDisplay(spec);
  ASSERT_NE(display_, 0u);
}

// Undoes the process-wide settings that a test may have changed; it also runs when the test left
// early on a failed assertion.
void CaptureTest::TearDown() {
  knob::clearAll();
  desk::setCapturePermitted(true);
}

// Queries the desktop afresh on every call. Fatal assertions need a void function, so a failure is
// recorded and a default display is returned.
ShareableDisplay CaptureTest::shareable() const {
  Error error;
  auto content = currentShareableContent(false, true, &error);
  EXPECT_TRUE(content) << error.description();
  auto d = content ? content->display(display_) : std::nullopt;
  EXPECT_TRUE(d);
  return d.value_or(ShareableDisplay{});
}

StreamConfiguration CaptureTest::config(media::FourCC format) const {
  StreamConfiguration c;
  // Equal to the display's pixel size, so one output pixel corresponds to one display pixel.
  c.width = 128;
  c.height = 80;
  c.pixelFormat = format;
  c.queueDepth = 3;
  c.showsCursor = false;
  if (format != kFormatBGRA) c.colorMatrix = std::string(kColorMatrixITU_R_709_2);
  return c;
}

desk::WindowNumber CaptureTest::addWindow(Rect boundsPt, uint32_t fillBGRA, int32_t layer) {
  // Window bounds are in desktop coordinates. With a display origin of (1000, 0), a window asked
  // for at (10, 5) is placed at (1010, 5).
  const Point origin = desk::bounds(display_).origin;
  boundsPt.origin.x += origin.x;
  boundsPt.origin.y += origin.y;
  auto n = desk::admin::addWindow(4242, "capture-test", display_, boundsPt, layer, 1.0, true, fillBGRA);
  EXPECT_NE(n, 0u);
  return n;
}

void CaptureTest::paint(desk::WindowNumber n, desk::RectPx r, uint32_t bgra) {
  auto s = desk::surface(n);
  ASSERT_TRUE(s);
  // Clips at the bottom and right edges only, so r.x and r.y must not be negative.
  for (int32_t y = r.y; y < r.y + r.h && y < int32_t(s->height); ++y) {
    // Rows are stepped by bytesPerRow, which may be larger than width × 4.
    auto* row = reinterpret_cast<uint32_t*>(s->pixels + size_t(y) * s->bytesPerRow);
    for (int32_t x = r.x; x < r.x + r.w && x < int32_t(s->width); ++x) row[x] = bgra;
  }
  desk::RectPx dirty[] = {r};
  ASSERT_TRUE(desk::commit(n, dirty));
}

std::shared_ptr<CaptureStream> CaptureTest::startStream(const StreamConfiguration& config, Collector& collector,
                                                        std::shared_ptr<RecordingDelegate> delegate) {
  auto stream = std::make_shared<CaptureStream>(ContentFilter(shareable()), config, delegate);
  // Added before the start, so that the first samples already have somewhere to go.
  EXPECT_FALSE(stream->addOutput(OutputType::screen, collector.handler(), collector.queue()));
  Completion started;
  stream->startCapture(started.handler());
  EXPECT_TRUE(started.wait());
  EXPECT_FALSE(started.error()) << started.error()->description();
  return stream;
}

void CaptureTest::stopStream(CaptureStream& stream) {
  Completion stopped;
  stream.stopCapture(stopped.handler());
  EXPECT_TRUE(stopped.wait());
}

uint64_t CaptureTest::periodTicks() const {
  auto grid = desk::refreshGrid(display_);
  return grid ? grid->periodTicks : 0;
}

Animator::Animator(desk::WindowNumber window, int everyMs, bool wholeSurface) {
  thread_ = std::thread([this, window, everyMs, wholeSurface] {
    uint32_t colour = 0;
    while (!stop_.load()) {
      // Looked up again in each round, so a round in which the window has no surface is skipped
      // and the thread carries on.
      if (auto s = desk::surface(window)) {
        colour += 0x010203;
        auto* px = reinterpret_cast<uint32_t*>(s->pixels);
        // Only this one pixel changes, from 0xFF010203 to 0xFF020406 and so on. How much is
        // recomposed depends on the dirty rect, not on how much was written.
        px[0] = 0xFF000000u | (colour & 0xFFFFFF);
        desk::RectPx dirty[] = {{0, 0, 2, 2}};
        if (wholeSurface) dirty[0] = {0, 0, int32_t(s->width), int32_t(s->height)};
        desk::commit(window, dirty);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
  });
}

Animator::~Animator() {
  // The loop sees the flag after at most one more round. The join has to follow, because the
  // thread reads stop_ through `this` and destroying a joinable std::thread ends the process.
  stop_ = true;
  thread_.join();
}

}  // namespace plat::cap::test
