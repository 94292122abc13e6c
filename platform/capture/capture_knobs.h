#pragma once

// The capture service's test controls, parsed in one place. A malformed
// value reads as the knob not being set (the sound path), never as a fault.
// take* counts a use down (one-shot faults); peek* does not, for knobs a
// stream looks at on every refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::cap::knobs {

struct StartFault {
  enum class Kind { ok, error, late, never } kind = Kind::ok;
  std::string text;  // error
  int64_t ms = 0;    // late
};
StartFault takeStartFault();
// cap.start.refuseDepths=3,4
bool depthRefused(int64_t depth);
bool takeFramesFirst();
bool takeFirstFrameNone();

struct StopFault {
  enum class Kind { ok, error, delay, never } kind = Kind::ok;
  int64_t ms = 0;
};
StopFault takeStopFault();

bool takeUpdateRefused();
bool takeRefilterRefused();
bool takeAddOutputRefused();

struct StopWithError {
  enum class When { now, afterMs, afterFrames } when = When::now;
  int64_t amount = 0;
  enum class Target { active, latest, id } target = Target::active;
  uint64_t streamID = 0;
  std::string raw;  // the knob's text: a new text starts the count again
};
std::optional<StopWithError> peekStopWithError();
// Counts one use of the knob when it fires.
void consumeStopWithError();

struct Rate {
  bool stall = false;
  double fps = 0;
};
std::optional<Rate> peekRate();

// cap.lagMs; 0 when unset.
double peekLagMs();

struct HalfRate {
  enum class Cure { restart, update, nudge, refilter, mfiToggle, reassert, none } cure = Cure::none;
  double handoverMs = 0;
  std::string raw;
};
std::optional<HalfRate> peekHalfRate();

std::optional<std::string> takeScript();

// cap.deliver when its value asks to hang ("hang", "hang:<ms>"); not counted down.
std::optional<std::string> peekDeliveryHang();

}  // namespace plat::cap::knobs
