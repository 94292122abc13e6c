// The capture monitor's interventions: the recovery sequence started by a
// switch to half rate (each action in a task of its own, followed by a
// settle time, retried after a pause when all failed) and the periodic
// restarts with their reports.

#include <charconv>
#include <cstdio>

#include "agent/log.h"
#include "agent/time_base.h"
#include "diagnostics/capture_monitor.h"
#include "diagnostics/capture_monitor_internal.h"
#include "platform/desktop/config_transaction.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/main_loop.h"
#include "stream/capture_start_failure.h"
#include "stream/stream_pipeline.h"

namespace pelio {

using namespace monitor_detail;

// Shared by the monitor and its action and restart tasks. `lock` guards
// every field.
struct CaptureMonitor::RecoveryBox {
  std::mutex lock;
  plat::Array log;    // results of the current sequence's actions
  uint64_t done = 0;  // when the current action returned; 0: not yet
  // Failure texts of periodic restarts, by their number (1, 2, ...).
  std::map<int64_t, std::string> restartErrors;
};

std::shared_ptr<CaptureMonitor::RecoveryBox> CaptureMonitor::makeRecoveryBox() {
  return std::make_shared<RecoveryBox>();
}

namespace {

// The pipeline as the monitor sees it; its own restart also returns false
// while stopping, which is no restart under way.
class StreamPipelineView final : public CaptureMonitor::Pipeline {
 public:
  explicit StreamPipelineView(std::shared_ptr<StreamPipeline> p) : p_(std::move(p)) {}
  StreamLog& log() override { return p_->log_(); }
  int8_t phase() const override { return p_->phase(); }
  int64_t gen() const override { return p_->gen(); }
  uint64_t lastHandoverNs() const override { return p_->lastHandoverNs(); }
  std::vector<plat::Dict> guardEvents() const override { return p_->guardEvents(); }
  plat::Dict configJSON() const override { return p_->configJSON(); }
  bool restart(bool makeBeforeBreak, double pauseMs) override {
    return p_->restart(makeBeforeBreak, pauseMs) || p_->stopping();
  }
  void reapplyConfig(bool nudge) override { p_->reapplyConfig(nudge); }
  void toggleFrameInterval() override { p_->toggleFrameInterval(); }
  void reapplyFilter() override { p_->reapplyFilter(); }

 private:
  const std::shared_ptr<StreamPipeline> p_;
};

constexpr double kDefaultPauseMs = 250;

// "pause" followed by a decimal number N: N ms; anything else after it (or
// a number that does not fit) 250 ms.
double pauseMsOf(std::string_view rest) {
  int64_t n = 0;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, n);
  if (rest.empty() || ec != std::errc() || ptr != end) return kDefaultPauseMs;
  return static_cast<double>(n);
}

std::string cgError(plat::Status code) { return "CG error " + std::to_string(code); }

// Sets the display's current mode again, on the main thread; the failure
// text or none.
std::optional<std::string> reassert(uint32_t vd) {
  std::optional<std::string> failure;
  plat::rt::onMain([&] {
    const auto mode = plat::desk::currentMode(vd);
    if (!mode) {
      failure = cgError(-1);
      return;
    }
    auto begun = plat::desk::beginConfig();
    if (begun.status != 0 || !begun.cfg) {
      failure = cgError(begun.status);
      return;
    }
    const plat::Status configured = plat::desk::configureMode(*begun.cfg, vd, *mode);
    const plat::Status completed = configured == 0 ? plat::desk::completeConfig(*begun.cfg, plat::desk::ConfigScope::appOnly)
                                                   : (plat::desk::cancelConfig(*begun.cfg), 0);
    const plat::Status code = configured != 0 ? configured : completed;
    if (code != 0) failure = cgError(code);
  });
  return failure;
}

std::optional<std::string> skippedUnless(bool ran) {
  if (ran) return std::nullopt;
  return std::string(kRestartInProgress);
}

// Performs one recovery action; its failure text or none.
std::optional<std::string> perform(CaptureMonitor::Pipeline& p, const std::string& name, uint32_t vd) {
  try {
    if (name == "restart") return skippedUnless(p.restart(true, 0));
    if (name == "restart-bbm") return skippedUnless(p.restart(false, 0));
    if (name.starts_with("pause")) return skippedUnless(p.restart(false, pauseMsOf(std::string_view(name).substr(5))));
    if (name == "mfi-toggle") {
      p.toggleFrameInterval();
    } else if (name == "update") {
      p.reapplyConfig(false);
    } else if (name == "nudge") {
      p.reapplyConfig(true);
    } else if (name == "refilter") {
      p.reapplyFilter();
    } else if (name == "reassert") {
      return reassert(vd);
    } else {
      return std::string(kUnknownAction);
    }
    return std::nullopt;
  } catch (...) {
    return describe(std::current_exception());
  }
}

// One periodic restart in the given mode, made as the action of that name;
// any mode but "restart-bbm" and the pauses restarts as "restart" does.
std::optional<std::string> restartStream(CaptureMonitor::Pipeline& p, const std::string& mode, uint32_t vd) {
  const bool named = mode == "restart-bbm" || mode.starts_with("pause");
  return perform(p, named ? mode : "restart", vd);
}

}  // namespace

