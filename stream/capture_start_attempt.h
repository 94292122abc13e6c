#pragma once

// One bounded start of a capture stream, shared (std::shared_ptr) by the
// task that starts the stream, the stream's start completion and the task
// that waits for it. Once abandoned (by abandon(), a cancelled or timed-out
// wait) it records nothing more, refuses whileLive bodies, and a start
// completion that still arrives stops its stream.
//
//   auto attempt = std::make_shared<CaptureStartAttempt>();
//   attempt->whileLive([&] { stream->startCapture([attempt, stream](auto e) {
//     attempt->started(e, stage, [stream] { stream->stopCapture({}); }); }); });
//   attempt->wait(CaptureStartSettings::seconds(), cancelled, ready);  // throws
//
// Threads: any; `lock_` guards abandoned_ and result_. whileLive runs its
// body with lock_ held (so no body overlaps abandon(), and none runs after
// abandon() returned); started() calls stage and stop after releasing it;
// wait() calls cancelled and ready without it.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace pelio {

inline constexpr std::string_view kAttemptAbandoned = "capture start abandoned";
inline constexpr std::string_view kAttemptCancelled =
    "capture start cancelled: command withdrawn or host socket closed";
inline constexpr std::string_view kAttemptNoStart =
    "capture start timed out: the Mac may be waiting for a screen-recording confirmation. "
    "Someone at the Mac needs to check for it and click Allow. If no confirmation is visible, "
    "retry capture.";
inline constexpr std::string_view kAttemptNoFrame =
    "capture start timed out: SCStream started but delivered no complete encoded frame";
inline constexpr std::string_view kStageStarted = "stream started";
inline constexpr std::string_view kStageStartFailed = "stream start failed: ";
inline constexpr std::string_view kStageLateStart = "late stream start completion ignored; stopping";
// How often wait() looks at the attempt.
inline constexpr double kAttemptPollSeconds = 0.02;

class CaptureStartAttempt {
 public:
  CaptureStartAttempt() = default;
  CaptureStartAttempt(const CaptureStartAttempt&) = delete;
  CaptureStartAttempt& operator=(const CaptureStartAttempt&) = delete;

  // Runs body under the lock unless abandoned (then throws
  // CaptureStartFailure "capture start abandoned"); body's errors pass on.
  void whileLive(const std::function<void()>& body);
  // Records the outcome (nullptr = success) unless abandoned; a later call
  // replaces an earlier one.
  void complete(std::exception_ptr error);
  // The stream's start completion. Abandoned: stage("late stream start
  // completion ignored; stopping") and stop(), nothing recorded. Otherwise
  // records success or a PlatformFailure and reports "stream started" or
  // "stream start failed: <error description>".
  void started(const std::optional<plat::Error>& error, const std::function<void(const std::string&)>& stage,
               const std::function<void()>& stop);
  void abandon();
  bool isAbandoned() const;

  // Blocking, in the caller's thread (a task): looks every 20 ms until
  // `seconds` (negative counts as 0; one look at least) have passed.
  // Returns on success with ready(), or, with allowReadyBeforeCompletion,
  // on ready() before any result. Throws the recorded failure itself, or
  // abandons the attempt and throws CaptureStartFailure with the cancel text
  // or the time-out text for `operation` ("<operation> timed out" for
  // operations other than "capture start").
  void wait(double seconds, const std::function<bool()>& cancelled, const std::function<bool()>& ready = {},
            const std::string& operation = "capture start", bool allowReadyBeforeCompletion = false);

 private:
  mutable std::mutex lock_;
  bool abandoned_ = false;                     // guarded by lock_
  std::optional<std::exception_ptr> result_;   // guarded by lock_; nullptr inside = success
};

}  // namespace pelio
