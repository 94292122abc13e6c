#pragma once

// The shared state behind Soak: the object the capture framework calls back
// (delegate and sample output) and the test's tasks and timer hold, so that
// none of them outlives what it touches. Only the soak files include this.
//
// Threads and owners:
//   `stateLock` guards `active`, `startAttempt`, `stream` and `running`; it
//     is held only for reads and writes of them. Inside an attempt's
//     whileLive body the attempt's lock is held while `stateLock` is taken,
//     so the order is attempt lock, then `stateLock`, never the reverse.
//   `countsLock` guards `counts`: the sample handler on `q` adds to it and
//     the minute report takes it, neither waiting on the other's queue.
//   `lastFrameTicks` is an atomic written on `q` and read by the report.
//   `reporting` admits one minute report at a time; `restarts` and
//     `seenPromptWindows` belong to the report that holds it (its exchange
//     and release order successive reports).
//   `timerLock` guards `timer` (start, stop and destruction).
//   `out`, `q`, `minuteSeconds` and `started` are fixed at construction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/line_log.h"
#include "diagnostics/soak.h"
#include "platform/capture/capture_stream.h"
#include "platform/core/value.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer_source.h"
#include "stream/capture_start_attempt.h"

namespace pelio {

struct Soak::Core : plat::cap::StreamDelegate, std::enable_shared_from_this<Core> {
  using StreamRef = std::shared_ptr<plat::cap::CaptureStream>;

  explicit Core(double minuteSeconds);

  LineLog out;
  plat::rt::SerialQueue q;  // "soak.frames": the stream's sample queue
  const double minuteSeconds;
  const std::chrono::system_clock::time_point started;

  mutable std::mutex stateLock;
  bool active = false;                                // guarded by stateLock
  std::shared_ptr<CaptureStartAttempt> startAttempt;  // guarded by stateLock
  StreamRef stream;                                   // guarded by stateLock
  bool running = false;                               // guarded by stateLock

  std::mutex countsLock;
  std::map<int64_t, int64_t> counts;  // guarded by countsLock; frame status -> samples
  std::atomic<uint64_t> lastFrameTicks{0};

  std::atomic<bool> reporting{false};
  int64_t restarts = 0;                      // owned by the report holding `reporting`
  std::set<std::string> seenPromptWindows;   // likewise

  std::mutex timerLock;
  plat::rt::TimerSource timer;  // guarded by timerLock

  // soak.cc
  bool isActive() const;
  void start();
  void stop(std::string_view reason);
  // Inactive, attempt abandoned, timer cancelled, stream stopped: what both
  // stop and the destructor do. Gives nothing back; writes no event.
  void halt();
  void emit(std::string_view kind, plat::Dict fields);
  void armTimer();
  void cancelTimer();

  // soak_stream.cc
  // The bounded stream start; awaited by its caller, which is a task.
  void startStream();
  void captureStart(const std::shared_ptr<CaptureStartAttempt>& attempt);
  void didOutputSample(const plat::media::SampleBufferRef& sample, plat::cap::OutputType type);
  void didStopWithError(uint64_t streamID, const plat::Error& error) override;

  // soak_minute.cc
  struct Samples {
    std::map<int64_t, int64_t> counts;
    uint64_t lastFrameTicks = 0;
  };
  void tick();
  // Takes the counts, leaving none, and reads the last sample's time.
  Samples takeSamples();
  // Every field of "minute" but "shareableContent".
  plat::Dict minuteFields(bool preflight, Samples samples, bool wasRunning);
};

// Stops a stream's capture on a global queue of default quality of service,
// completion ignored, the caller not waiting; the stream goes with it.
void stopStreamLater(Soak::Core::StreamRef stream);

// The shareable content (desktop windows included, on-screen windows only),
// waited for at most `seconds`, looking at `giveUp` every 50 ms meanwhile.
// Exactly one of content and error is set when it came; neither otherwise.
struct ContentAnswer {
  std::optional<plat::cap::ShareableContent> content;
  std::optional<plat::Error> error;
};
ContentAnswer awaitShareableContent(double seconds, const std::function<bool()>& giveUp);

}  // namespace pelio
