#pragma once

// The arguments of one "run" command, read once from the command file's
// "args" into typed values with the agent's typed lookups (SessionArgs): a
// key that is missing or holds another kind of value takes its default.
// Numbers that become durations or the frame log's size are checked here,
// before anything is made: a phase length that is not a finite number of
// zero or more (or that takes the four phases past two hours) and an "fps"
// that is not a finite number above 0 refuse the command with
// {"error": "invalid argument <key>"}.
//
//   auto parsed = parseRunArgs(args);
//   if (auto* bad = std::get_if<InvalidArgument>(&parsed)) return bad->result();
//   const RunArgs& a = std::get<RunArgs>(parsed);
//
// A plain value.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "diagnostics/stream_arguments.h"
#include "platform/core/value.h"
#include "stream/capture_options.h"

namespace pelio {

// The four phases together may last at most as long as the stream
// command's (two hours), so the frame log, the watchdog and the helper's
// lifetime stay in range.
inline constexpr double kRunMaxTotalSeconds = kStreamMaxTotalSeconds;

struct RunArgs {
  plat::Dict raw;  // the arguments as received

  std::string pixelFormat = "420v";
  int64_t queueDepth = 3;
  bool showsCursor = false;
  double fps = 120;
  double minFrameInterval = 1.0 / 120;  // default 1 / fps
  std::string codec = "h264";           // "none": no encoder
  double warmupSeconds = 3;
  double motionSeconds = 60;
  double settleSeconds = 2;
  double idleSeconds = 60;
  plat::Dict vd;
  // Read for the encoder only.
  double bitrateMbps = 40;
  double expectedFps = 120;  // default: fps
  bool lowLatency = true;
  bool saveStream = true;
  int64_t clipFrames = 120;
  bool oneInFlight = false;

  bool encoded() const { return codec != "none"; }
  // "h265" for "hevc", else "h264".
  std::string fileExtension() const { return codec == "hevc" ? "h265" : "h264"; }
  double totalSeconds() const { return warmupSeconds + motionSeconds + settleSeconds + idleSeconds; }
  // 130 rows a second of the run, plus 2,000.
  int64_t frameLogCapacity() const { return static_cast<int64_t>(totalSeconds() * 130) + 2000; }
  // The capture of a wp × hp picture with these settings.
  CaptureOptions captureOptions(int64_t wp, int64_t hp) const;
};

// The refusal is the diagnostic commands' one InvalidArgument
// (stream_arguments.h).
std::variant<RunArgs, InvalidArgument> parseRunArgs(const plat::Dict& args);

}  // namespace pelio
