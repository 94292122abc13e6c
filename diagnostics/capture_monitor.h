#pragma once

// Watches one run of the stream command while the motion helper animates
// the captured display. Every quarter second a tick takes in what happened
// since the last one (the pipeline's per-frame log rows, the helper's frames
// and display refreshes from the shared-memory file, the display link's
// callbacks when recorded), folds it into one record per wall-clock second,
// classifies the last half second as "half", "full", "mixed" or
// "nomotion", reports switches between half and full rate and the
// pipeline's half-rate guard events, tries the recovery actions on the
// pipeline and restarts capture periodically when asked to. Everything goes
// as compact JSON lines into "monitor.jsonl".
//
//   CaptureMonitor mon(pipeline, motion.shm(), vd.id(), dir / "monitor.jsonl", {"update", "restart"}, cvLink);
//   mon.settings().restartEvery = 30;          // settings: before run()
//   ManagedFlag stop;
//   auto task = rt::Task::detach([&] { mon.run([&] { return stop.value(); }); });
//   ... phases ...; stop.setValue(true); task.join(...);
//   mon.waitForActions(CaptureStartSettings::seconds());   // before abandonCapture
//   result["monitorEvents"] = mon.events();     // and mon.eventWindows() for the CSV cut
//
// Threads: run() and every tick, probe and emit run in the one task that
// calls run() (or, in tests, the thread that calls tick()); every field
// is that task's, except the recovery box (its lock guards the action
// results and the time the current action returned) which the action tasks
// write, and the task list (`tasksLock_`), which waitForActions() reads
// from the owner's thread. probe() hops to the main thread for displayProbe only. Recovery
// actions and periodic restarts run in tasks of their own; each holds the
// pipeline, the recovery box and the clock by shared ownership, so one that
// outlives the monitor touches nothing freed.
//
// Destruction: the owner stops the run, then calls waitForActions() before
// it abandons capture (so no restart starts a stream behind its back) and
// before it releases the monitor. The destructor requests cancellation of
// the tasks still running and does not wait for them. The display-link
// recorder, when made, records until run() ends or the monitor goes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/line_log.h"
#include "diagnostics/cv_link_recorder.h"
#include "diagnostics/ps_shared.h"
#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "platform/runtime/task.h"
#include "stream/stream_log.h"

namespace pelio {

class StreamPipeline;

// Event names and texts the monitor writes.
inline constexpr std::string_view kMonitorFile = "monitor.jsonl";
inline constexpr std::string_view kEventSwitch = "switch";
inline constexpr std::string_view kEventFullAgain = "full-again";
inline constexpr std::string_view kEventGuardFired = "guard-fired";
inline constexpr std::string_view kEventStillHalf = "still-half";
inline constexpr std::string_view kEventUnrecovered = "unrecovered";
inline constexpr std::string_view kEventRetry = "retry";
inline constexpr std::string_view kEventPeriodicRestartResult = "periodic-restart-result";
inline constexpr std::string_view kUnknownAction = "unknown action";
inline constexpr std::string_view kRestartInProgress = "restart already in progress";
inline constexpr std::string_view kActionLogPrefix = "monitor: recovery action ";
inline constexpr std::string_view kPeriodicRestartFailed = "monitor: periodic restart failed: ";

class CaptureMonitor {
 public:
  // What the monitor reads from and does to the pipeline it watches; the
  // stream pipeline in production (watch()), a stand-in in tests. The
  // reads come from the monitor's task; the four actions from action tasks,
  // blocking until they are done and throwing the pipeline's error.
  class Pipeline {
   public:
    virtual ~Pipeline() = default;
    virtual StreamLog& log() = 0;
    virtual int8_t phase() const = 0;
    virtual int64_t gen() const = 0;
    virtual uint64_t lastHandoverNs() const = 0;
    virtual std::vector<plat::Dict> guardEvents() const = 0;
    virtual plat::Dict configJSON() const = 0;
    // False when it did nothing because another restart was under way.
    virtual bool restart(bool makeBeforeBreak, double pauseMs) = 0;
    virtual void reapplyConfig(bool nudge) = 0;
    virtual void toggleFrameInterval() = 0;
    virtual void reapplyFilter() = 0;
  };
  static std::shared_ptr<Pipeline> watch(std::shared_ptr<StreamPipeline> p);

