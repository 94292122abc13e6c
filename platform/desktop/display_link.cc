#include "platform/desktop/display_link.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/clock/clock.h"
#include "platform/desktop/desk_knobs.h"
#include "platform/runtime/thread_name.h"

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

// The link whose callback this thread is running, if any.
thread_local const void* tDelivering = nullptr;

// Used when a display has no rate: links still tick, at 60 Hz.
constexpr uint64_t kFallbackPeriodNs = 16'666'667;

}  // namespace

// Shared by the link and its thread (and step()'s callers while they
// deliver), so a callback that destroys its link leaves them a live State.
struct DisplayLink::State {
  explicit State(DisplayId id) : display(id) {}
  void run(uint64_t runId);
  // runId 0: whichever run is current (step()).
  void deliver(uint64_t nowTicks, uint64_t runId);

  const DisplayId display;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  Callback fn;
  bool running = false;
  bool stopRequested = false;
  uint64_t runId = 0;  // counts starts: a thread left over from a restart sees it is stale
  int callbacks = 0;  // running now (two at most, across a restart from a callback)
  std::condition_variable idle;
  uint64_t lastNow = 0;
  double measuredPeriod = 0;
  uint64_t refreshCount = 0;
  std::thread thread;
};

DisplayLink::DisplayLink(DisplayId id) : display_(id), state_(std::make_shared<State>(id)) {}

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
  auto& s = *state_;
  std::unique_lock lk(s.mutex);
  if (s.thread.joinable()) {
    if (s.thread.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own callback: the thread holds the State and
      // ends as soon as the callback returns.
      s.thread.detach();
    } else {
      std::thread t = std::move(s.thread);
      lk.unlock();
      t.join();
    }
  }
}

Status DisplayLink::start(Callback fn) {
  bool manual = dknob::enabled("desk.link.manual");
  auto& s = *state_;
  std::thread old;
  {
    std::lock_guard lk(s.mutex);
    if (s.running) return kErrInvalidOperation;
    old = std::move(s.thread);
  }
  if (old.joinable()) {
    // Restarted from its own callback after a stop: the old thread ends by itself.
    if (old.get_id() == std::this_thread::get_id())
      old.detach();
    else
      old.join();
  }
  std::lock_guard lk(s.mutex);
  s.fn = std::move(fn);
  s.stopRequested = false;
  s.running = true;
  uint64_t id = ++s.runId;
  if (!manual) {
    s.thread = std::thread([state = state_, id] {
      rt::setCurrentThreadName(kLinkThreadName);
      state->run(id);
    });
  }
  return kStatusOK;
}

void DisplayLink::stop() {
  auto& s = *state_;
  std::thread joinable;
  {
    std::unique_lock lk(s.mutex);
    if (!s.running) return;
    s.stopRequested = true;
    s.running = false;
    s.wake.notify_all();
    bool fromCallback = tDelivering == &s;
    if (!fromCallback) {
      s.idle.wait(lk, [&] { return s.callbacks == 0; });
      if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) joinable = std::move(s.thread);
    }
  }
  if (joinable.joinable()) joinable.join();
}

bool DisplayLink::isRunning() const {
  std::lock_guard lk(state_->mutex);
  return state_->running;
}

void DisplayLink::step() {
  auto grid = refreshGrid(display_);
  uint64_t now = clock::now();
  uint64_t tick = now;
  if (grid && grid->periodTicks > 0 && now >= grid->epochTicks)
    tick = grid->epochTicks + (now - grid->epochTicks) / grid->periodTicks * grid->periodTicks;
  // The callback may destroy this link: the State stays alive through it.
  std::shared_ptr<State> state = state_;
  state->deliver(tick, 0);
}

void DisplayLink::State::run(uint64_t myRun) {
  std::mt19937 rng(static_cast<uint32_t>(display) * 7919u + 17u);
  uint64_t last = 0;
  uint64_t count = 0;
  while (true) {
    auto grid = refreshGrid(display);
    int64_t jitterUs = knobInt("desk.link.jitterUs", 0);
    int64_t missEvery = knobInt("desk.link.missEvery", 0);
    uint64_t now = clock::now();
    uint64_t from = now > last ? now : last;
    uint64_t next = (grid && grid->periodTicks > 0) ? grid->nextAfter(from)
                                                     : from + clock::nsToTicks(kFallbackPeriodNs);
    uint64_t waitNs = clock::ticksToNs(next - now);
    if (jitterUs > 0) waitNs += std::uniform_int_distribution<uint64_t>(0, uint64_t(jitterUs) * 1000)(rng);
    {
      std::unique_lock lk(mutex);
      auto over = [&] { return stopRequested || runId != myRun; };
      wake.wait_for(lk, std::chrono::nanoseconds(waitNs), over);
      if (over()) return;
    }
    last = next;
    ++count;
    if (missEvery > 0 && count % static_cast<uint64_t>(missEvery) == 0) continue;
    deliver(next, myRun);
  }
}

void DisplayLink::State::deliver(uint64_t nowTicks, uint64_t myRun) {
  auto grid = refreshGrid(display);
  uint64_t period = grid && grid->periodTicks > 0 ? grid->periodTicks : clock::nsToTicks(kFallbackPeriodNs);
  int64_t lagUs = knobInt("desk.link.lagUs", 0);
  uint64_t out = nowTicks + period + clock::nsToTicks(static_cast<uint64_t>(lagUs > 0 ? lagUs : 0) * 1000);
  Callback call;
  {
    std::lock_guard lk(mutex);
    if (!running || stopRequested || (myRun != 0 && runId != myRun)) return;
    ++callbacks;
    call = fn;
  }
  const void* outer = tDelivering;
  tDelivering = this;
  call(nowTicks, out);
  tDelivering = outer;
  std::lock_guard lk(mutex);
  --callbacks;
  if (lastNow != 0 && nowTicks > lastNow) {
    double sec = static_cast<double>(clock::ticksToNs(nowTicks - lastNow)) / 1e9;
    measuredPeriod = measuredPeriod == 0 ? sec : measuredPeriod * 0.9 + sec * 0.1;
  }
  lastNow = nowTicks;
  ++refreshCount;
  idle.notify_all();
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
    std::lock_guard lk(state_->mutex);
    if (state_->measuredPeriod > 0) return state_->measuredPeriod;
  }
  auto grid = refreshGrid(display_);
  return grid && grid->hz > 0 ? 1.0 / grid->hz : 0;
}

}  // namespace plat::desk
