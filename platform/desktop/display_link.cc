#include "platform/desktop/display_link.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/clock/clock.h"
#include "platform/desktop/desk_knobs.h"

namespace plat::desk {

namespace dknob = detail::dknob;

namespace {

int64_t knobInt(std::string_view name, int64_t fallback) {
  auto v = dknob::peek(name);
  if (!v) return fallback;
  int64_t out = fallback;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

// Used when a display has no rate: links still tick, at 60 Hz.
constexpr uint64_t kFallbackPeriodNs = 16'666'667;

}  // namespace

DisplayLink::DisplayLink(DisplayId id) : display_(id) {}

DisplayLink::CreateResult DisplayLink::create(DisplayId id) {
  CreateResult out;
  if (auto v = dknob::take("desk.link.create")) {
    int32_t code = kErrFailure;
    std::from_chars(v->data(), v->data() + v->size(), code);
    if (code != 0) {
      out.status = code;
      return out;
    }
  }
  if (!refreshGrid(id)) {
    out.status = kErrIllegalArgument;
    return out;
  }
  out.link.reset(new DisplayLink(id));
  return out;
}

DisplayLink::~DisplayLink() {
  stop();
  std::unique_lock lk(mutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      std::thread t = std::move(thread_);
      lk.unlock();
      t.join();
    }
  }
}

Status DisplayLink::start(Callback fn) {
  bool manual = dknob::enabled("desk.link.manual");
  std::thread old;
  {
    std::lock_guard lk(mutex_);
    if (running_) return kErrInvalidOperation;
    old = std::move(thread_);
  }
  if (old.joinable()) old.join();
  std::lock_guard lk(mutex_);
  fn_ = std::move(fn);
  stopRequested_ = false;
  running_ = true;
  if (!manual) thread_ = std::thread([this] { run(); });
  return kStatusOK;
}

void DisplayLink::stop() {
  std::thread joinable;
  {
    std::unique_lock lk(mutex_);
    if (!running_) return;
    stopRequested_ = true;
    running_ = false;
    wake_.notify_all();
    bool fromCallback = inCallback_ && callbackThread_ == std::this_thread::get_id();
    if (!fromCallback) {
      idle_.wait(lk, [&] { return !inCallback_; });
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) joinable = std::move(thread_);
    }
  }
  if (joinable.joinable()) joinable.join();
}

bool DisplayLink::isRunning() const {
  std::lock_guard lk(mutex_);
  return running_;
}

void DisplayLink::step() {
  auto grid = refreshGrid(display_);
  uint64_t now = clock::now();
  uint64_t tick = now;
  if (grid && grid->periodTicks > 0 && now >= grid->epochTicks)
    tick = grid->epochTicks + (now - grid->epochTicks) / grid->periodTicks * grid->periodTicks;
  deliver(tick);
}

void DisplayLink::run() {
  std::mt19937 rng(static_cast<uint32_t>(display_) * 7919u + 17u);
  uint64_t last = 0;
  uint64_t count = 0;
  while (true) {
    auto grid = refreshGrid(display_);
    int64_t jitterUs = knobInt("desk.link.jitterUs", 0);
    int64_t missEvery = knobInt("desk.link.missEvery", 0);
    uint64_t now = clock::now();
    uint64_t from = now > last ? now : last;
    uint64_t next = (grid && grid->periodTicks > 0) ? grid->nextAfter(from)
                                                     : from + clock::nsToTicks(kFallbackPeriodNs);
    uint64_t waitNs = clock::ticksToNs(next - now);
    if (jitterUs > 0) waitNs += std::uniform_int_distribution<uint64_t>(0, uint64_t(jitterUs) * 1000)(rng);
    {
      std::unique_lock lk(mutex_);
      wake_.wait_for(lk, std::chrono::nanoseconds(waitNs), [&] { return stopRequested_; });
      if (stopRequested_) return;
    }
    last = next;
    ++count;
    if (missEvery > 0 && count % static_cast<uint64_t>(missEvery) == 0) continue;
    deliver(next);
  }
}

void DisplayLink::deliver(uint64_t nowTicks) {
  auto grid = refreshGrid(display_);
  uint64_t period = grid && grid->periodTicks > 0 ? grid->periodTicks : clock::nsToTicks(kFallbackPeriodNs);
  int64_t lagUs = knobInt("desk.link.lagUs", 0);
  uint64_t out = nowTicks + period + clock::nsToTicks(static_cast<uint64_t>(lagUs > 0 ? lagUs : 0) * 1000);
  Callback fn;
  {
    std::lock_guard lk(mutex_);
    if (!running_ || stopRequested_) return;
    inCallback_ = true;
    callbackThread_ = std::this_thread::get_id();
    fn = fn_;
  }
  fn(nowTicks, out);
  std::lock_guard lk(mutex_);
  inCallback_ = false;
  if (lastNow_ != 0 && nowTicks > lastNow_) {
    double s = static_cast<double>(clock::ticksToNs(nowTicks - lastNow_)) / 1e9;
    measuredPeriod_ = measuredPeriod_ == 0 ? s : measuredPeriod_ * 0.9 + s * 0.1;
  }
  lastNow_ = nowTicks;
  ++refreshCount_;
  idle_.notify_all();
}

clock::TimeValue DisplayLink::nominalPeriod() const {
  if (dknob::enabled("desk.link.timescaleZero")) return clock::TimeValue{0, 0, true};
  auto grid = refreshGrid(display_);
  if (!grid || grid->hz <= 0) return clock::TimeValue{0, 0, true};
  return clock::TimeValue::make(1000, static_cast<int32_t>(std::llround(grid->hz * 1000)));
}

double DisplayLink::actualPeriod() const {
  if (auto v = dknob::peek("desk.link.actualPeriod")) {
    double d = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), d);
    if (r.ec == std::errc()) return d;
  }
  {
    std::lock_guard lk(mutex_);
    if (measuredPeriod_ > 0) return measuredPeriod_;
  }
  auto grid = refreshGrid(display_);
  return grid && grid->hz > 0 ? 1.0 / grid->hz : 0;
}

}  // namespace plat::desk
