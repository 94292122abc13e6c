#pragma once

// What the sender does on cue: a request to the agent, or a way of ending
// or breaking the link, at a time counted from the accepted connection.
//
//   std::string why;
//   auto cue = parseCue("key:1@0.5", &why);   // keyframe request, stripe 1, at 0.5 s
//
// WHAT is one of: key, key:STRIPE, refresh, refresh:STRIPE, bitrate=BPS,
// ack, still-arm, still-pull, resize=W,H,SCALE,HZ, malformed (N = 65,536),
// malformed-zero (N = 0), close, stop-reading. key and refresh without a
// stripe ask for every stripe of the configuration.
//
// Threads: pure functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelio::peers {

enum class CueKind {
  key,
  refresh,
  bitrate,
  ack,
  stillArm,
  stillPull,
  resize,
  malformed,
  malformedZero,
  close,
  stopReading,
};

struct ResizeArgs {
  int64_t width = 0;
  int64_t height = 0;
  double scale = 0;
  double hz = 0;
};

struct Cue {
  std::string what;  // the text before '@', as given
  CueKind kind = CueKind::key;
  double atSeconds = 0;
  std::optional<uint8_t> stripe;  // key:STRIPE, refresh:STRIPE
  uint64_t bitsPerSecond = 0;     // bitrate=BPS
  ResizeArgs resize;              // resize=W,H,SCALE,HZ
};

// nullopt with *error set for anything else (unknown WHAT, a stripe beyond
// 255, a time or number that is not a finite non-negative decimal).
std::optional<Cue> parseCue(std::string_view text, std::string* error);

}  // namespace pelio::peers
