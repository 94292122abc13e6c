// Capture restart and live reconfiguration: a misbehaving stream is replaced
// by a fresh one over the same filter and configuration (make before break
// or break before make) while the pipeline, its encoders and its link stay;
// the lighter operations change the running stream in place.
//
// These run in the caller's task and enter q with a plain q.sync: they are
// never called on q, and q never waits for them.

#include <cassert>

#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/runtime/promise.h"
#include "stream/capture_start_attempt.h"
#include "stream/capture_start_failure.h"
#include "stream/capture_start_settings.h"
#include "stream/stream_pipeline.h"

namespace pelio {

namespace {

// Sets restarting back to false on q as the last step of every way out.
class RestartingReset {
 public:
  RestartingReset(const plat::rt::Queue& q, std::atomic<bool>& flag) : q_(q), flag_(flag) {}
  ~RestartingReset() {
    q_.sync([this] { flag_.store(false, std::memory_order_relaxed); });
  }
  RestartingReset(const RestartingReset&) = delete;
  RestartingReset& operator=(const RestartingReset&) = delete;

 private:
  const plat::rt::Queue& q_;
  std::atomic<bool>& flag_;
};

}  // namespace

bool StreamPipeline::restart(bool makeBeforeBreak, double pauseMs) {
  assert(!q_.isCurrent());
  std::optional<int64_t> epoch;
  q_.sync([&] {
    if (stopping() || restarting()) return;
    restarting_.store(true, std::memory_order_relaxed);
    epoch = captureEpoch();
  });
  if (!epoch) return false;
  RestartingReset reset(q_, restarting_);

  auto attempt = std::make_shared<CaptureStartAttempt>();
  auto cancelled = [this, e = *epoch] {
    bool c = false;
    q_.sync([&] { c = stopping() || captureEpoch() != e; });
    return c;
  };
  try {
    std::optional<plat::cap::ContentFilter> filter;
    std::optional<plat::cap::StreamConfiguration> config;
    {
      std::lock_guard g(configLock_);
      filter = filter_;
      config = config_;
    }
    if (!filter || !config) return true;
    StreamRef stream = makeStream(*filter, *config);

    if (!makeBeforeBreak) {
      StreamRef old;
      q_.sync([&] { old = std::move(active_); active_.reset(); });
      if (old) {
        auto stopAttempt = std::make_shared<CaptureStartAttempt>();
        old->stopCapture([stopAttempt](std::optional<plat::Error> error) {
          stopAttempt->complete(error ? std::make_exception_ptr(PlatformFailure(*error)) : nullptr);
        });
        stopAttempt->wait(CaptureStartSettings::seconds(), cancelled, {}, "capture stop", false);
      }
      if (pauseMs > 0) sleepSeconds(pauseMs / 1000);
    }

    bool installed = false;
    q_.sync([&] {
      if (stopping() || captureEpoch() != *epoch) return;
      // A stream left pending by an earlier failed restart would otherwise
      // keep capturing with nobody to stop it.
      if (pending_) stopStreamLater(std::move(pending_));
      pending_ = stream;
      installed = true;
    });
    if (!installed) return true;

    std::weak_ptr<StreamPipeline> weakSelf = weak_from_this();
    std::weak_ptr<plat::cap::CaptureStream> weakStream = stream;
    const uint64_t streamID = stream->id();
    stream->startCapture([attempt, weakSelf, weakStream, streamID](std::optional<plat::Error> error) {
      attempt->started(
          error, [](const std::string& text) { log(text); },
          [weakStream] {
            if (auto s = weakStream.lock()) s->stopCapture([](std::optional<plat::Error>) {});
          });
      if (error) {
        if (auto self = weakSelf.lock()) self->didStopWithError(streamID, *error);
      }
    });

    // The frame path makes the new stream active with its first complete frame.
    auto ready = [this, raw = stream.get()] {
      bool handedOver = false;
      q_.sync([&] { handedOver = active_.get() == raw; });
      return handedOver;
    };
    attempt->wait(CaptureStartSettings::seconds(), cancelled, ready, "capture start", true);
    return true;
  } catch (...) {
    attempt->abandon();
    const std::string text = std::string(kRecoveryFailed) + describe(std::current_exception());
    q_.sync([&] {
      // A stop or a new start of the pipeline caused this: nothing to report.
      if (stopping() || captureEpoch() != *epoch) return;
      setStopError(text);
    });
    throw;
  }
}

StreamPipeline::StreamRef StreamPipeline::activeStream() {
  StreamRef active;
  q_.sync([&] { active = active_; });
  return active;
}

void StreamPipeline::awaitUpdate(const std::function<void(plat::cap::CompletionHandler)>& call) {
  plat::rt::Promise<std::optional<plat::Error>> answer;
  call([answer](std::optional<plat::Error> error) { answer.fulfill(std::move(error)); });
  // The framework answers every update; the limit only keeps a wedged one
  // from holding the caller's task for ever.
  auto got = answer.wait(CaptureStartSettings::seconds());
  if (!got) throw CaptureStartFailure(std::string(kUpdateTimedOut));
  if (*got) throw PlatformFailure(**got);
}

void StreamPipeline::reapplyConfig(bool nudge) {
  assert(!q_.isCurrent());
  {
    std::lock_guard g(configLock_);
    if (!config_) return;
  }
  StreamRef stream = activeStream();
  if (!stream) return;
  plat::cap::StreamConfiguration config;
  {
    std::lock_guard g(configLock_);
    if (nudge) config_->minimumFrameInterval.value += 1;  // accumulates over nudges
    config = *config_;
  }
  awaitUpdate([&](plat::cap::CompletionHandler done) { stream->updateConfiguration(config, std::move(done)); });
}

void StreamPipeline::toggleFrameInterval() {
  assert(!q_.isCurrent());
  {
    std::lock_guard g(configLock_);
    if (!config_) return;
  }
  StreamRef stream = activeStream();
  if (!stream) return;
  plat::clock::TimeValue remembered;
  plat::cap::StreamConfiguration config;
  {
    std::lock_guard g(configLock_);
    remembered = config_->minimumFrameInterval;
    config_->minimumFrameInterval = plat::clock::TimeValue::make(1, 60);
    config = *config_;
  }
  awaitUpdate([&](plat::cap::CompletionHandler done) { stream->updateConfiguration(config, std::move(done)); });
  sleepSeconds(0.1);
  {
    std::lock_guard g(configLock_);
    config_->minimumFrameInterval = remembered;
    config = *config_;
  }
  awaitUpdate([&](plat::cap::CompletionHandler done) { stream->updateConfiguration(config, std::move(done)); });
}

void StreamPipeline::reapplyFilter() {
  assert(!q_.isCurrent());
  std::optional<plat::cap::ContentFilter> filter;
  {
    std::lock_guard g(configLock_);
    filter = filter_;
  }
  if (!filter) return;
  StreamRef stream = activeStream();
  if (!stream) return;
  awaitUpdate([&](plat::cap::CompletionHandler done) { stream->updateContentFilter(*filter, std::move(done)); });
}

}  // namespace pelio
