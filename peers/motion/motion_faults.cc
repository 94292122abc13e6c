/*
 * Turns the text of the start-up knobs into a MotionFaults value. Each knob is taken from the
 * store and parsed strictly; a value that does not fit leaves its default in place and is added to
 * the `ignored` text. Per-event knobs bypass that struct and are looked up through motionFaultOn
 * at the moment they matter.
 */
#include "peers/motion/motion_faults.h"

#include <charconv>
#include <string_view>

#include "platform/core/knob.h"

namespace pelio::peers {
namespace {

// Accepts a number only when it is the entire text and fits T: "250" passes, while "250ms", "+5",
// an empty text and an overflowing value give nullopt.
template <typename T>
std::optional<T> whole(std::string_view text) {
  T v{};
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return v;
}

void note(std::string& ignored, const char* knob, const std::string& value) {
  if (!ignored.empty()) ignored += ", ";
  ignored += std::string(knob) + "=" + value;
}

}  // namespace

std::optional<ReadyKnob> parseReadyKnob(const std::string& value) {
  if (value == "never") return ReadyKnob{ReadyFault::never, 0};
  if (value == "2") return ReadyKnob{ReadyFault::two, 0};
  constexpr std::string_view kDelay = "delay:";
  // "delay:250" leaves "250" to parse and gives a delay of 250 ms; "delay:" alone leaves nothing
  // and is refused.
  if (value.rfind(kDelay, 0) == 0) {
    // At most a day: the wait is a deadline on the steady clock.
    auto ms = whole<uint32_t>(std::string_view(value).substr(kDelay.size()));
    if (ms && *ms <= 86'400'000) return ReadyKnob{ReadyFault::delay, *ms};
  }
  return std::nullopt;
}

MotionFaults readMotionFaults() {
  MotionFaults f;
  if (auto v = plat::knob::take(kReadyKnob)) {
    if (auto ready = parseReadyKnob(*v)) {
      f.ready = ready->fault;
      f.readyDelayMs = ready->delayMs;
    } else {
      note(f.ignored, kReadyKnob, *v);
    }
  }
  if (auto v = plat::knob::take(kExitBeforeReadyKnob)) {
    auto code = whole<int>(*v);
    // The range is what an exit status can carry in its one byte.
    if (code && *code >= 0 && *code <= 255) f.exitBeforeReady = *code;
    else note(f.ignored, kExitBeforeReadyKnob, *v);
  }
  if (auto v = plat::knob::take(kStartCounterKnob)) {
    auto n = whole<uint64_t>(*v);
    // Counter 0 names no record; far beyond the ring's 64-bit range is no use.
    if (n && *n >= 1 && *n <= (uint64_t{1} << 62)) f.startCounter = *n;
    else note(f.ignored, kStartCounterKnob, *v);
  }
  if (auto v = plat::knob::take(kJumpKnob)) {
    auto n = whole<uint64_t>(*v);
    // 0 is accepted and equals the default, no jump.
    if (n && *n <= (uint64_t{1} << 62)) f.jump = *n;
    else note(f.ignored, kJumpKnob, *v);
  }
  if (auto v = plat::knob::take(kGeometryKnob)) {
    if (*v == "nan") f.geometryNaN = true;
    else note(f.ignored, kGeometryKnob, *v);
  }
  return f;
}

bool motionFaultOn(const char* knob) { return plat::knob::enabled(knob); }

}  // namespace pelio::peers
