#pragma once

// The state one run of the session command owns, from its entry checks to
// its result, and the step groups that work on it (each in its own file):
// the configuration pass, the steps after a capture start, the steady loop
// and the teardown.
//
//   SessionState s(args, id, host);
//   ... start-up fills it ...
//   if (runConfigurationPass(s) && afterCaptureStart(s)) steadyLoop(s);
//   plat::Dict result = finish(s);
//   commonEnding(s);
//
// Threads: the command's task owns every field and runs every step group.
// Shared with other threads, and therefore behind locks or shared by
// pointer so that late callbacks never reach a state that is gone:
// - stop (a Flag) and events (thread-safe): the link's close and resize
//   callbacks on the link's threads, the ticker's thread;
// - the watchdog slot (its own lock): the restart's cancellation test may
//   run on the capture start's threads;
// - stage and cancelled copy what they read (ids, times, the host's
//   callback, the stop flag, the cancel file's path), since the pipeline
//   and the link may call them from their own threads.
// Destruction (end of the command): the ticker stopped and joined, the
// watchdogs disarmed by their destructors (a session watchdog that expired
// keeps its emergency deadline until then), the still slot unlinked, the
// link closed by its destructor if the final clean-up did not.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/flag.h"
#include "agent/watchdog.h"
#include "display/arrangement.h"
#include "display/vd_config.h"
#include "display/virtual_display.h"
#include "platform/core/value.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/serial_queue.h"
#include "session/event_stream.h"
#include "session/session_args.h"
#include "session/session_command.h"
#include "session/session_ticker.h"
#include "session/session_watchdog.h"
#include "session/cursor_watch.h"
#include "stream/capture_options.h"
#include "stream/still_slot.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"

namespace pelio {

// The session watchdog of the current configuration pass. `lock_` guards
// `watchdog_`; a replaced or released watchdog is dropped outside the lock
// (its destructor cancels a timer).
class WatchdogSlot {
 public:
  // Replaces the watchdog there (releasing the old one).
  void put(std::shared_ptr<SessionWatchdog> watchdog);
  // Cancels the watchdog there, if any (it stays in the slot).
  void cancel();
  // Whether the watchdog there has expired.
  bool expired() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<SessionWatchdog> watchdog_;  // guarded by lock_
};

struct SessionState {
  SessionState(const plat::Dict& args, std::string id, const SessionHost& host);
  // Releases the session watchdog, which disarms an emergency deadline that
  // an expiry armed.
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Seconds since the start, in host ticks.
  double elapsed() const;
  // Wall-clock seconds since the start date.
  double wallSeconds() const;

  // ---- Fixed at the start. ----
  const SessionArgs args;
  const std::string id;
  const SessionHost host;
  std::chrono::system_clock::time_point startDate;
  uint64_t startTicks = 0;
  double seconds = 0;  // the start-up budget (CaptureStartSettings::seconds)
  std::filesystem::path cancelFile;
  std::filesystem::path stopFile;
  std::shared_ptr<Flag> stop = std::make_shared<Flag>();
  // The session's own log lines and the test of every step that may stop
  // early; both self-contained copies (see the threads note above).
  std::function<void(const std::string&)> stage;
  std::function<bool()> cancelled;

  // ---- Owned for the run. ----
  std::unique_ptr<Watchdog> startupWatchdog;
  std::unique_ptr<Watchdog> timeLimitWatchdog;
  std::shared_ptr<StreamLink> link;
  std::shared_ptr<EventStream> events;
  SessionTicker ticker;
  SavedArrangement saved;
  plat::Array windowsBefore;
  std::shared_ptr<VirtualDisplay> vd;  // absent with "existing"
  uint32_t displayId = 0;
  plat::rt::Queue restoreQueue;  // "session.restore"
  std::shared_ptr<WatchdogSlot> watchdogSlot = std::make_shared<WatchdogSlot>();
  std::string endText = "?";
  plat::Dict result;
  CaptureOptions options;
  std::shared_ptr<StillSlot> stillSlot;
  std::shared_ptr<CursorWatch> cursorWatch;

