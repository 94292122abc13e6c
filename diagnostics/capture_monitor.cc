// The capture monitor's object, its run loop, its output lines and the
// ingestion of the measurements into per-second records.

#include "diagnostics/capture_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "diagnostics/capture_monitor_internal.h"
#include "diagnostics/display_probe.h"
#include "diagnostics/windows_on.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/main_loop.h"

namespace pelio {

using namespace monitor_detail;

namespace {

plat::Array textList(const std::vector<std::string>& texts) {
  plat::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

std::string isoOfWallNs(int64_t wallNs) {
  return isoFormatter().string(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wallNs))));
}

}  // namespace

CaptureMonitor::Clock CaptureMonitor::Clock::system() {
  return {[] { return pelio::hostNs(pelio::now()); },
          [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
          }};
}

CaptureMonitor::CaptureMonitor(std::shared_ptr<StreamPipeline> p, PSShared* shm, uint32_t vd,
                               std::filesystem::path out, std::vector<std::string> actions, bool cvLink)
    : CaptureMonitor(watch(std::move(p)), shm, vd, std::move(out), std::move(actions), cvLink, Clock::system()) {}

CaptureMonitor::CaptureMonitor(std::shared_ptr<Pipeline> p, PSShared* shm, uint32_t vd, std::filesystem::path out,
                               std::vector<std::string> actions, bool cvLink, Clock clock)
    : p_(std::move(p)),
      shm_(shm),
      vd_(vd),
      vdBounds_(plat::desk::bounds(vd)),
      out_(std::move(out)),
      actions_(std::move(actions)),
      cv_(cvLink ? CVLinkRecorder::create(vd) : nullptr),
      clock_(std::make_shared<const Clock>(std::move(clock))),
      rec_(makeRecoveryBox()) {
  // Frames and refreshes from before this point are not counted, while rowsDone_ stays 0, so the
  // pipeline's log is read from its first row.
  if (shm_) {
    countersDone_ = loadFrameCount(*shm_);
    vsyncDone_ = loadVsyncCount(*shm_);
  }
}

CaptureMonitor::~CaptureMonitor() {
  std::lock_guard g(tasksLock_);
  for (const auto& task : tasks_) task.cancel();
}

void CaptureMonitor::run(const std::function<bool()>& stop) {
  probe("start");
  for (;;) {
    // A cancelled run task ends like a stopped one: its sleeps no longer wait.
    const bool final = stop() || plat::rt::Task::isCancelled();
    tick(final);
    if (final) break;
    sleepSeconds(0.25);
  }
  actionTask_.cancel();
  // Stopped but not reset: the "end" probe still reads the periods from it.
  if (cv_) cv_->stop();
  probe("end");
}

void CaptureMonitor::emit(std::string_view kind, plat::Dict fields) {
  fields["kind"] = std::string(kind);
  if (!fields.contains("t")) fields["t"] = isoOfWallNs(clock_->wallNs());
  out_.write(jsonString(plat::Value(std::move(fields))));
}

void CaptureMonitor::probe(std::string_view why) {
  plat::Dict m;
  m["why"] = std::string(why);
  plat::Dict display;
  // The block writes to a local that is read on the next line, so onMain() must not return before
  // the block has run.
  plat::rt::onMain([&] { display = displayProbe(vd_); });
  m["display"] = std::move(display);
  m["stream"] = p_->configJSON();
  m["state"] = state_;
  if (cv_) {
    m["cvActualPeriodMs"] = cv_->actualPeriodMs();
    m["cvNominalPeriodMs"] = cv_->nominalPeriodMs();
  }
  std::vector<std::string> w = windowsOn(vdBounds_);
  m["windows"] = textList(w);
  // Remembered so that windowPoll() doesn't report a list this line already shows.
  windowSig_ = std::move(w);
  emit("probe", std::move(m));
}

// The order matters: rows, helper data and link callbacks are taken in first, then old entries are
// trimmed, then the rate is judged. classify() needs the recent lists filled, and
// writeClosedSeconds() comes after the reads so that a second is closed with this tick's samples
// in it.
void CaptureMonitor::tick(bool final) {
  TickTime tt;
  tt.now = clock_->hostNs();
  // The wall clock first, the host time right after it.
  const int64_t wall = clock_->wallNs();
  // Adding this offset turns a host time into wall time: host 5 s at wall 105 s gives 100 s, so a
  // row at host 3 s belongs to wall 103 s. One offset serves the whole tick.
  tt.wall = wall - static_cast<int64_t>(clock_->hostNs());

  readRows(tt, final);
  const bool motion = shm_ ? readHelper(tt) : false;
  readRecorder(tt);
  trimRecent(tt.now);
  classify(tt, motion);
  handleGuardEvents(tt);
  reportLastingEpisode(tt);
  advanceSequence(tt);
  retrySequence(tt);
  periodicRestart(tt, motion);
  writeClosedSeconds(tt, final);
  periodicProbe(tt.now);
  windowPoll(tt.now);
}

