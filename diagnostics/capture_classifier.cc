// The capture monitor's judgement of each tick: half, full, mixed or no
// motion over the last half second, the switches between half and full
// rate with their events, the analysis of the pipeline's half-rate guard
// events, and the report of a half-rate episode that lasts.

#include "diagnostics/capture_monitor.h"
#include "diagnostics/capture_monitor_internal.h"

namespace pelio {

using namespace monitor_detail;

namespace {

enum class RateClass { half, full, mixed, nomotion };

// Sorts a window's counts by complete frames per content change. 60 changes with 30 complete and
// 30 idle give 0.5, and 30 is at least 60 * 0.3, so half; with only 10 idle rows the same ratio is
// mixed; 50 complete give 0.83, which is full.
RateClass classOf(bool motion, const CaptureMonitor::Counts& w) {
  // More than 53 changes are needed for a verdict, which also keeps the division below away from
  // zero.
  if (!motion || w.changes <= 53) return RateClass::nomotion;
  const double ratio = static_cast<double>(w.complete) / static_cast<double>(w.changes);
  if (ratio <= 0.62 && static_cast<double>(w.changes) * 0.3 <= static_cast<double>(w.idle)) return RateClass::half;
  if (ratio >= 0.8) return RateClass::full;
  return RateClass::mixed;
}

plat::Dict countsJSON(const CaptureMonitor::Counts& c) {
  return {{"complete", c.complete}, {"idle", c.idle}, {"changes", c.changes}};
}

// The guard event's "atNs" when it is a non-negative integer.
std::optional<uint64_t> guardAtNs(const plat::Dict& e) {
  auto it = e.find("atNs");
  if (it == e.end()) return std::nullopt;
  auto v = it->second.asInt();
  // A negative value would wrap to a huge time in the cast below.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace

// events_ takes its copy before the move, so the kept event lacks the "kind" that emit() adds. An
// event without a window leaves no entry in eventWindows_, so the two lists can't be matched by
// index.
void CaptureMonitor::keepEvent(plat::Dict event, std::optional<std::pair<uint64_t, uint64_t>> window) {
  events_.push_back(event);
  emit("event", std::move(event));
  if (window) eventWindows_.push_back(*window);
}

void CaptureMonitor::classify(const TickTime& tt, bool motion) {
  const uint64_t from = minus(tt.now, 550 * kNsPerMs);
  // The newest 50 ms are left out: rows wait 20 ms before they reach the recent list, so counting
  // up to now would miss some and skew the ratio.
  const Counts w = rate(from, minus(tt.now, 50 * kNsPerMs));
  switch (classOf(motion, w)) {
    case RateClass::half:
      halfRun_ += 1;
      fullRun_ = 0;
      // Two half verdicts in a row are needed; any other verdict in between starts the count over.
      if (halfRun_ >= 2 && state_ != "half") switchToHalf(tt, w);
      break;
    case RateClass::full:
      fullRun_ += 1;
      halfRun_ = 0;
      if (fullRun_ >= 2 && state_ != "full") {
        const bool fromHalf = state_ == "half";
        // From "start" the state becomes "full" without an event.
        if (fromHalf) {
          fullAgain(tt);
        } else {
          state_ = "full";
        }
      }
      break;
    case RateClass::mixed:
    case RateClass::nomotion:
      // An unclear window breaks both runs but leaves state_ as it was, so an episode outlasts a
      // pause in motion.
      halfRun_ = 0;
      fullRun_ = 0;
      break;
  }
}

uint64_t CaptureMonitor::estimateSwitch(const std::vector<Row>& rows, uint64_t now) {
  const uint64_t settled = minus(now, 50 * kNsPerMs);
  // Walks back from the newest row. Rows complete at 100 and 108 ms, idle at 117, complete at 125
  // and idle at 133 give 117: the newest neighbours that are both complete are 100 and 108, and
  // the episode starts at the row after them. Fewer than two rows skip the loop.
  for (size_t k = rows.size(); k-- > 1;) {
    if (rows[k - 1].st == 0 && rows[k].st == 0 && rows[k].t < settled) {
      if (k + 1 < rows.size()) return rows[k + 1].t;
      break;
    }
  }
  return minus(now, 550 * kNsPerMs);
}

void CaptureMonitor::switchToHalf(const TickTime& tt, const Counts& window) {
  // fullAgain() and reportLastingEpisode() measure the episode from this estimate, not from the
  // later detection.
  switchNs_ = estimateSwitch(recentRows_, tt.now);
  const std::string from = state_;
  state_ = "half";
  plat::Dict e{{"event", std::string(kEventSwitch)},
               {"from", from},
               {"atNs", switchNs_},
               {"at", isoOf(tt, switchNs_)},
               {"detectedNs", tt.now},
               {"detectedAt", isoOf(tt, tt.now)},
               {"detectLatencyMs", msBetween(tt.now, switchNs_)},
               {"window", plat::Dict{{"complete", window.complete}, {"idle", window.idle}, {"commits", window.changes}}},
               {"gen", p_->gen()}};
  keepEvent(std::move(e), std::pair{minus(switchNs_, 3 * kNsPerS), plus(tt.now, 3 * kNsPerS)});
  // Comes after state_ is set, so the probe line already says "half".
  probe("switch");
  startSequence(tt);
}

void CaptureMonitor::fullAgain(const TickTime& tt) {
  const std::string from = state_;
  state_ = "full";
  plat::Dict e{{"event", std::string(kEventFullAgain)},
               {"from", from},
               {"at", isoOf(tt, tt.now)},
               {"atNs", tt.now},
               {"halfForMs", msBetween(tt.now, switchNs_)},
               {"gen", p_->gen()},
               {"maxCompleteGapMs", maxCompleteGap(switchNs_, tt.now)}};
  const uint64_t handover = p_->lastHandoverNs();
  // A recovery sequence under way gets the credit ahead of a guard restart; recIdx_ indexes
  // actions_, and -1 means no sequence runs.
  if (recIdx_ >= 0) {
    const RecoverySnapshot snap = recoverySnapshot();
    e["actions"] = snap.log;
    // A restart that did nothing because another was under way recovered
    // nothing, so it is not named.
    if (!snap.currentSkipped) e["recoveredBy"] = actions_[static_cast<size_t>(recIdx_)];
    e["actionStartToFullMs"] = msBetween(tt.now, recActionStart_);
    if (handover > recActionStart_) e["handoverAfterActionStartMs"] = msBetween(handover, recActionStart_);
    recIdx_ = -1;
  } else if (switchNs_ < handover) {
    e["recoveredBy"] = "guard-restart";
    e["handoverAfterSwitchMs"] = msBetween(handover, switchNs_);
    const auto guards = p_->guardEvents();
    if (!guards.empty()) {
      if (auto g = guardAtNs(guards.back()); g && *g > switchNs_) {
        e["guardFiredAfterSwitchMs"] = msBetween(*g, switchNs_);
        e["handoverAfterGuardMs"] = msBetween(handover, *g);
      }
    }
  }
  // Lets the next episode be reported again.
  stillHalfReported_ = false;
  keepEvent(std::move(e), std::pair{minus(tt.now, 3 * kNsPerS), plus(tt.now, 2 * kNsPerS)});
  probe("full-again");
}

void CaptureMonitor::handleGuardEvents(const TickTime& tt) {
  const std::vector<plat::Dict> guards = p_->guardEvents();
  // guardSeen_ counts the entries dealt with, so each is handled once although the whole list is
  // fetched every tick. This relies on the list growing only at its end.
  while (guardSeen_ < static_cast<int64_t>(guards.size())) {
    const plat::Dict& g = guards[static_cast<size_t>(guardSeen_)];
    // An entry without a usable time holds up every later one for good.
    const auto at = guardAtNs(g);
    // The window after the event reaches 600 ms past it, so an entry waits until 700 ms have gone
    // by and its rows are in.
    if (!at || plus(*at, 700 * kNsPerMs) >= tt.now) return;
    // Advanced before the test for "fired", or an entry that did not fire would keep this loop
    // going forever.
    guardSeen_ += 1;
    auto fired = g.find("fired");
    if (fired == g.end() || fired->second.asBool() != true) continue;

    const Counts before = rate(minus(*at, 200 * kNsPerMs), *at);
    const Counts after = rate(plus(*at, 100 * kNsPerMs), plus(*at, 600 * kNsPerMs));
    // 24 changes with 12 complete pass, as 24 * 0.62 is 14.88; the minimum of 20 keeps a nearly
    // still picture from counting as half.
    const bool contentWasHalf = before.changes >= 20 && static_cast<double>(before.changes) * 0.62 >=
                                                            static_cast<double>(before.complete);
    const bool fullAfter =
        after.changes >= 50 && static_cast<double>(after.changes) * 0.8 <= static_cast<double>(after.complete);
    plat::Dict e{{"event", std::string(kEventGuardFired)},
                 {"at", isoOf(tt, *at)},
                 {"atNs", *at},
                 {"gen", p_->gen()},
                 {"before200ms", countsJSON(before)},
                 {"after100to600ms", countsJSON(after)},
                 {"contentWasHalf", contentWasHalf},
                 {"fullAfter", fullAfter},
                 {"guard", g},
                 {"maxCompleteGapMs", maxCompleteGap(minus(*at, 300 * kNsPerMs), plus(*at, 600 * kNsPerMs))}};
    if (const uint64_t handover = p_->lastHandoverNs(); handover > *at) {
      e["handoverAfterFireMs"] = msBetween(handover, *at);
    }
    keepEvent(std::move(e), std::pair{minus(*at, 2 * kNsPerS), plus(*at, kNsPerS)});
  }
}

void CaptureMonitor::reportLastingEpisode(const TickTime& tt) {
  // Silent while a recovery sequence runs, and after the first report until fullAgain() clears the
  // flag.
  if (state_ != "half" || stillHalfReported_ || recIdx_ >= 0) return;
  if (!(plus(switchNs_, secondsToNs(settings_.unrecoveredAfter)) < tt.now)) return;
  stillHalfReported_ = true;
  plat::Dict e{{"event", std::string(kEventStillHalf)},
               {"at", isoOf(tt, tt.now)},
               {"switchAt", isoOf(tt, switchNs_)},
               {"afterS", settings_.unrecoveredAfter},
               {"gen", p_->gen()}};
  keepEvent(std::move(e), std::nullopt);
}

}  // namespace pelio
