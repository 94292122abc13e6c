#pragma once

// A plan of sharpening bursts: after a squeezed picture stands still, the
// pipeline re-encodes it `frames` times with every stripe's rate × `factor`,
// optionally with a quantiser cap and a forced key frame on the first frame.
// Written as text, e.g. "p6x8" (factor 6, 8 frames) or "keyqp30x4" (key
// frame, QP cap 30, 4 frames); pieces joined by "+", later ones winning.
//
//   auto plan = SharpenPlan::parse(args.sharpen.value_or(defaultSharpen));
//   if (!plan) return error("bad sharpen plan");
//   log("sharpen " + plan->description());   // "p6.0x8"
//
// A plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelio {

struct SharpenPlan {
  bool key = false;    // force a key frame on the first frame of each burst
  double factor = 1;   // multiplier of every stripe's bitrate during a burst
  int64_t maxQP = 0;   // maximum frame quantiser during a burst; 0 or less: no cap
  int64_t frames = 1;  // sharpening frames per burst

  // The plan the text describes; nullopt for "off", "none", the empty text
  // and any text that does not read (rules are case-sensitive). No range is
  // checked: a factor of 0 or a negative maxQP is taken as written.
  static std::optional<SharpenPlan> parse(std::string_view text);

  // The text form: "key" or "p" with the factor (numberText, left out after
  // "key" when exactly 1), "+qp<maxQP>" when maxQP > 0, "x<frames>" when
  // frames >= 2. Not always readable by parse ("key+qp30").
  std::string description() const;

  friend bool operator==(const SharpenPlan&, const SharpenPlan&) = default;
};

inline constexpr std::string_view defaultSharpen = "p6x8";

}  // namespace pelio