// Finds the record of the wall-clock second that holds ns, or makes an empty one; the key is that
// second's number since 1970.
CaptureMonitor::Sec& CaptureMonitor::secOf(const TickTime& tt, uint64_t ns) {
  return secs_[floorDiv(tt.wall + static_cast<int64_t>(ns), static_cast<int64_t>(kNsPerS))];
}

std::string CaptureMonitor::isoOf(const TickTime& tt, uint64_t ns) const {
  return isoOfWallNs(tt.wall + static_cast<int64_t>(ns));
}

void CaptureMonitor::readRows(const TickTime& tt, bool final) {
  StreamLog& L = p_->log();
  const int64_t count = L.count();
  while (rowsDone_ < count) {
    const int64_t r = rowsDone_;
    // Acquire pairs with the pipeline's release of arrival, its last cell.
    const uint64_t a = L.arrival.acquire(r);
    // An unfilled row stops the loop rather than being skipped, so rows are taken strictly in log
    // order.
    if (a == 0) break;
    // A row younger than 20 ms waits for the next tick, except in the last.
    if (!final && tt.now < plus(a, 20 * kNsPerMs)) break;
    rowsDone_ += 1;
    Sec& S = secOf(tt, a);
    S.gens.insert(L.gen[r]);
    // Repeats get their own count and stay out of recentRows_, so they can't shift the half or
    // full ratio.
    if (L.action[r] == 4) {
      S.repeats += 1;
      continue;
    }
    const int8_t st = L.status[r];
    const uint64_t d = L.displayTime[r];
    if (st == 0) {
      S.complete += 1;
      // Zero stands for no commit time, and then no latency sample is taken.
      if (const uint64_t c = L.commit[r]; c != 0) {
        S.c2a.push_back(msBetween(a, c));
        if (d != 0) S.c2d.push_back(msBetween(d, c));
      }
    } else if (st == 1) {
      S.idle += 1;
    } else {
      S.other += 1;
    }
    if (d != 0) S.d2a.push_back(msBetween(a, d));
    // Rows with other statuses go in too: rate() passes over them, but they separate complete
    // neighbours in estimateSwitch().
    recentRows_.push_back({a, st});
  }
}

bool CaptureMonitor::readHelper(const TickTime& tt) {
  PSShared& s = *shm_;
  const bool motion = loadControl(s) == kPSControlMove;

  const uint64_t n = loadFrameCount(s);
  // At most the newest 32768 frames are read. With 1000 done and 40000 counted, countersDone_
  // jumps to 7232 and reading goes on at 7233.
  if (countersDone_ + 32768 < n) countersDone_ = n - 32768;
  while (countersDone_ < n) {
    countersDone_ += 1;
    const auto rec = readFrameRecord(s, countersDone_);
    if (!rec) continue;
    const uint64_t t = hostNs(rec->commit);
    secOf(tt, t).changes += 1;
    recentCommits_.push_back(t);
  }

  const uint64_t m = loadVsyncCount(s);
  if (vsyncDone_ + 32768 < m) vsyncDone_ = m - 32768;
  if (vsyncDone_ < m) {
    for (const PSRefreshEntry& e : readRefreshEntries(s, m, true, vsyncDone_)) {
      const uint64_t l = hostNs(e.linkTs);
      const uint64_t r = hostNs(e.arrive);
      Sec& S = secOf(tt, l);
      S.vsyncs += 1;
      S.linkLag.push_back(msBetween(r, l));
      // lastLinkTs_ outlives the tick, so a tick's first refresh is measured against the last one
      // of an earlier tick; 0 means there is none yet.
      if (lastLinkTs_ != 0) S.linkPeriod.push_back(msBetween(l, lastLinkTs_));
      lastLinkTs_ = l;
    }
    // Entries overwritten while they were copied are gone for good.
    vsyncDone_ = m;
  }
  return motion;
}

void CaptureMonitor::readRecorder(const TickTime& tt) {
  if (!cv_) return;
  for (const CVLinkRecorder::Tick& t : cv_->drain()) {
    Sec& S = secOf(tt, t.now);
    S.cvLag.push_back(msBetween(t.cb, t.now));
    if (lastCvNow_ != 0) S.cvPeriod.push_back(msBetween(t.now, lastCvNow_));
    lastCvNow_ = t.now;
  }
}

// Start of the window that counts toward a periodic restart's report; the first 300 ms after the
// restart are left out. It means nothing while lastPeriodicRestart_ is 0, so trimRecent() checks
// that too.
uint64_t CaptureMonitor::periodicFrom() const { return plus(lastPeriodicRestart_, 300 * kNsPerMs); }

