#include "agent/modes_command.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "display/vd_config.h"
#include "display/virtual_display.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

// Each candidate costs at most a creation (a little over 3.5 s), a settle
// (5 s at most) and the pause; 8 s each plus a margin bounds a hang.
constexpr double kSecondsPerCandidate = 8.0;
constexpr double kWatchdogMargin = 30.0;
// Lets the window server remove the display just destroyed before the next
// one asks for its identity.
constexpr double kPauseSeconds = 1.5;
constexpr char kNoDisplay[] = "init returned nil";

plat::Array mode(double w, double h, double hz) { return {w, h, hz}; }

// The settings the probe tries when the host names none: the default mode,
// its double, two modes at once, a display without HiDPI, and two faster
// refresh rates.
plat::Array builtInCandidates() {
  return {
      plat::Dict{{"hiDPI", 1}, {"modes", plat::Array{mode(1512, 945, 120)}}},
      plat::Dict{{"hiDPI", 1}, {"modes", plat::Array{mode(3024, 1890, 120)}}},
      plat::Dict{{"hiDPI", 1}, {"modes", plat::Array{mode(1512, 945, 120), mode(1512, 945, 60)}}},
      plat::Dict{{"hiDPI", 0}, {"modes", plat::Array{mode(3024, 1890, 120)}}, {"wantPoints", plat::Array{3024, 1890}}},
      plat::Dict{{"hiDPI", 1}, {"modes", plat::Array{mode(1512, 945, 144)}}, {"wantHz", 144.0}},
      plat::Dict{{"hiDPI", 1}, {"modes", plat::Array{mode(1512, 945, 240)}}, {"wantHz", 240.0}},
  };
}

// "candidates" when it is a list of dictionaries (an empty one included),
// else the built-in list.
plat::Array chooseCandidates(const plat::Dict& args) {
  auto it = args.find("candidates");
  if (it != args.end()) {
    if (const plat::Array* given = it->second.asArray();
        given != nullptr && std::all_of(given->begin(), given->end(), [](const plat::Value& v) { return v.isDict(); }))
      return *given;
  }
  return builtInCandidates();
}

plat::Dict probe(const plat::Dict& settings, const std::function<bool()>& cancelled) {
  VDConfig config(settings);
  plat::Dict entry{{"config", config.json()}};
  std::shared_ptr<VirtualDisplay> display = VirtualDisplay::create(config);
  if (!display) {
    entry["error"] = kNoDisplay;
    return entry;
  }
  entry["applySettings"] = display->applied();
  entry["displayID"] = static_cast<int64_t>(display->id());
  entry["settle"] = display->settle(CaptureStartSettings::settleSeconds, cancelled);
  display->destroy();
  return entry;
}

}  // namespace

plat::Dict cmdModes(const plat::Dict& args, const std::function<bool()>& cancelled) {
  const plat::Array candidates = chooseCandidates(args);
  Watchdog deadline(kSecondsPerCandidate * static_cast<double>(candidates.size()) + kWatchdogMargin, "modes");
  plat::Array results;
  for (const plat::Value& candidate : candidates) {
    results.emplace_back(probe(*candidate.asDict(), cancelled));
    sleepSeconds(kPauseSeconds);
  }
  deadline.cancel();
  return {{"results", std::move(results)}};
}

}  // namespace pelio
