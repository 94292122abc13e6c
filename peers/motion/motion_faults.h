#pragma once

// The faults a test (or platctl) can give the motion helper stand-in, as
// knobs of the shared desktop it inherits, so they reach a helper that the
// agent spawns:
//
//   motion.ready=never         never reports ready
//   motion.ready=delay:<ms>    reports ready that many ms after it could
//   motion.ready=2             writes 2 into the ready word instead of 1
//   motion.exitBeforeReady=<code>  exits with that status just before ready
//   motion.ignoreQuit          carries on after control 3
//   motion.ignoreTerm          carries on after SIGTERM
//   motion.startCounter=<n>    the first frame's counter is n instead of 1
//   motion.jump=<n>            after the first frame the counter skips n values
//   motion.badSlot             each frame record goes into the slot after its own
//   motion.vsyncStall          no refresh is counted (vsyncCount stays)
//   motion.sameShape           control 2 sets the same cursor shape every time
//   motion.geometry=nan        the screen geometry is written as NaN
//
//   MotionFaults faults = readMotionFaults();   // once, after the desktop is open
//   if (motionFaultOn(kIgnoreQuitKnob)) ...     // per event, for the others
//
// The start-up ones are read once; the per-event ones (ignoreQuit,
// ignoreTerm, badSlot, vsyncStall, sameShape) at every event they affect,
// so a knob with a use count applies to that many events.
//
// Threads: any (the knob store is the desktop's, behind its lock).

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::peers {

inline constexpr char kReadyKnob[] = "motion.ready";
inline constexpr char kExitBeforeReadyKnob[] = "motion.exitBeforeReady";
inline constexpr char kIgnoreQuitKnob[] = "motion.ignoreQuit";
inline constexpr char kIgnoreTermKnob[] = "motion.ignoreTerm";
inline constexpr char kStartCounterKnob[] = "motion.startCounter";
inline constexpr char kJumpKnob[] = "motion.jump";
inline constexpr char kBadSlotKnob[] = "motion.badSlot";
inline constexpr char kVsyncStallKnob[] = "motion.vsyncStall";
inline constexpr char kSameShapeKnob[] = "motion.sameShape";
inline constexpr char kGeometryKnob[] = "motion.geometry";

enum class ReadyFault { none, never, delay, two };

struct MotionFaults {
  ReadyFault ready = ReadyFault::none;
  uint32_t readyDelayMs = 0;
  std::optional<int> exitBeforeReady;
  uint64_t startCounter = 1;
  uint64_t jump = 0;
  bool geometryNaN = false;
  // Knob values that were set but not understood, for the log.
  std::string ignored;
};

// Reads (and uses up one use of) each start-up knob.
MotionFaults readMotionFaults();

// The value forms, parsed; exposed for the tests.
struct ReadyKnob {
  ReadyFault fault = ReadyFault::none;
  uint32_t delayMs = 0;
};
std::optional<ReadyKnob> parseReadyKnob(const std::string& value);

// Whether a per-event knob is on (using up one use).
bool motionFaultOn(const char* knob);

}  // namespace pelio::peers