  // The two clocks of a tick; tests drive them. Both are called from the
  // monitor's task and hostNs also from action tasks, so a driven clock
  // reads atomics.
  struct Clock {
    std::function<uint64_t()> hostNs;  // host nanoseconds now
    std::function<int64_t()> wallNs;   // wall-clock nanoseconds since 1970
    static Clock system();
  };

  // Settings the owner may change before run(). Seconds; 0 or less (or not
  // a number) turns the poll, the probes or the restarts off.
  struct Settings {
    double windowPoll = 1;
    double probeEvery = 10;
    double actionTimeout = 3;
    double retryAfter = 20;
    double unrecoveredAfter = 5;
    double restartEvery = 0;
    std::string restartMode = "restart";
  };

  // One wall-clock second's counts and samples (milliseconds).
  struct Sec {
    int64_t complete = 0, idle = 0, other = 0, repeats = 0, changes = 0, vsyncs = 0;
    std::vector<double> linkLag, linkPeriod, c2a, c2d, d2a, cvLag, cvPeriod;
    std::set<int64_t> gens;
  };

  // A recent log row: arrival (host ns) and capture status.
  struct Row {
    uint64_t t = 0;
    int8_t st = 0;
  };

  struct Counts {
    int64_t complete = 0, idle = 0, changes = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // Opens `out` through LineLog, records the display link of vd when
  // cvLink (none when that fails), and starts counting the helper's frames
  // and refreshes from the counts the file shows now. shm may be null.
  // Never fails.
  CaptureMonitor(std::shared_ptr<StreamPipeline> p, PSShared* shm, uint32_t vd, std::filesystem::path out,
                 std::vector<std::string> actions, bool cvLink);
  CaptureMonitor(std::shared_ptr<Pipeline> p, PSShared* shm, uint32_t vd, std::filesystem::path out,
                 std::vector<std::string> actions, bool cvLink, Clock clock);
  ~CaptureMonitor();
  CaptureMonitor(const CaptureMonitor&) = delete;
  CaptureMonitor& operator=(const CaptureMonitor&) = delete;

  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }

  // Probes "start", ticks every 0.25 s (counted from a tick's end) until the
  // tick that found stop() true, requests cancellation of the latest action,
  // stops the display link and probes "end". Blocking, from a task.
  void run(const std::function<bool()>& stop);

  // Waits at most `seconds` in all for the recovery actions and periodic
  // restarts under way; true when none is left. Any thread, also while
  // run() still goes on (a task started meanwhile is not waited for).
  bool waitForActions(double seconds);

  // After run(): every event kept, in order, and the (start, end) host-ns
  // windows around them.
  const std::vector<plat::Dict>& events() const { return events_; }
  const std::vector<std::pair<uint64_t, uint64_t>>& eventWindows() const { return eventWindows_; }

  // ---- Inner steps (the monitor's task; public for tests). ----

  // Writes one line: fields with "kind" (replaced) and "t" (the wall clock
  // now, unless fields has one).
  void emit(std::string_view kind, plat::Dict fields);
  // One "probe" line; sets the window signature.
  void probe(std::string_view why);
  // One monitoring step; the final one takes every filled row at once and
  // writes every open second.
  void tick(bool final);
  // Recent rows with from ≤ t < to by status 0 and 1, recent commits so.
  Counts rate(uint64_t from, uint64_t to) const;
  // The largest gap in ms between consecutive complete recent rows with
  // from ≤ t ≤ to; 0 with fewer than two.
  double maxCompleteGap(uint64_t from, uint64_t to) const;
  // The upper median rounded to three decimals; none without samples.
  static std::optional<double> med(std::vector<double> xs);
  // When a half-rate episode began, from the recent rows (oldest first):
  // the row after the newest pair of complete rows older than now − 50 ms,
  // else now − 550 ms.
  static uint64_t estimateSwitch(const std::vector<Row>& rows, uint64_t now);

  // ---- State views for tests. ----
  const std::string& state() const { return state_; }
  int64_t recIdx() const { return recIdx_; }
  uint64_t recGiveUpUntil() const { return recGiveUpUntil_; }
  uint64_t switchNs() const { return switchNs_; }
  int64_t rowsDone() const { return rowsDone_; }
  int64_t periodicCount() const { return periodicCount_; }
  const std::map<int64_t, Sec>& secs() const { return secs_; }
  CVLinkRecorder* recorder() const { return cv_.get(); }
  // The writer of "monitor.jsonl" (a test drains it before reading).
  const LineLog& output() const { return out_; }