std::shared_ptr<CaptureMonitor::Pipeline> CaptureMonitor::watch(std::shared_ptr<StreamPipeline> p) {
  return std::make_shared<StreamPipelineView>(std::move(p));
}

CaptureMonitor::RecoverySnapshot CaptureMonitor::recoverySnapshot() const {
  std::lock_guard g(rec_->lock);
  RecoverySnapshot snap{rec_->log, false};
  if (rec_->done != 0 && !rec_->log.empty()) {
    const plat::Value* error = rec_->log.back().find("error");
    snap.currentSkipped = error && error->asString() && *error->asString() == kRestartInProgress;
  }
  return snap;
}

void CaptureMonitor::track(plat::rt::TaskHandle task) {
  std::lock_guard g(tasksLock_);
  std::erase_if(tasks_, [](const plat::rt::TaskHandle& t) { return t.isFinished(); });
  tasks_.push_back(std::move(task));
}

bool CaptureMonitor::waitForActions(double seconds) {
  std::vector<plat::rt::TaskHandle> pending;
  {
    std::lock_guard g(tasksLock_);
    pending = tasks_;
  }
  // Joined outside the lock: the run may start another task meanwhile.
  const uint64_t deadline = plus(hostNs(now()), secondsToNs(seconds));
  bool all = true;
  for (const auto& task : pending) {
    const uint64_t t = hostNs(now());
    const double left = t < deadline ? static_cast<double>(deadline - t) / 1e9 : 0;
    all = task.join(left) && all;
  }
  std::lock_guard g(tasksLock_);
  std::erase_if(tasks_, [](const plat::rt::TaskHandle& t) { return t.isFinished(); });
  return all;
}

void CaptureMonitor::startSequence(const TickTime& tt) {
  if (actions_.empty() || tt.now < recGiveUpUntil_) return;
  recIdx_ = 0;
  {
    std::lock_guard g(rec_->lock);
    rec_->log.clear();
  }
  startAction(tt.now);
}

