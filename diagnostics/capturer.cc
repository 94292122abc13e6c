// The measurement capture's life: creation and settings, the start with
// the display search and the queue depths, the stop, and the stop
// notification.

#include "diagnostics/capturer.h"

#include <cassert>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "agent/time_base.h"
#include "diagnostics/motion_app.h"
#include "platform/capture/shareable_content.h"
#include "platform/runtime/promise.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

namespace cap = plat::cap;

plat::Error pelioError(int64_t code, std::string text) { return {kPelioErrorDomain, code, std::move(text)}; }

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += " | ";
    text += p;
  }
  return text;
}

using ContentAnswer = std::pair<std::optional<cap::ShareableContent>, std::optional<plat::Error>>;

// One content request, answered on the framework's thread. The service may
// hang (a knob makes it); the wait gives up at the capture-start limit.
ContentAnswer askForContent() {
  plat::rt::Promise<ContentAnswer> answer;
  cap::shareableContent(false, true, [answer](std::optional<cap::ShareableContent> content,
                                              std::optional<plat::Error> error) {
    answer.fulfill(ContentAnswer{std::move(content), std::move(error)});
  });
  if (auto got = answer.wait(CaptureStartSettings::seconds())) return std::move(*got);
  return {std::nullopt, pelioError(kCaptureTimedOutCode, "shareable content timed out")};
}

// The outcome of a start or stop request, or nullopt when the service has
// not answered within the capture-start limit. The inner optional is the
// request's error.
using Outcome = std::optional<std::optional<plat::Error>>;

Outcome startAndWait(cap::CaptureStream& stream) {
  plat::rt::Promise<std::optional<plat::Error>> done;
  stream.startCapture([done](std::optional<plat::Error> error) { done.fulfill(std::move(error)); });
  return done.wait(CaptureStartSettings::seconds());
}

Outcome stopAndWait(cap::CaptureStream& stream) {
  plat::rt::Promise<std::optional<plat::Error>> done;
  stream.stopCapture([done](std::optional<plat::Error> error) { done.fulfill(std::move(error)); });
  return done.wait(CaptureStartSettings::seconds());
}

}  // namespace

std::shared_ptr<Capturer> Capturer::create(const CaptureOptions& opts, int64_t cap) {
  return std::make_shared<Capturer>(Key{}, opts, cap);
}

Capturer::Capturer(Key, const CaptureOptions& opts, int64_t cap)
    : opts_(opts), log_(cap), q_(std::string(kCaptureQueueLabel), plat::rt::Qos::userInteractive) {}

void Capturer::setEncoder(std::shared_ptr<Encoder> encoder) {
  assert(settingsOpen());
  encoder_ = std::move(encoder);
}

void Capturer::setOneInFlight(bool on) {
  assert(settingsOpen());
  oneInFlight_ = on;
}

void Capturer::setReadCode(bool on) {
  assert(settingsOpen());
  readCode_ = on;
}

void Capturer::setScaleForCode(double scale) {
  assert(settingsOpen());
  scaleForCode_ = scale;
}

void Capturer::setDump(std::optional<std::filesystem::path> path, int64_t after) {
  assert(settingsOpen());
  dumpPath_ = std::move(path);
  dumpAfter_ = after;
}

std::optional<plat::Error> Capturer::start(uint32_t displayID) {
  assert(!started_.load());
  started_.store(true, std::memory_order_relaxed);
  const int64_t preferred = opts_.queueDepth;
  // The depths run from the preferred one up to the deepest the service
  // takes; from outside that range the loop would try nothing at all.
  if (preferred < cap::kMinQueueDepth || preferred > cap::kMaxQueueDepth)
    return pelioError(kCaptureNoDepthCode, "queue depth " + std::to_string(preferred) + " out of range");

  std::optional<cap::ShareableContent> content;
  for (int attempt = 1; attempt <= kCaptureContentAttempts; ++attempt) {
    ContentAnswer answer = askForContent();
    if (answer.second) return answer.second;
    content = std::move(answer.first);
    if (content && content->display(displayID)) break;
    sleepSeconds(kCaptureContentRetrySeconds);
  }
  std::optional<cap::ShareableDisplay> display = content ? content->display(displayID) : std::nullopt;
  if (!display)
    return pelioError(kCaptureNoDisplayCode,
                      "display " + std::to_string(displayID) + " not in SCShareableContent");
  const cap::ContentFilter filter(*display);

  std::weak_ptr<Capturer> weak = weak_from_this();
  auto handler = [weak](uint64_t streamID, const plat::media::SampleBufferRef& sample, cap::OutputType type) {
    if (auto self = weak.lock()) self->didOutputSample(streamID, sample, type);
  };
  std::vector<std::string> refused;
  for (int64_t depth = preferred; depth <= cap::kMaxQueueDepth; ++depth) {
    std::shared_ptr<cap::StreamDelegate> delegate = shared_from_this();
    auto stream = std::make_shared<cap::CaptureStream>(filter, opts_.configuration(depth), delegate);
    if (auto error = stream->addOutput(cap::OutputType::screen, handler, q_)) return error;
    streamID_.store(stream->id(), std::memory_order_relaxed);
    {
      std::lock_guard g(lock_);
      stream_ = stream;
    }
    Outcome outcome = startAndWait(*stream);
    if (outcome && !*outcome) {
      queueDepthUsed_.store(depth, std::memory_order_relaxed);
      if (!refused.empty()) {
        std::lock_guard g(lock_);
        startError_ = joined(refused);
      }
      pelio::log("SCStream started on display " + std::to_string(displayID) + " depth=" + std::to_string(depth) +
          " fmt=" + opts_.pixelFormat + " cursor=" + (opts_.showsCursor ? "true" : "false"));
      return std::nullopt;
    }
    {
      std::lock_guard g(lock_);
      stream_.reset();
    }
    if (!outcome) {
      // A start left without an answer may still begin later: dropping the
      // stream stops it silently, so none outlives the refusal.
      pelio::log("startCapture depth " + std::to_string(depth) + " did not answer");
      return pelioError(kCaptureTimedOutCode, "capture start at depth " + std::to_string(depth) + " timed out");
    }
    const plat::Error& error = **outcome;
    pelio::log("startCapture depth " + std::to_string(depth) + " failed: " + error.description());
    refused.push_back("depth " + std::to_string(depth) + ": " + error.localized());
  }
  return pelioError(kCaptureNoDepthCode, joined(refused));
}

void Capturer::stop() {
  assert(!q_.isCurrent());
  StreamRef stream;
  {
    std::lock_guard g(lock_);
    stream = std::move(stream_);
  }
  if (stream) {
    if (!stopAndWait(*stream)) pelio::log("SCStream stop did not answer; dropping the stream");
    // Dropping it ends every delivery, also that of a stop that never
    // answered.
    stream.reset();
  }
  // The handler that may have been running has returned after this.
  q_.sync([] {});
}

void Capturer::releaseInFlight() { inFlight_.signal(); }

std::optional<std::string> Capturer::startError() const {
  std::lock_guard g(lock_);
  return startError_;
}

std::optional<std::string> Capturer::stopError() const {
  std::lock_guard g(lock_);
  return stopError_;
}

void Capturer::didStopWithError(uint64_t streamID, const plat::Error& error) {
  if (streamID != streamID_.load(std::memory_order_relaxed)) return;
  std::string text = error.description();
  pelio::log("SCStream stopped with error: " + text);
  std::lock_guard g(lock_);
  stopError_ = std::move(text);
}

}  // namespace pelio
