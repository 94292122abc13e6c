// The soak test's state: construction, start, stop, the minute timer and the
// event log's emit.

#include "diagnostics/soak.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "agent/build_id.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "diagnostics/soak_core.h"
#include "platform/desktop/permission.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"

namespace pelio {

namespace {

// The timer's leeway: the report need not come on the second.
constexpr std::chrono::seconds kMinuteLeeway{1};

double usableInterval(double seconds) {
  return std::isfinite(seconds) && seconds > 0 ? seconds : Soak::kMinuteSeconds;
}

}  // namespace

void stopStreamLater(Soak::Core::StreamRef stream) {
  if (!stream) return;
  plat::rt::globalQueue(plat::rt::Qos::defaultQos).async([stream = std::move(stream)] {
    stream->stopCapture([](std::optional<plat::Error>) {});
  });
}

// ---- Soak ----

Soak::Soak(double minuteSeconds) : core_(std::make_shared<Core>(usableInterval(minuteSeconds))) {}

Soak::~Soak() { core_->halt(); }

bool Soak::active() const { return core_->isActive(); }
void Soak::start() { core_->start(); }
void Soak::stop(std::string_view reason) { core_->stop(reason); }
void Soak::tick() { core_->tick(); }
void Soak::emit(std::string_view kind, plat::Dict fields) { core_->emit(kind, std::move(fields)); }
const LineLog& Soak::eventLog() const { return core_->out; }

// ---- Core ----

Soak::Core::Core(double minuteSeconds)
    : out(Paths::logs() / "soak.log"),
      q("soak.frames", plat::rt::Qos::defaultQos),
      minuteSeconds(minuteSeconds),
      started(std::chrono::system_clock::now()) {}

bool Soak::Core::isActive() const {
  std::lock_guard g(stateLock);
  return active;
}

void Soak::Core::start() {
  {
    std::lock_guard g(stateLock);
    if (active) return;
    active = true;
  }
  emit(kEventSoakStart, {{"preflight", plat::desk::capturePermitted()}, {"build", buildID()}});
  plat::rt::Task::detach([self = shared_from_this()] { self->startStream(); });
  armTimer();
}

void Soak::Core::stop(std::string_view reason) {
  halt();
  emit(kEventSoakStop, {{"reason", std::string(reason)}});
}

void Soak::Core::halt() {
  std::shared_ptr<CaptureStartAttempt> attempt;
  {
    std::lock_guard g(stateLock);
    active = false;
    // It stays stored: the stream start that owns it clears it.
    attempt = startAttempt;
  }
  // Its wait then ends with the cancel failure, and a start completion that
  // comes later stops its stream.
  if (attempt) attempt->abandon();
  cancelTimer();
  StreamRef taken;
  {
    std::lock_guard g(stateLock);
    taken = std::move(stream);
    stream.reset();
    running = false;
  }
  stopStreamLater(std::move(taken));
}

void Soak::Core::armTimer() {
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(minuteSeconds));
  std::weak_ptr<Core> weak = weak_from_this();
  plat::rt::TimerSource timerSource(plat::rt::mainQueue(), interval, interval, kMinuteLeeway, [weak] {
    // The report may wait for the content listing and a restart: never on
    // the main queue.
    if (auto self = weak.lock()) plat::rt::Task::detach([self] { self->tick(); });
  });
  timerSource.resume();
  std::lock_guard g(timerLock);
  timer.cancel();
  timer = std::move(timerSource);
}

void Soak::Core::cancelTimer() {
  plat::rt::TimerSource taken;
  {
    std::lock_guard g(timerLock);
    taken = std::move(timer);
    timer = {};
  }
  taken.cancel();
}

void Soak::Core::emit(std::string_view kind, plat::Dict fields) {
  fields["ts"] = isoNow();
  fields["kind"] = std::string(kind);
  fields["pid"] = static_cast<int64_t>(::getpid());
  out.write(jsonString(plat::Value(std::move(fields))));
}

}  // namespace pelio