void CaptureMonitor::startAction(uint64_t now) {
  recActionStart_ = now;
  {
    std::lock_guard g(rec_->lock);
    rec_->done = 0;
  }
  // The task holds what it touches itself: it may outlive the monitor.
  actionTask_ = plat::rt::Task::detach(
      [p = p_, box = rec_, clock = clock_, name = actions_[static_cast<size_t>(recIdx_)], vd = vd_, start = now] {
        const std::optional<std::string> failure = perform(*p, name, vd);
        const uint64_t done = clock->hostNs();
        const double ms = msBetween(done, start);
        plat::Dict entry{{"action", name}, {"startNs", start}, {"returnedAfterMs", ms}};
        if (failure) entry["error"] = *failure;
        {
          std::lock_guard g(box->lock);
          box->log.emplace_back(std::move(entry));
          box->done = done;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", ms);
        log(std::string(kActionLogPrefix) + name + " returned after " + text + " ms " + failure.value_or(""));
      });
  track(actionTask_);
}

void CaptureMonitor::advanceSequence(const TickTime& tt) {
  if (recIdx_ < 0 || state_ == "full") return;
  uint64_t done = 0;
  {
    std::lock_guard g(rec_->lock);
    done = rec_->done;
  }
  // The settle time counts from the moment the action returned.
  if (done == 0 || !(plus(done, secondsToNs(settings_.actionTimeout)) < tt.now)) return;
  if (recIdx_ + 1 < static_cast<int64_t>(actions_.size())) {
    recIdx_ += 1;
    startAction(tt.now);
    return;
  }
  plat::Dict e{{"event", std::string(kEventUnrecovered)},
               {"at", isoOf(tt, tt.now)},
               {"actions", recoverySnapshot().log},
               {"retryInS", settings_.retryAfter}};
  keepEvent(std::move(e), std::nullopt);
  recIdx_ = -1;
  // A zero pause still marks a retry as pending.
  recGiveUpUntil_ = std::max<uint64_t>(plus(tt.now, secondsToNs(settings_.retryAfter)), 1);
}

void CaptureMonitor::retrySequence(const TickTime& tt) {
  if (recIdx_ >= 0 || state_ != "half" || recGiveUpUntil_ == 0 || recGiveUpUntil_ > tt.now || actions_.empty()) {
    return;
  }
  recGiveUpUntil_ = 0;
  recIdx_ = 0;
  {
    std::lock_guard g(rec_->lock);
    rec_->log.clear();
  }
  startAction(tt.now);
  emit("event", {{"event", std::string(kEventRetry)}, {"at", isoOf(tt, tt.now)}, {"gen", p_->gen()}});
}

void CaptureMonitor::periodicRestart(const TickTime& tt, bool motion) {
  if (!(settings_.restartEvery > 0) || !motion || recIdx_ >= 0) return;
  if (!(plus(lastPeriodicRestart_, secondsToNs(settings_.restartEvery)) < tt.now)) return;
  if (lastPeriodicRestart_ != 0) reportPeriodicRestart(tt);
  lastPeriodicRestart_ = tt.now;
  periodicTrimmed_ = {};
  periodicCount_ += 1;
  std::string mode = settings_.restartMode;
  if (mode == "alternate") mode = periodicCount_ % 2 == 1 ? "restart" : "restart-bbm";
  lastPeriodicMode_ = mode;
  track(plat::rt::Task::detach([p = p_, box = rec_, mode, number = periodicCount_, vd = vd_] {
    if (auto failure = restartStream(*p, mode, vd)) {
      {
        std::lock_guard g(box->lock);
        box->restartErrors[number] = *failure;
      }
      log(std::string(kPeriodicRestartFailed) + *failure);
    }
  }));
}

void CaptureMonitor::reportPeriodicRestart(const TickTime& tt) {
  const uint64_t from = periodicFrom();
  const uint64_t to = minus(tt.now, 100 * kNsPerMs);
  std::vector<double> linkLags, commitToDisplay;
  if (shm_) {
    StreamLog& L = p_->log();
    for (int64_t r = std::max<int64_t>(0, rowsDone_ - 800); r < rowsDone_; ++r) {
      const uint64_t a = L.arrival.acquire(r);
      const int32_t counter = L.counter[r];
      if (a < from || a >= to || L.status[r] != 0 || counter < 0) continue;
      const auto rec = readFrameRecord(*shm_, static_cast<uint64_t>(counter));
      if (!rec) continue;
      linkLags.push_back(msBetween(hostNs(rec->cbStart), hostNs(rec->linkTs)));
      if (const uint64_t d = L.displayTime[r]; d != 0) commitToDisplay.push_back(msBetween(d, hostNs(rec->commit)));
    }
  }
  Counts c = rate(from, to);
  c.complete += periodicTrimmed_.complete;
  c.idle += periodicTrimmed_.idle;
  c.changes += periodicTrimmed_.changes;
  auto medOrNull = [](std::vector<double> xs) -> plat::Value {
    if (auto m = med(std::move(xs))) return *m;
    return nullptr;
  };
  plat::Dict e{{"event", std::string(kEventPeriodicRestartResult)},
               {"restartAt", isoOf(tt, lastPeriodicRestart_)},
               {"restartAtNs", lastPeriodicRestart_},
               {"mode", lastPeriodicMode_},
               {"gen", p_->gen()},
               {"complete", c.complete},
               {"idle", c.idle},
               {"changes", c.changes},
               {"linkLagMs", medOrNull(std::move(linkLags))},
               {"commitToDisplayMs", medOrNull(std::move(commitToDisplay))}};
  {
    std::lock_guard g(rec_->lock);
    if (auto it = rec_->restartErrors.find(periodicCount_); it != rec_->restartErrors.end()) {
      e["error"] = it->second;
      rec_->restartErrors.erase(it);
    }
  }
  emit("event", std::move(e));
}

}  // namespace pelio
