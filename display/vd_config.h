#pragma once

// What the agent asks of one virtual display: the settings handed to the
// window server at creation and resize, and the mode settling waits for.
// Built from a command's JSON with VDConfig(json), which takes every key
// that is present and acceptable and clears `valid` for a rejected one.
//
//   VDConfig c(plat::Dict{{"hiDPI", 0}, {"wantHz", 60.0}});
//   if (!c.valid) ...;   // the virtual display refuses it too
//
// A plain value: no identity, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

struct VDMode {
  uint32_t width = 0;
  uint32_t height = 0;
  double hz = 0;
  friend bool operator==(const VDMode&, const VDMode&) = default;
};

struct VDSize {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const VDSize&, const VDSize&) = default;
};

// A width and height as the two-number list display configurations and
// the session's messages write ([w, h]).
plat::Value sizeJSON(int64_t width, int64_t height);

struct VDConfig {
  bool valid = true;
  std::string name = "Pelio Spike VD";
  uint32_t hiDPI = 1;
  std::vector<VDMode> modes{{1512, 945, 120.0}};
  uint32_t maxPixelsWide = 3024;
  uint32_t maxPixelsHigh = 1890;
  double sizeMMWidth = 302.0;
  double sizeMMHeight = 189.0;
  std::optional<double> refreshDeadline;
  VDSize wantPixels{3024, 1890};
  VDSize wantPoints{1512, 945};
  double wantHz = 120.0;

  VDConfig() = default;
  // Never fails; the result carries `valid`. Keys are matched exactly,
  // unknown keys are ignored.
  explicit VDConfig(const plat::Dict& json);

  // The dictionary form (without `valid` and the size in millimetres), for
  // the creation log line and the modes command's entries.
  plat::Dict json() const;

  friend bool operator==(const VDConfig&, const VDConfig&) = default;
};

// The largest width, height and physical size any key accepts (inclusive).
inline constexpr int64_t kVDMaxSize = 16384;
inline constexpr size_t kVDMaxModes = 32;
inline constexpr double kVDMaxHz = 240.0;

}  // namespace pelio