  // ---- The configuration pass's state. ----
  bool chroma444 = false;
  double totalBitrate = 0;  // bits per second
  uint32_t stillRevision = 0;
  bool firstStart = true;
  std::optional<VDConfig> storedConfig;  // a retry is possible only while present
  std::shared_ptr<StripeEncoders> encoders;
  std::shared_ptr<StreamPipeline> pipeline;
  std::optional<plat::desk::Mode> mode;
  int64_t stripeCount = 0;
  int64_t restartCount = 0;
};

// Sets the end text and, when given, "error" (and "failure") in the result:
// the bookkeeping of every way out.
void endWith(SessionState& s, std::string text, bool withError = false, const char* failure = nullptr);

// ---- The step groups (each returns false once the session takes a way out;
// the way out has then set the end text and its result keys). ----

// One configuration pass with its retries (configuration_pass.cc): true
// once a capture start succeeded.
bool runConfigurationPass(SessionState& s);
// The steps after a successful capture start (session_command.cc): false
// when the session was cancelled right after the start.
bool afterCaptureStart(SessionState& s);
// The steady loop (steady_loop.cc): returns at its way out.
void steadyLoop(SessionState& s);
// The loop's end conditions before the capture-stop test, in their order:
// the end text of the first that holds (a stop file that ends the session
// is removed; an expired watchdog also puts "failure"), else nullopt.
std::optional<std::string> endConditionMet(SessionState& s);

// The delay of the time-limit watchdog for a "maxSeconds" value: the value
// held to [0, 1e7] (NaN as 0), plus 120 s, so that no value fires it early
// or overflows its deadline.
double timeLimitWatchdogSeconds(double maxSeconds);

// ---- The ending (teardown.cc). ----

// The teardown: restores, destroys, reports; gives the result.
plat::Dict finish(SessionState& s);
// The saved arrangement put back on `queue` within 0.6 s: the restoration's
// result, or {"error": "display restoration deadline"}. Any thread.
plat::Dict restoreSaved(const plat::rt::Queue& queue, const SavedArrangement& saved);
// The link finished, then the cancel file removed (failures ignored).
void finalCleanUp(SessionState& s);
// After finish: the ticker stopped, the event stream finished, the final
// clean-up, the start-up watchdog cancelled.
void commonEnding(SessionState& s);
// The moved windows of other processes: movedWindows with only `ourPid`
// ignored, without the window server's own windows.
plat::Array otherWindowsMoved(const plat::Array& before, const plat::Array& after, int64_t ourPid);

// Texts of the session (each written in one place).
namespace SessionText {
inline constexpr char kStartupWatchdog[] = "session startup including synchronous OS calls";
inline constexpr char kTeardownWatchdog[] = "session teardown";
inline constexpr char kHostGone[] = "pelio-host is gone";
inline constexpr char kNoSocket[] = "capture start cancelled: host socket unavailable";
inline constexpr char kNoSave[] = "cannot save display arrangement";
inline constexpr char kNoDisplay[] = "virtual display init failed";
inline constexpr char kNoStillBuffer[] = "cannot map shared still capture buffer";
inline constexpr char kCancelled[] = "capture start cancelled";
inline constexpr char kNoMode[] = "no display mode: requested mode was not applied";
inline constexpr char kEncoders[] = "encoder sessions";
inline constexpr char kCaptureStart[] = "capture start: ";
inline constexpr char kWatchdogEnd[] = "session watchdog: no capture callbacks or pipeline heartbeat for 15 s";
inline constexpr char kWithdrawn[] = "command withdrawn or pelio-host closed the stream";
inline constexpr char kClosed[] = "pelio-host closed the stream";
inline constexpr char kStopFile[] = "stop file";
inline constexpr char kMaxSeconds[] = "maxSeconds";
inline constexpr char kKeepsStopping[] = "capture keeps stopping: ";
inline constexpr char kRestartFailed[] = "capture restart: ";
inline constexpr char kResizeNoStop[] = "capture resize failed to stop";
inline constexpr char kRestoreDeadline[] = "display restoration deadline";
inline constexpr char kPipelineDeadline[] = "pipeline cleanup deadline";
inline constexpr char kEncoderBackground[] = "encoder cleanup continues in background";
inline constexpr char kEndEvent[] = "viewer-session-end";
inline constexpr char kStopFileName[] = "session-stop";
inline constexpr char kCancelSuffix[] = ".cancel";
inline constexpr char kFailureCaptureStart[] = "capture_start";
inline constexpr char kFailureDisplayMode[] = "display_mode";
inline constexpr char kFailureStalled[] = "session_stalled";
}  // namespace SessionText

// The capture stops the loop restarts; the one that reaches this count ends
// the session.
inline constexpr int64_t kMaxCaptureStops = 6;

}  // namespace pelio
