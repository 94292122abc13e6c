#pragma once

// The soak test and the agent's event log "soak.log" in the logs directory.
//
// The event log holds one compact, sorted-key JSON object per line with
// "ts", "kind" and "pid" besides the event's own fields; every writer of the
// agent goes through emit().
//
// While the soak test is active it keeps one small capture stream of the
// main display open on "soak.frames" (a quarter of the display's size, at
// most one frame a second), counts its samples by frame status, and once a
// minute writes a "minute" event: the stream's state, the counts, the
// screen-capture permission, the content listing, permission-prompt
// windows, display sleep and screen lock. A stream the system stopped is
// started again by the next minute report.
//
//   Soak soak;                 // the agent's one; opens the event log
//   soak.start();              // "soak-start", the stream starts behind it
//   soak.stop("command");      // "soak-stop" with that reason
//
// Threads: every member may be called from any thread or task. start() and
// stop() are not run at the same time by their callers (the command loop
// runs one command at a time); the minute timer fires on the main queue and
// runs its report on a task; samples arrive on "soak.frames"; the stream's
// stop and start completions arrive on the capture framework's queue.
//
// Destruction: the object may go while its tasks still run (they share its
// state); the destructor cancels the timer, abandons a pending start and
// stops the stream without writing an event.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/line_log.h"
#include "platform/core/value.h"

namespace pelio {

// What the soak-control self-test found: the checks passed, and the first
// failed check's text when one failed.
struct SoakControlResult {
  int checksPassed = 0;
  std::optional<std::string> failure;
};

class Soak {
 public:
  // How often the minute report runs in the agent.
  static constexpr double kMinuteSeconds = 60.0;

  // Opens the event log (creating the logs directory and an empty file when
  // missing); starts nothing. `minuteSeconds` (positive, finite; anything
  // else means kMinuteSeconds) spaces the minute reports: tests shorten it.
  explicit Soak(double minuteSeconds = kMinuteSeconds);
  ~Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // True from start() until stop().
  bool active() const;

  // Marks the test active, emits "soak-start" with "preflight" (the
  // screen-capture permission, never prompting) and "build" (buildID()),
  // starts the stream on a task and arms the minute timer. Does nothing
  // while already active. Returns at once.
  void start();

  // Marks the test inactive, abandons a pending stream start, cancels the
  // timer, stops the stream without waiting for it and emits "soak-stop"
  // with "reason", also when it was not active.
  void stop(std::string_view reason);

  // One minute report, now, on the calling thread (a task): what the timer
  // runs. Nothing while the test is inactive; skipped while another report
  // runs. Its content request waits at most CaptureStartSettings::seconds();
  // a restart it begins is awaited (at most that limit too).
  void tick();

  // Appends one event: the fields plus "ts" (isoNow()), "kind" and "pid",
  // which replace fields of those names. Any thread; returns at once; a
  // line that cannot be written is dropped.
  void emit(std::string_view kind, plat::Dict fields = {});

  // The on-screen windows of permission-prompt processes as
  // "<owner>|layer<layer>", duplicates collapsed; empty without a list.
  static std::set<std::string> promptWindows();

  // The soak-control self-test: a fresh Soak whose stop must abandon a
  // pending start without any capture (3 checks). Its events reach the
  // event log before it returns (at most kSelfTestDrainSeconds).
  static SoakControlResult selfTestControl();

  // The event log, for the exit routine's drain.
  const LineLog& eventLog() const;

  struct Core;  // the state shared with the test's tasks and callbacks

 private:
  std::shared_ptr<Core> core_;
};

// Event kinds and texts the agent writes.
inline constexpr std::string_view kEventSoakStart = "soak-start";
inline constexpr std::string_view kEventSoakStop = "soak-stop";
inline constexpr std::string_view kEventStreamStarted = "stream-started";
inline constexpr std::string_view kEventStreamStartFailed = "stream-start-failed";
inline constexpr std::string_view kEventStreamStopped = "stream-stopped";
inline constexpr std::string_view kEventMinute = "minute";
inline constexpr std::string_view kSoakSelfTestReason = "offscreen selftest";
inline constexpr std::string_view kSoakStreamEndedDuringStartup = "soak stream ended during startup";
inline constexpr std::string_view kSoakNoDisplays = "no displays";
inline constexpr std::string_view kSoakContentTimeout = "error timeout";
inline constexpr std::string_view kSoakPreflightAlert = "preflight false";
inline constexpr double kSelfTestDrainSeconds = 2.0;

}  // namespace pelio
