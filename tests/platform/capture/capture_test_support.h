#pragma once

// A private desktop display and the observers the capture tests share: a
// sample collector on its own serial queue and a recording delegate.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/capture/shareable_content.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/runtime/serial_queue.h"

namespace plat::cap::test {

// What a test keeps of one sample (the sample itself only when asked).
struct SeenSample {
  std::optional<int64_t> status;
  uint64_t displayTime = 0;
  clock::TimeValue pts;
  std::vector<desk::RectPx> dirty;
  bool hasDirty = false;
  std::optional<Rect> contentRect;
  std::optional<double> scaleFactor, contentScale;
  const media::PixelBuffer* image = nullptr;  // identity only
  size_t imageWidth = 0, imageHeight = 0;
  media::FourCC imageFormat = 0;
  OutputType type = OutputType::screen;
  uint64_t streamID = 0;
  bool onSampleQueue = false;
  std::string queueLabel;
  uint64_t arrivalTicks = 0;
};

// Pairs of complete samples at neighbouring refreshes of the 120 Hz test display.
size_t neighbouringCompletePairs(const std::vector<SeenSample>& all, size_t from = 0);

class Collector {
 public:
  explicit Collector(std::string label = "test.samples") : queue_(rt::SerialQueue(std::move(label))) {}

  const rt::Queue& queue() const { return queue_; }
  // The handler to give addOutput.
  SampleHandler handler();
  // Called on the sample queue with every sample, before it is recorded.
  void onSample(std::function<void(const media::SampleBufferRef&)> fn);
  // Keeps every sample with an image alive (holds their buffers).
  void keepImages(bool keep);
  void dropKeptImages();

  std::vector<SeenSample> samples() const;
  size_t count() const;
  // Waits until pred(samples) holds or the timeout passes.
  bool waitFor(const std::function<bool(const std::vector<SeenSample>&)>& pred, double seconds = 3.0);
  bool waitForCount(size_t n, double seconds = 3.0);
  bool waitForComplete(size_t n, double seconds = 3.0);

 private:
  rt::Queue queue_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenSample> samples_;
  std::vector<media::SampleBufferRef> kept_;
  bool keep_ = false;
  std::function<void(const media::SampleBufferRef&)> onSample_;
};

class RecordingDelegate : public StreamDelegate {
 public:
  void didStopWithError(uint64_t streamID, const Error& error) override;
  std::optional<Error> error() const;
  uint64_t streamID() const;
  std::string label() const;
  bool waitForStop(double seconds = 3.0);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Error> error_;
  uint64_t streamID_ = 0;
  std::string label_;
};

// A completion that can be waited for. Its state is shared with the handler,
// which may run after the test stopped waiting.
class Completion {
 public:
  CompletionHandler handler();
  bool wait(double seconds = 3.0);
  bool done() const;
  std::optional<Error> error() const;
  std::string label() const;  // the queue it ran on

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<Error> error;
    std::string label;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A test with its own display: 64 × 40 pt at 128 × 80 px (2×), 120 Hz,
// wallpaper mid-grey, and nothing on it.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  desk::DisplayId display() const { return display_; }
  ShareableDisplay shareable() const;
  StreamConfiguration config(media::FourCC format = kFormatBGRA) const;
  // A persistent window filled with one colour; bounds relative to the display.
  desk::WindowNumber addWindow(Rect boundsPt, uint32_t fillBGRA, int32_t layer = 0);
  // Fills (x, y, w, h) of the window's surface (px) with one colour and commits that rect.
  void paint(desk::WindowNumber n, desk::RectPx r, uint32_t bgra);
  // A stream with a collector output, started and waited for.
  std::shared_ptr<CaptureStream> startStream(const StreamConfiguration& config, Collector& collector,
                                             std::shared_ptr<RecordingDelegate> delegate = nullptr);
  void stopStream(CaptureStream& stream);
  uint64_t periodTicks() const;

  desk::DisplayId display_ = 0;
};

// A thread that commits a window surface every `everyMs` until stopped:
// content that changes at more than the refresh rate. Each commit marks a
// corner dirty, or the whole surface (the whole picture recomposed).
class Animator {
 public:
  Animator(desk::WindowNumber window, int everyMs = 1, bool wholeSurface = false);
  ~Animator();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace plat::cap::test
