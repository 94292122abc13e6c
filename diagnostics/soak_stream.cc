// The soak stream: its bounded start, its samples and its stop by the
// system.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include "agent/four_cc.h"
#include "agent/time_base.h"
#include "diagnostics/soak_core.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/task.h"
#include "stream/capture_start_failure.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

// Every display smaller than this is captured 64 wide (or high); larger
// ones at a quarter of their size.
constexpr int64_t kQuarterFrom = 260;
constexpr int64_t kSmallSide = 64;
constexpr int64_t kSoakQueueDepth = 3;
// How often a pending content request looks whether it is still wanted.
constexpr double kContentPollSeconds = 0.05;

int64_t soakSide(int64_t displaySide) { return displaySide < kQuarterFrom ? kSmallSide : displaySide / 4; }

plat::cap::StreamConfiguration soakConfiguration(const plat::cap::ShareableDisplay& display) {
  plat::cap::StreamConfiguration config;
  config.width = soakSide(display.width);
  config.height = soakSide(display.height);
  config.minimumFrameInterval = plat::clock::TimeValue::make(1, 1);
  config.showsCursor = false;
  config.queueDepth = kSoakQueueDepth;
  config.pixelFormat = fourCC("BGRA");
  return config;
}

// The main display when the content lists it, else the first one listed.
std::optional<plat::cap::ShareableDisplay> soakDisplay(const plat::cap::ShareableContent& content) {
  if (auto main = content.display(plat::desk::mainDisplay())) return main;
  if (content.displays.empty()) return std::nullopt;
  return content.displays.front();
}

}  // namespace

ContentAnswer awaitShareableContent(double seconds, const std::function<bool()>& giveUp) {
  plat::rt::Promise<ContentAnswer> answer;
  plat::cap::shareableContent(false, true, [answer](std::optional<plat::cap::ShareableContent> content,
                                                    std::optional<plat::Error> error) {
    answer.fulfill(ContentAnswer{std::move(content), std::move(error)});
  });
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double step = std::min(kContentPollSeconds, std::max(seconds - waited, 0.0));
    if (auto got = answer.wait(step)) return std::move(*got);
    if (waited + step >= seconds || (giveUp && giveUp())) return {};
  }
}

void Soak::Core::startStream() {
  auto attempt = std::make_shared<CaptureStartAttempt>();
  {
    std::lock_guard g(stateLock);
    if (!active || startAttempt) return;
    startAttempt = attempt;
  }
  plat::rt::Task::detach([self = shared_from_this(), attempt] { self->captureStart(attempt); });

  try {
    // No frame is awaited: the start's completion suffices.
    attempt->wait(CaptureStartSettings::seconds(), [this] { return !isActive(); });
    attempt->whileLive([this] {
      std::lock_guard g(stateLock);
      if (!active || !stream) throw CaptureStartFailure(std::string(kSoakStreamEndedDuringStartup));
      running = true;
    });
    emit(kEventStreamStarted, {});
  } catch (...) {
    const std::string error = describe(std::current_exception());
    attempt->abandon();
    StreamRef taken;
    {
      std::lock_guard g(stateLock);
      if (startAttempt == attempt) {
        taken = std::move(stream);
        stream.reset();
        running = false;
      }
    }
    stopStreamLater(std::move(taken));
    emit(kEventStreamStartFailed, {{"error", error}});
  }

  std::lock_guard g(stateLock);
  if (startAttempt == attempt) startAttempt.reset();
}

// Runs beside the wait of startStream. Every failure is recorded on the
// attempt, which ignores it once abandoned.
void Soak::Core::captureStart(const std::shared_ptr<CaptureStartAttempt>& attempt) {
  try {
    // The request itself has no limit; an abandoned start stops waiting.
    ContentAnswer answer = awaitShareableContent(INFINITY, [attempt] { return attempt->isAbandoned(); });
    if (answer.error) throw PlatformFailure(*answer.error);
    if (!answer.content) return;
    attempt->whileLive([] {});

    std::optional<plat::cap::ShareableDisplay> display = soakDisplay(*answer.content);
    if (!display) throw CaptureStartFailure(std::string(kSoakNoDisplays));

    std::shared_ptr<plat::cap::StreamDelegate> delegate = shared_from_this();
    auto made = std::make_shared<plat::cap::CaptureStream>(plat::cap::ContentFilter(*display),
                                                           soakConfiguration(*display), delegate);
    std::weak_ptr<Core> weak = weak_from_this();
    auto handler = [weak](uint64_t, const plat::media::SampleBufferRef& sample, plat::cap::OutputType type) {
      if (auto self = weak.lock()) self->didOutputSample(sample, type);
    };
    if (auto error = made->addOutput(plat::cap::OutputType::screen, handler, q)) throw PlatformFailure(*error);

    // An abandoned attempt never stores its stream: it goes unstarted.
    attempt->whileLive([&] {
      std::lock_guard g(stateLock);
      stream = made;
      running = false;
    });

    // Weak: the stream lives in `stream`; a completion that comes after a
    // stop took it has nothing left to stop.
    std::weak_ptr<plat::cap::CaptureStream> weakStream = made;
    made->startCapture([attempt, weakStream](std::optional<plat::Error> error) {
      attempt->started(error, [](const std::string&) {}, [weakStream] {
        if (auto s = weakStream.lock()) s->stopCapture([](std::optional<plat::Error>) {});
      });
    });
  } catch (...) {
    attempt->complete(std::current_exception());
  }
}

void Soak::Core::didOutputSample(const plat::media::SampleBufferRef& sample, plat::cap::OutputType type) {
  if (type != plat::cap::OutputType::screen || !sample) return;
  int64_t status = -1;
  if (const auto* list = sample->sampleAttachments(); list && !list->empty()) {
    const plat::Dict& info = list->front();
    if (auto it = info.find(plat::cap::kFrameStatus); it != info.end() && it->second.asInt()) status = *it->second.asInt();
  }
  {
    std::lock_guard g(countsLock);
    ++counts[status];
  }
  lastFrameTicks.store(now(), std::memory_order_relaxed);
}

void Soak::Core::didStopWithError(uint64_t streamID, const plat::Error& error) {
  StreamRef taken;
  {
    std::lock_guard g(stateLock);
    if (!stream || stream->id() != streamID) return;
    running = false;
    taken = std::move(stream);
    stream.reset();
  }
  // Not released here, on the framework's queue: the stream goes on a
  // global queue like every stopped one.
  stopStreamLater(std::move(taken));
  // Nothing restarts it here; the next minute report does.
  emit(kEventStreamStopped, {{"error", error.description()}, {"code", error.code}, {"domain", error.domain}});
}

}  // namespace pelio