void CaptureMonitor::trimRecent(uint64_t now) {
  const bool counting = lastPeriodicRestart_ != 0;
  const uint64_t from = periodicFrom();
  auto old = [now](uint64_t t) { return plus(t, 5 * kNsPerS) < now; };
  // The predicate also counts, which works because erase_if calls it once per element. With now at
  // 20 s and a restart at 14 s, a row from 14.5 s is added to periodicTrimmed_ and dropped; one
  // from 14.2 s is only dropped. The remaining rows keep their order, as estimateSwitch() and
  // maxCompleteGap() need.
  std::erase_if(recentRows_, [&](const Row& r) {
    if (!old(r.t)) return false;
    // Trimmed entries are older than any later report's window end.
    if (counting && r.t >= from) {
      if (r.st == 0) periodicTrimmed_.complete += 1;
      if (r.st == 1) periodicTrimmed_.idle += 1;
    }
    return true;
  });
  std::erase_if(recentCommits_, [&](uint64_t t) {
    if (!old(t)) return false;
    if (counting && t >= from) periodicTrimmed_.changes += 1;
    return true;
  });
}

void CaptureMonitor::writeClosedSeconds(const TickTime& tt, bool final) {
  // At wall second 12.6 the limit is 11, so seconds up to 10 are written and 11 stays open for
  // rows taken in late. The final tick writes whatever is left.
  const int64_t limit = final ? std::numeric_limits<int64_t>::max()
                              : floorDiv(tt.wall + static_cast<int64_t>(tt.now), static_cast<int64_t>(kNsPerS)) - 1;
  while (!secs_.empty() && secs_.begin()->first < limit) {
    // The extracted node owns the record, so S stays valid after it has left the map.
    auto node = secs_.extract(secs_.begin());
    const int64_t s = node.key();
    Sec& S = node.mapped();
    plat::Dict m;
    m["t"] = isoOfWallNs(s * static_cast<int64_t>(kNsPerS));
    m["complete"] = S.complete;
    m["idle"] = S.idle;
    m["changes"] = S.changes;
    m["vsyncs"] = S.vsyncs;
    if (S.other > 0) m["other"] = S.other;
    if (S.repeats > 0) m["repeats"] = S.repeats;
    // Phase and state are those of the tick that writes the line, not of the second it describes.
    m["phase"] = static_cast<int64_t>(p_->phase());
    m["state"] = state_;
    plat::Array gens;
    for (const int64_t g : S.gens) gens.emplace_back(g);
    m["gens"] = std::move(gens);
    const std::pair<const char*, std::vector<double>*> lists[] = {
        {"linkLagMs", &S.linkLag},          {"linkPeriodMs", &S.linkPeriod},
        {"commitToArrivalMs", &S.c2a},      {"commitToDisplayMs", &S.c2d},
        {"displayToArrivalMs", &S.d2a},     {"cvLagMs", &S.cvLag},
        {"cvPeriodMs", &S.cvPeriod}};
    for (const auto& [key, xs] : lists) {
      // Each list is used once, so it is moved; an empty one leaves its key out.
      if (auto v = med(std::move(*xs))) m[key] = *v;
    }
    emit("sec", std::move(m));
  }
}

void CaptureMonitor::periodicProbe(uint64_t now) {
  // Written as a negated test so that NaN also turns the probes off.
  if (!(settings_.probeEvery > 0)) return;
  // lastProbe_ starts at 0 and the "start" probe doesn't set it, so the first tick probes again if
  // the host clock is already past probeEvery.
  if (!(plus(lastProbe_, secondsToNs(settings_.probeEvery)) < now)) return;
  lastProbe_ = now;
  probe("periodic");
}

void CaptureMonitor::windowPoll(uint64_t now) {
  if (!(settings_.windowPoll > 0)) return;
  if (!(plus(lastWindowPoll_, secondsToNs(settings_.windowPoll)) < now)) return;
  lastWindowPoll_ = now;
  std::vector<std::string> w = windowsOn(vdBounds_);
  if (w == windowSig_) return;
  windowSig_ = w;
  emit("windows", {{"windows", textList(w)}});
}

CaptureMonitor::Counts CaptureMonitor::rate(uint64_t from, uint64_t to) const {
  Counts c;
  for (const Row& r : recentRows_) {
    // The end is excluded, so adjoining windows don't count a row twice.
    if (r.t < from || r.t >= to) continue;
    if (r.st == 0) c.complete += 1;
    if (r.st == 1) c.idle += 1;
  }
  for (const uint64_t t : recentCommits_) {
    if (t >= from && t < to) c.changes += 1;
  }
  return c;
}

double CaptureMonitor::maxCompleteGap(uint64_t from, uint64_t to) const {
  double gap = 0;
  std::optional<uint64_t> prev;
  for (const Row& r : recentRows_) {
    // Rows that are not complete are skipped, so the gap runs across them: complete at 100 ms,
    // idle at 108 and complete at 117 give 17.
    if (r.st != 0 || r.t < from || r.t > to) continue;
    if (prev) gap = std::max(gap, msBetween(r.t, *prev));
    prev = r.t;
  }
  return gap;
}

// Works on its own copy because nth_element reorders it. {4, 1, 3, 2} has its middle at index 2,
// which gives 3; a value of 8.33349 is rounded to 8.333.
std::optional<double> CaptureMonitor::med(std::vector<double> xs) {
  if (xs.empty()) return std::nullopt;
  const auto mid = xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2);
  std::nth_element(xs.begin(), mid, xs.end());
  return std::round(*mid * 1000) / 1000;
}

}  // namespace pelio
