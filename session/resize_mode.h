#pragma once

// The sender's resize request (link message 0x88): a JSON object with the
// integral "width" and "height" in pixels and the numbers "scale" (pixels per
// point; 1.5 or more asks for two pixels per point) and "hz". Other members
// are ignored.
//
//   auto r = ResizeMode::decode(body);
//   if (!r || r->unchanged(display.config())) continue;   // dropped
//   VDConfig next(r->configDict());
//
// A plain value.

#include <cstdint>
#include <optional>

#include "display/vd_config.h"
#include "platform/core/value.h"

namespace pelio {

struct ResizeMode {
  int64_t width = 0;
  int64_t height = 0;
  double scale = 0;
  double hz = 0;

  // nullopt for a body that is not such an object (not JSON, a member
  // missing or of another kind).
  static std::optional<ResizeMode> decode(const plat::Bytes& body);

  // 2 when scale >= 1.5, else 1.
  int64_t divisor() const;
  // width / divisor and height / divisor, truncated toward zero.
  VDSize points() const;
  // Whether `current` already wants these pixels, these points and exactly
  // this refresh rate (the HiDPI switch is not compared).
  bool unchanged(const VDConfig& current) const;
  // The six keys of the new display configuration: "hiDPI" (1 or 0),
  // "modes" [[pw, ph, hz]] as floating numbers, "maxPixels" [3840, 2400],
  // "wantPixels" [w, h], "wantPoints" [pw, ph], "wantHz" hz.
  plat::Dict configDict() const;
};

}  // namespace pelio