  // What the action tasks share with the monitor (capture_recovery.cc).
  struct RecoveryBox;

 private:
  struct TickTime {
    uint64_t now;
    int64_t wall;  // W: wall-clock ns minus host ns
  };

  // Ingestion (capture_monitor.cc).
  void readRows(const TickTime& tt, bool final);
  bool readHelper(const TickTime& tt);
  void readRecorder(const TickTime& tt);
  void trimRecent(uint64_t now);
  uint64_t periodicFrom() const;
  void writeClosedSeconds(const TickTime& tt, bool final);
  void periodicProbe(uint64_t now);
  void windowPoll(uint64_t now);
  Sec& secOf(const TickTime& tt, uint64_t ns);
  std::string isoOf(const TickTime& tt, uint64_t ns) const;

  // Classification and its events (capture_classifier.cc).
  void classify(const TickTime& tt, bool motion);
  void switchToHalf(const TickTime& tt, const Counts& window);
  void fullAgain(const TickTime& tt);
  void handleGuardEvents(const TickTime& tt);
  void reportLastingEpisode(const TickTime& tt);
  void keepEvent(plat::Dict event, std::optional<std::pair<uint64_t, uint64_t>> window);

  // Recovery and periodic restarts (capture_recovery.cc).
  void startSequence(const TickTime& tt);
  void startAction(uint64_t now);
  void advanceSequence(const TickTime& tt);
  void retrySequence(const TickTime& tt);
  void periodicRestart(const TickTime& tt, bool motion);
  void reportPeriodicRestart(const TickTime& tt);
  void track(plat::rt::TaskHandle task);
  // The current sequence's results, and whether the current action has
  // returned as a restart skipped because another was under way.
  struct RecoverySnapshot {
    plat::Array log;
    bool currentSkipped = false;
  };
  RecoverySnapshot recoverySnapshot() const;
  static std::shared_ptr<RecoveryBox> makeRecoveryBox();

  const std::shared_ptr<Pipeline> p_;
  PSShared* const shm_;
  const uint32_t vd_;
  const plat::Rect vdBounds_;
  LineLog out_;
  const std::vector<std::string> actions_;
  std::unique_ptr<CVLinkRecorder> cv_;
  const std::shared_ptr<const Clock> clock_;
  Settings settings_;

  bool stillHalfReported_ = false;
  uint64_t lastPeriodicRestart_ = 0;
  int64_t periodicCount_ = 0;
  std::string lastPeriodicMode_;
  int64_t guardSeen_ = 0;
  std::vector<plat::Dict> events_;
  std::vector<std::pair<uint64_t, uint64_t>> eventWindows_;
  std::string state_ = "start";
  int64_t rowsDone_ = 0;
  uint64_t countersDone_ = 0;
  uint64_t vsyncDone_ = 0;
  uint64_t lastLinkTs_ = 0;
  uint64_t lastCvNow_ = 0;
  std::map<int64_t, Sec> secs_;
  std::vector<Row> recentRows_;
  std::vector<uint64_t> recentCommits_;
  // What trimming took out of the recent lists inside the window of the
  // last periodic restart's report, so the report counts its whole window
  // (the recent lists keep only 5 s).
  Counts periodicTrimmed_;
  int64_t halfRun_ = 0;
  int64_t fullRun_ = 0;
  uint64_t switchNs_ = 0;
  uint64_t lastProbe_ = 0;
  uint64_t lastWindowPoll_ = 0;
  std::vector<std::string> windowSig_;
  int64_t recIdx_ = -1;
  uint64_t recActionStart_ = 0;
  uint64_t recGiveUpUntil_ = 0;
  const std::shared_ptr<RecoveryBox> rec_;
  plat::rt::TaskHandle actionTask_;
  // Actions and periodic restarts not yet seen finished; the owner may wait
  // for them while the run still goes on.
  mutable std::mutex tasksLock_;
  std::vector<plat::rt::TaskHandle> tasks_;  // guarded by tasksLock_
};

}  // namespace pelio
